// Recordings: what the recorder writes reads back as it came, folded and placed at its steps;
// the reader believes nothing past its checks (a cut anywhere reads as cut short at its last
// whole block, any changed bit is refused), refuses what is not a recording with one line, and
// streams; a replay answers, enters and compares as its recording says, steps included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/dos.h"
#include "machine/pc.h"
#include "machine/shared_word.h"
#include "run/recording.h"
#include "run/recording_codec.h"
#include "run/replay.h"
#include "support/named_case.h"
#include "support/process.h"
#include "support/test_machine.h"

namespace {

using machine::FileCall;
using run::AccessRun;
using run::Entry;
using run::EntryKind;
using run::FileAnswer;
using run::RecordedEvent;
using run::Recording;
using run::RunEnded;
using run::RunStopped;
using run::ServiceAnswer;
using testing_support::file_bytes;
using testing_support::PrintTo;
using testing_support::TempDirectory;

// The vector the tests give the recorder as the timer's. An entry into it right after a tick at
// the same step is kept as one tick_entered event; when another interrupt enters first, the tick
// and the entry stay two events.
constexpr std::uint8_t TIMER = 0x08;

// One fixed header for the recorder tests and the samples. Tests elsewhere match its text exactly:
// the opening lines of a recorded file, the edits the refusal cases make, and the line about the
// limit, which begins with this program name. A change here has to be carried to them.
run::RecordingHeader header() {
  run::RecordingHeader header;
  header.program = "teststation";
  header.version = "9.9.9";
  header.tick_hz = 18.2;
  header.started = "2026-12-24T18:05:09Z";
  header.settings = {"LANBOARD_STATION=1", "LANBOARD_FAULTS=no-interrupt"};
  return header;
}

// The fields go in as port, value, write, in_handler, count, first step and last step. When each
// step makes a read, count is last - first + 1, as in reads(0x120, 0x80, 2, 1, 2); the reader
// refuses a run with more accesses than steps.
AccessRun reads(std::uint16_t port, std::uint8_t value, std::uint64_t count, std::uint64_t first,
                std::uint64_t last, bool in_handler = false) {
  return AccessRun{port, value, false, in_handler, count, first, last};
}
// A single write of the main line, so the count is 1 and the first and last step are the same.
AccessRun write(std::uint16_t port, std::uint8_t value, std::uint64_t step) {
  return AccessRun{port, value, true, false, 1, step, step};
}

// Writes what `feed` gives a recorder to a file of the directory, and returns the file's bytes.
std::string recorded(const TempDirectory& directory,
                     const std::function<void(run::Recorder&)>& feed,
                     std::uint64_t limit = std::uint64_t{1} << 30) {
  const std::filesystem::path path = directory.path() / "run.rec";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so does not
  // compile in a function that returns a string.
  EXPECT_GE(fd, 0);
  {
    // The inner scope destroys the recorder before the file is read back. The never_ended case
    // calls neither finish nor stopped, and its events still have to be in the file by then.
    run::Recorder recorder(fd, "run.rec", header(), limit);
    // This has to come before the feed: interrupt_entered gets only a vector number, and this is
    // how the recorder knows which of them is the timer's.
    recorder.set_timer_interrupt(TIMER);
    feed(recorder);
  }
  return file_bytes(path);
}

// The header holds the program's own settings, in the order of their table, as printable text,
// and no other variable of the environment, whatever its name: not the recording's own name,
// nor a token that shares the settings' prefix.
TEST(RecordingHeader, HoldsTheProgramsOwnSettingsAlone) {
  // FAULTS is set before STATION here but comes after it in the expected list, so the order cannot
  // come from the environment. LANBOARD_STATIONS begins with the whole name of a real setting,
  // which catches a match by prefix, and the escape byte in STATION's value has to come out as the
  // four characters \x1B.
  const std::vector<std::pair<const char*, const char*>> environment = {
      {"LANBOARD_API_TOKEN", "s3cr3t"},
      {"LANBOARD_RECORD", "run.rec"},
      {"LANBOARD_FAULTS", "no-interrupt"},
      {"LANBOARD_STATION", "5\x1b"},
      {"LANBOARD_STATIONS", "9"}};
  for (const auto& [name, value] : environment) ::setenv(name, value, 1);
  const run::RecordingHeader made = run::recording_header("teststation", 18.2, {});
  // The variables are removed before the check, so they are gone for the tests that follow in this
  // process even when the check fails.
  for (const auto& [name, value] : environment) ::unsetenv(name);
  EXPECT_EQ(made.settings,
            (std::vector<std::string>{"LANBOARD_STATION=5\\x1B", "LANBOARD_FAULTS=no-interrupt"}));
}

// The main line's steps as the machine shows them to its tap: `count` reads of `port`.
void step_reads(run::Recorder& recorder, std::uint64_t& step, int count, std::uint16_t port,
                std::uint8_t value) {
  // The step is counted up before each read and handed back by reference, so afterwards it is the
  // step of the last read: from 0, a count of 5 reads at steps 1 to 5. port_read takes no step of
  // its own, so before_step has to come first to place the access.
  for (int i = 0; i < count; ++i) {
    recorder.before_step(++step);
    recorder.port_read(port, value, false);
  }
}

// Two ticks are given in the two ways a machine can show them. At step 1000 the timer enters at
// once and one tick_entered is expected. At step 2001 the board's interrupt comes between the tick
// and the timer's entry, so three entries are expected, in the order they happened.
TEST(Recorder, WritesWhatTheRunTookInFoldedInOrderAtItsSteps) {
  const TempDirectory directory;
  // The read below answers 4 of these 8 bytes, so the recording may hold "LAN\n" and nothing of
  // the tail "xyz!".
  std::array<std::uint8_t, 8> text{'L', 'A', 'N', '\n', 'x', 'y', 'z', '!'};
  const std::string bytes = recorded(directory, [&](run::Recorder& recorder) {
    std::uint64_t step = 0;
    step_reads(recorder, step, 1000, 0x120, 0x00);
    recorder.ticked(step);  // entered at once: one event
    recorder.interrupt_entered(TIMER, step);
    // Step 1001 passes without a port access, so the next thousand reads are expected at steps
    // 1002 to 2001 and not from 1001.
    recorder.before_step(++step);  // a look at a shared word: a step with no access
    step_reads(recorder, step, 1000, 0x120, 0x00);
    recorder.ticked(step);  // held: the board's interrupt enters first
    recorder.interrupt_entered(0x0D, step);
    // The handler's read comes with no new step. It has the port, value and step of the main
    // line's last read, and the in_handler mark is what tells the two apart in the expected
    // events.
    recorder.port_read(0x120, 0x00, true);
    recorder.interrupt_entered(TIMER, step);
    recorder.before_step(++step);
    // This write and the next are equal and one step apart, at 2002 and 2003, so they fold into
    // one run with a count of 2.
    recorder.port_written(0x122, 0x80, false);
    recorder.before_step(++step);
    recorder.port_written(0x122, 0x80, false);
    // file_answer hands back the answer it was given, so a caller can pass a call's result through
    // it.
    EXPECT_EQ(recorder.file_answer(FileCall::open, 5, {}), 5);
    EXPECT_EQ(recorder.file_answer(FileCall::read, 4, std::span(text)), 4);
    recorder.service_answer(0xF4, machine::Registers{0x0001, 0x0010, 0x1000, 0xBEEF});
    recorder.finish(1, step);
  });
  // The header is plain text in a fixed order of lines. The comparison stops at "check ", so the
  // check's value is not pinned here; that it is right shows when read_recording accepts the bytes
  // below.
  EXPECT_TRUE(
      bytes.starts_with("lanboard recording 2\nprogram teststation\nversion 9.9.9\n"
                        "tick-hz 18.2\nstarted 2026-12-24T18:05:09Z\n"
                        "setting LANBOARD_STATION=1\nsetting LANBOARD_FAULTS=no-interrupt\n"
                        "check "));

  const Recording recording = run::read_recording(bytes);
  EXPECT_EQ(recording.header.program, "teststation");
  EXPECT_EQ(recording.header.tick_hz, 18.2);
  EXPECT_EQ(recording.header.started, "2026-12-24T18:05:09Z");
  EXPECT_EQ(recording.header.settings.size(), 2U);
  // Each event carries the step it belongs to. The file and service answers take no step of their
  // own and all stand at 2003, the step of the last write.
  const std::vector<RecordedEvent> events = {
      reads(0x120, 0x00, 1000, 1, 1000),
      Entry{EntryKind::tick_entered, 0, 1000},
      reads(0x120, 0x00, 1000, 1002, 2001),
      Entry{EntryKind::tick, 0, 2001},
      Entry{EntryKind::interrupt, 0x0D, 2001},
      reads(0x120, 0x00, 1, 2001, 2001, true),
      Entry{EntryKind::interrupt, TIMER, 2001},
      AccessRun{0x122, 0x80, true, false, 2, 2002, 2003},
      FileAnswer{FileCall::open, 5, "", 2003},
      FileAnswer{FileCall::read, 4, "LAN\n", 2003},
      ServiceAnswer{0xF4, {0x0001, 0x0010, 0x1000, 0xBEEF}, 2003},
      RunEnded{1, 2003}};
  EXPECT_EQ(recording.events, events);
  EXPECT_TRUE(recording.complete);
}

// 10000 ticks of 300 reads make 3,000,000 steps. Each round folds to one run of reads and one
// tick_entered, and the run's end adds one more event, which gives the 20001 expected below.
TEST(Recorder, APollOfMillionsOfReadsAcrossThousandsOfTicksTakesKilobytes) {
  const TempDirectory directory;
  const std::string bytes = recorded(directory, [](run::Recorder& recorder) {
    std::uint64_t step = 0;
    for (int tick = 0; tick < 10000; ++tick) {
      step_reads(recorder, step, 300, 0x120, 0x00);
      recorder.ticked(step);
      recorder.interrupt_entered(TIMER, step);
    }
    recorder.finish(0, step);
  });
  // 20001 events in under 8192 bytes is less than half a byte for each. Folding alone cannot reach
  // that; the rounds must also be written so alike that they compress.
  EXPECT_LT(bytes.size(), 8192U);
  const Recording recording = run::read_recording(bytes);
  EXPECT_EQ(recording.events.size(), 20001U);
  EXPECT_EQ(recording.events[recording.events.size() - 2],
            RecordedEvent(Entry{EntryKind::tick_entered, 0, 3'000'000}));
}

TEST(Recorder, NeverWritesBeyondItsLimitAndWhatItWroteReadsAsCutShort) {
  const TempDirectory directory;
  // Small enough that the 100000 accesses below run far past it, so the recorder goes on being fed
  // long after it has stopped writing.
  constexpr std::uint64_t LIMIT = 20000;
  std::uint64_t step = 0;
  ::testing::internal::CaptureStderr();
  const std::string bytes = recorded(
      directory,
      [&](run::Recorder& recorder) {
        // Values that do not fold or compress: a run of distinct accesses.
        std::uint32_t state = 1;
        for (int i = 0; i < 100000; ++i) {
          // A linear congruential generator with a fixed seed, so that every test run feeds the
          // same accesses. The port is taken from the upper half of the state, since the low bits
          // of such a generator repeat after short periods and would compress.
          state = state * 1103515245U + 12345U;
          recorder.before_step(++step);
          recorder.port_read(static_cast<std::uint16_t>(state >> 16), 0, false);
        }
        // The run does finish, but past the limit. The recording must still read as incomplete,
        // because its end event could not be written.
        recorder.finish(0, step);
      },
      LIMIT);
  // The whole of standard error is compared, so the notice has to appear exactly once, however
  // many accesses follow the one that met the limit.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "teststation: LANBOARD_RECORD: 'run.rec' reached its limit of 20000 bytes "
            "(LANBOARD_RECORD_LIMIT): the recording ends there, and its replay stops there\n");
  // The two bounds belong together: the file may not pass the limit, and it may not stop so early
  // that little of the run is kept. Room that a whole block would not fit into stays unused.
  EXPECT_LE(bytes.size(), LIMIT);
  EXPECT_GT(bytes.size(), LIMIT / 2) << "it stops at its last whole block";
  const Recording recording = run::read_recording(bytes);
  EXPECT_FALSE(recording.complete);
  EXPECT_GT(recording.events.size(), 1000U);
}

// One way for a run to end. The name becomes part of the test's name, so it holds only letters,
// digits and underscores, as the test library requires.
struct Ending {
  const char* name;
  // Called with the recorder and the step of the last access, which is 5 in the test below.
  std::function<void(run::Recorder&, std::uint64_t)> end;
  std::optional<RecordedEvent> last;  // the last event, when it is the run's end or stop
};

class RecordingEnd : public ::testing::TestWithParam<Ending> {};

// However the run ends, everything the recorder was given is in the file.
TEST_P(RecordingEnd, HoldsEverythingTheRecorderWasGiven) {
  const TempDirectory directory;
  const std::string bytes = recorded(directory, [](run::Recorder& recorder) {
    std::uint64_t step = 0;
    step_reads(recorder, step, 5, 0x120, 0x80);
    recorder.ticked(step);
    GetParam().end(recorder, step);
  });
  const Recording recording = run::read_recording(bytes);
  // Complete means that the recording has its end event, not that the run finished by itself: a
  // run stopped by a signal counts as complete here, and only never_ended does not.
  EXPECT_EQ(recording.complete, GetParam().last.has_value());
  // The five reads at steps 1 to 5 fold into one run. The tick is never followed by the timer's
  // entry, so it is expected as a plain tick, whatever ends the run.
  std::vector<RecordedEvent> events = {reads(0x120, 0x80, 5, 1, 5), Entry{EntryKind::tick, 0, 5}};
  if (GetParam().last) events.push_back(*GetParam().last);
  EXPECT_EQ(recording.events, events);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RecordingEnd,
    ::testing::Values(Ending{"finished",
                             [](run::Recorder& r, std::uint64_t step) { r.finish(0, step); },
                             RunEnded{0, 5}},
                      Ending{"stopped_by_a_signal",
                             [](run::Recorder& r, std::uint64_t step) { r.stopped(SIGINT, step); },
                             RunStopped{SIGINT, 5}},
                      Ending{"never_ended", [](run::Recorder&, std::uint64_t) {}, std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- The reader ---------------------------------------------------------------------------

Recording sample() {
  // The steps here are what the replay tests count on. Reads stand at steps 1 to 3, split after
  // step 2 by the tick; the write is step 4, with the board's interrupt and its handler's read at
  // that same step; seven reads take steps 5 to 11. The file answers, the service answer and the
  // end share step 11. Moving any event means changing sample_run and the expected lines of the
  // divergence cases.
  Recording recording;
  recording.header = header();
  recording.events = {reads(0x120, 0x80, 2, 1, 2),
                      Entry{EntryKind::tick_entered, 0, 2},
                      reads(0x120, 0x80, 1, 3, 3),
                      write(0x122, 0x01, 4),
                      Entry{EntryKind::interrupt, 0x0D, 4},
                      reads(0x120, 0x80, 1, 4, 4, true),
                      reads(0x126, 0x33, 7, 5, 11),
                      FileAnswer{FileCall::open, 5, "", 11},
                      FileAnswer{FileCall::read, 3, "abc", 11},
                      ServiceAnswer{0xF4, {0x0001, 0x0000, 0x0000, 0x0000}, 11},
                      RunEnded{0, 11}};
  recording.complete = true;
  return recording;
}

// A recording of many blocks: distinct values that compress badly.
Recording long_sample() {
  // The fixed seed makes each call return the same 60001 events, which lets tests call this again
  // to compare. The value is the top byte of the state, the part that varies best, and each read
  // is a run of its own so that the recording stays large.
  Recording recording;
  recording.header = header();
  std::uint32_t state = 7;
  for (std::uint64_t step = 1; step <= 60000; ++step) {
    state = state * 1103515245U + 12345U;
    recording.events.push_back(reads(0x120, static_cast<std::uint8_t>(state >> 24), 1, step, step));
  }
  recording.events.push_back(RunEnded{0, 60000});
  recording.complete = true;
  return recording;
}

TEST(RecordingReader, ReadsBackEveryRecordingItsWriterMakes) {
  // The small sample covers the kinds of event, and the long one covers events that carry on over
  // many blocks.
  for (const Recording& original : {sample(), long_sample()}) {
    const Recording read = run::read_recording(run::recording_bytes(original));
    EXPECT_EQ(read.events, original.events);
    EXPECT_TRUE(read.complete);
  }
}

TEST(RecordingReader, ACutAnywhereReadsAsCutShortAtItsLastWholeBlockNeverAsComplete) {
  const std::string whole = run::recording_bytes(long_sample());
  // The searched text is 8 characters long, so this is the offset of the first byte after the
  // header. Cuts start there, with no event bytes at all; a header cut short is refused instead,
  // which the refusal cases cover.
  const std::size_t events = whole.find("\nevents\n") + 8;
  std::size_t longest = 0;
  std::size_t cuts = 0;
  // The stride matches no unit of the format, so the cuts fall inside lengths, checks and
  // compressed data as well as between blocks.
  for (std::size_t size = events; size < whole.size(); size += 997) {
    const Recording read = run::read_recording(whole.substr(0, size));
    EXPECT_FALSE(read.complete) << size;
    EXPECT_GE(read.events.size(), longest) << "a longer part never reads fewer events";
    // Events may only grow with the size of the part. A block that was believed at one cut has to
    // be believed at each longer one.
    longest = read.events.size();
    ++cuts;
  }
  // Without its last four bytes, the check of its last block, the end is not believed.
  const Recording unchecked = run::read_recording(whole.substr(0, whole.size() - 4));
  EXPECT_FALSE(unchecked.complete);
  // Losing the check costs the whole last block and not only the end event, so fewer events come
  // back than were written.
  EXPECT_LT(unchecked.events.size(), long_sample().events.size());
  // Guards the loop itself: more than 100 cuts of 997 bytes need over 99,700 bytes of events, so a
  // sample that shrank would fail here and not pass with little tried.
  EXPECT_GT(cuts, 100U);
}

// The loop goes over the header, the block's length and the checks as well as the data. A changed
// length is the delicate case, since a longer one could pass for a file cut short; the length has
// a check of its own, so it is refused like the rest. Three bits of each byte are tried.
TEST(RecordingReader, RefusesEveryBitChangedAnywhere) {
  const std::string whole = run::recording_bytes(sample());
  for (std::size_t at = 0; at < whole.size(); ++at) {
    for (const unsigned bit : {0x01U, 0x10U, 0x80U}) {
      std::string changed = whole;
      changed[at] = static_cast<char>(static_cast<unsigned char>(changed[at]) ^ bit);
      EXPECT_THROW(static_cast<void>(run::read_recording(changed)), run::RecordingError)
          << "byte " << at << ", bit " << bit;
    }
  }
}

// A recording of the given event bytes, framed as the format says, every check right.
std::string with_events(std::string_view events, std::string_view lines = {}) {
  // compressBound gives the largest size the compressed data can take. compress then sets size to
  // what it used, and the resize drops the rest, so that no padding gets into the block or its
  // check.
  std::string compressed(compressBound(static_cast<uLong>(events.size())), '\0');
  uLongf size = compressed.size();
  compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
           reinterpret_cast<const Bytef*>(events.data()), static_cast<uLong>(events.size()));
  compressed.resize(size);
  const std::string header =
      lines.empty() ? std::string(
                          "lanboard recording 2\nprogram teststation\nversion 1\ntick-hz 18.2\n"
                          "started 2026-12-24T18:05:09Z\n")
                    : std::string(lines);
  // The seed is the check so far, so a check can carry on from an earlier one instead of starting
  // at 0.
  const auto crc = [](std::uint32_t seed, std::string_view bytes) {
    return static_cast<std::uint32_t>(::crc32(seed, reinterpret_cast<const Bytef*>(bytes.data()),
                                              static_cast<uInt>(bytes.size())));
  };
  // Four bytes, highest first: 0x01020304 becomes 01 02 03 04.
  const auto u32 = [](std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> shift)));
    }
    return out;
  };
  // The check covers the header's text up to the "check" line, which is itself left out.
  const std::uint32_t header_check = crc(0, header);
  char check[16];
  std::snprintf(check, sizeof check, "%08x", header_check);
  const auto length = static_cast<std::uint32_t>(compressed.size());
  // The checks form a chain. The header's check seeds that of the length, which seeds that of the
  // compressed data, so a block taken from a recording with another header does not fit under this
  // one. The zero goes into the check but is not written to the file.
  const std::uint32_t head = crc(header_check, u32(0) + u32(length));
  // A block is its length, the check of that length, the compressed data and the check of the
  // data. The last four bytes of a recording are therefore its last block's check.
  return header + "check " + check + "\nevents\n" + u32(length) + u32(head) + compressed +
         u32(crc(head, compressed));
}

TEST(RecordingReader, TheFormatAsWrittenDownReads) {
  // Two reads of port 0x120 answering 0x80 at steps 1 and 2, and the run's end at step 2.
  const Recording read =
      run::read_recording(with_events(std::string("\x01\xA0\x02\x80\x02\x01\x01\x09\x00\x00", 10)));
  EXPECT_EQ(read.events, (std::vector<RecordedEvent>{reads(0x120, 0x80, 2, 1, 2), RunEnded{0, 2}}));
  EXPECT_TRUE(read.complete);
}

// Bytes that must be refused, with the exact message. The bytes come from a function, so they are
// built when the case runs and not while the tests are being registered.
struct Refusal {
  const char* name;
  std::function<std::string()> bytes;
  std::string message;
};

// The sample with one line of its header edited, its check left as it was.
std::string edited_header(std::string_view from, std::string_view to) {
  // The text to replace has to occur in the sample: if it is not found, replace throws
  // out_of_range. The first place it occurs is the one changed.
  std::string bytes = run::recording_bytes(sample());
  bytes.replace(bytes.find(from), from.size(), to);
  return bytes;
}

class RecordingRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RecordingRefusal, IsOneLineThatSaysWhy) {
  // Only a RecordingError is caught. Any other exception leaves the test and fails it, so the
  // reader may not let a library's own error through.
  try {
    static_cast<void>(run::read_recording(GetParam().bytes()));
    FAIL() << "read";
  } catch (const run::RecordingError& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
}

// The cases reach different depths. Those from edited_header keep the old check, so they fail at
// the check, except newer_format: the format is judged first, and a later format is named as such.
// Those from with_events have right checks throughout, so the refusal comes from what the header
// or the events say.
INSTANTIATE_TEST_SUITE_P(
    Bad, RecordingRefusal,
    ::testing::Values(
        Refusal{"not_a_recording", [] { return std::string("# ticks microseconds event\n"); },
                "not a recording: it does not begin with \"lanboard recording\""},
        Refusal{"empty", [] { return std::string(); },
                "not a recording: it does not begin with \"lanboard recording\""},
        Refusal{"newer_format", [] { return edited_header("recording 2", "recording 3"); },
                "a recording of format 3, newer than this program reads (2)"},
        Refusal{"older_format",
                [] { return std::string("lanboard recording 1\nprogram a\nevents\n"); },
                "a recording of format 1, older than this program reads (2): record the run "
                "again"},
        Refusal{"format_not_a_number",
                [] { return std::string("lanboard recording one\nevents\n"); },
                "the recording is corrupt: its format is not a number"},
        Refusal{"header_without_end",
                [] { return std::string("lanboard recording 2\nprogram teststation\n"); },
                "the recording is corrupt: its header does not end"},
        Refusal{"header_without_check",
                [] {
                  // This header also lacks its start line, but the missing check is what must be
                  // reported, so the check comes before the contents.
                  return std::string(
                      "lanboard recording 2\nprogram a\nversion 1\ntick-hz 18.2\nevents\n");
                },
                "the recording is corrupt: its header has no check"},
        Refusal{"header_without_program",
                [] {
                  // The check of these lines is computed to match, so the refusal is about the
                  // missing lines and not about the check.
                  return with_events("\x09\x00\x00",
                                     "lanboard recording 2\nversion 1\ntick-hz 18.2\n");
                },
                "the recording is corrupt: its header lacks the program, version, rate or start"},
        Refusal{"unknown_header_line",
                [] {
                  // The line holds a raw escape byte, and the message has to show it as the text
                  // \x1B. Printing it as it came would let a recording send commands to the
                  // terminal.
                  return with_events("\x09\x00\x00",
                                     "lanboard recording 2\nprogram teststation\n\x1b[2J\n");
                },
                "the recording is corrupt: a header line of no known kind: '\\x1B[2J'"},
        Refusal{"tick_rate_out_of_range",
                [] {
                  // The rate reads well as a number, 1e9, so it is its range that is refused.
                  return with_events("\x09\x00\x00",
                                     "lanboard recording 2\nprogram a\nversion 1\ntick-hz 1e9\n"
                                     "started 2026-12-24T18:05:09Z\n");
                },
                "the recording is corrupt: its tick rate is not one a run has"},
        Refusal{"tick_rate_edited", [] { return edited_header("tick-hz 18.2", "tick-hz 1000"); },
                "the recording has been altered: its header fails its check"},
        Refusal{"program_edited",
                [] { return edited_header("program teststation", "program goodstation"); },
                "the recording has been altered: its header fails its check"},
        Refusal{"fault_edited",
                [] { return edited_header("no-interrupt", "no-board\nsetting LANBOARD_X=1"); },
                "the recording has been altered: its header fails its check"},
        Refusal{"version_edited", [] { return edited_header("version 9.9.9", "version 9.9.8"); },
                "the recording has been altered: its header fails its check"},
        Refusal{"unknown_event", [] { return with_events(std::string("\x63", 1)); },
                "the recording is corrupt: an event of no known kind (99)"},
        Refusal{"run_of_no_accesses",
                [] { return with_events(std::string("\x01\x20\x00\x00\x01\x00", 6)); },
                "the recording is corrupt: a run of no accesses"},
        Refusal{"more_accesses_than_steps",
                [] { return with_events(std::string("\x01\x20\x00\x05\x01\x01", 6)); },
                "the recording is corrupt: more accesses than steps"},
        Refusal{"port_beyond_the_bus",
                [] { return with_events(std::string("\x01\x80\x80\x04\x00\x01\x01\x00", 8)); },
                "the recording is corrupt: a port beyond 0xFFFF"},
        Refusal{"number_beyond_64_bits",
                [] { return with_events("\x05\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F"); },
                "the recording is corrupt: a number beyond 64 bits"},
        Refusal{"event_after_the_end",
                [] { return with_events(std::string("\x09\x00\x00\x05\x01", 5)); },
                "the recording is corrupt: an event after the end of the run"},
        Refusal{"file_read_beyond_a_read",
                [] { return with_events(std::string("\x08\x00\x03\x80\x80\x10", 6)); },
                "the recording is corrupt: a file read of more bytes than a read takes"},
        Refusal{"stream_ended_without_the_run_end",
                [] { return with_events(std::string("\x05\x01", 2)); },
                "the recording is corrupt: its events end without the run's end"}));

TEST(RecordingReader, StreamsAFileAsItStoodWhenItWasOpened) {
  const TempDirectory directory;
  const std::string whole = run::recording_bytes(long_sample());
  directory.write("run.rec", whole);
  const int fd = ::open((directory.path() / "run.rec").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  run::RecordingFile file(fd);
  // The size is the one at opening. The file grows by 8 bytes below, and the reader must neither
  // read them nor take them for the start of another block.
  EXPECT_EQ(file.size(), whole.size());
  // What a run still recording adds after the replay began is not read.
  directory.write("run.rec", whole + "appended");
  run::RecordingReader reader(file);
  std::size_t events = 0;
  while (reader.next() != nullptr) ++events;
  EXPECT_TRUE(reader.complete());
  // The sample is made again for its count. Its seed is fixed, so this is the same 60001 events.
  EXPECT_EQ(events, long_sample().events.size());
  ::close(fd);
}

// ---- The replay on a machine --------------------------------------------------------------

std::uint64_t handler_steps = 0;

// A vector's handler takes no arguments, so it reaches the machine through current() and leaves
// its finding in a global. Its read of 0x120 is the one the sample holds with in_handler set at
// step 4; the handler and the sample have to change together.
void board_handler() {
  handler_steps = machine::Machine::current().steps();
  static_cast<void>(pc::inp(0x120));
}

struct ReplayFixture : ::testing::Test {
  // The sample enters vector 0x0D, so the handler is in place before any test starts a replay.
  ReplayFixture() { test.machine().interrupts().set_vector(0x0D, board_handler); }

  testing_support::TestMachine test;
  // A fresh copy for each test, which may shorten or extend it before calling run.
  Recording recording = sample();
  // Set only when the replay stops by throwing; a difference that check_end returns leaves it
  // empty.
  std::optional<run::ReplayStop> last_stop;

  // The routine run on the recording; the line it stopped with, "step N: why".
  std::optional<std::string> run(const std::function<void()>& routine,
                                 std::optional<std::uint64_t> stop_at = std::nullopt) {
    // The order of these four matters: each is made from the one before, and they are destroyed in
    // reverse, so nothing outlives what it was made from.
    const std::string bytes = run::recording_bytes(recording);
    run::RecordingBytes source(bytes);
    run::RecordingReader reader(source);
    run::Replay replay(reader, test.machine(), stop_at);
    test.machine().set_tap(&replay);
    std::optional<std::string> stopped;
    try {
      routine();
      // Asked only when the routine came back by itself. The status 0 is the one in the sample's
      // end event, and the prefix "ended at" tells this result from a stop in the middle of the
      // routine.
      if (const std::optional<run::ReplayStop> end = replay.check_end(0)) {
        stopped = "ended at step " + std::to_string(end->step) + ": " + end->why;
      }
    } catch (const run::ReplayStop& stop) {
      last_stop = stop;
      stopped = "step " + std::to_string(stop.step) + ": " + stop.why;
    }
    // The machine lives on in the fixture while the replay ends with this function, so the pointer
    // has to be taken back. Both the normal path and a caught stop pass here.
    test.machine().set_tap(nullptr);
    return stopped;
  }
};

void reads_of(int count, std::uint16_t port) {
  for (int i = 0; i < count; ++i) static_cast<void>(pc::inp(port));
}

// The sample's run: what its recording holds, step by step.
void sample_run() {
  // These calls have to match sample() one for one: three reads are steps 1 to 3, the write is
  // step 4 and seven reads are steps 5 to 11. The file calls and the service take no step.
  reads_of(3, 0x120);
  pc::outp(0x122, 0x01);
  reads_of(7, 0x126);
  std::array<std::uint8_t, 8> buffer{};
  const int handle = dos::open_text("LAN.TXT");
  static_cast<void>(dos::read(handle, buffer.data(), 8));
  machine::Registers registers{0x0001, 0x1234, 0x5678, 0x9ABC};
  pc::int86(0xF4, registers);
}

TEST_F(ReplayFixture, ReadsAnswerTheRecordingAndInterruptsEnterWhereTheRunsDid) {
  std::vector<int> values;
  const std::optional<std::string> stopped = run([&] {
    for (int i = 0; i < 3; ++i) values.push_back(pc::inp(0x120));
    pc::outp(0x122, 0x01);
    for (int i = 0; i < 7; ++i) values.push_back(pc::inp(0x126));
    std::array<std::uint8_t, 8> buffer{};
    static_cast<void>(dos::read(dos::open_text("LAN.TXT"), buffer.data(), 8));
    machine::Registers registers;
    pc::int86(0xF4, registers);
  });
  EXPECT_EQ(stopped, std::nullopt);
  // The first three values come from two runs in the recording, since the tick splits them, and
  // the program must not notice. The handler's read at step 4 is answered from its own event, so
  // it takes none of the main line's values.
  EXPECT_EQ(values, (std::vector<int>{0x80, 0x80, 0x80, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33}));
  EXPECT_EQ(handler_steps, 4U) << "entered after step 4 began, as in the run";
  EXPECT_EQ(test.machine().platform_ticks(), 1U) << "the tick entered the timer's vector";
}

// A routine that departs from the sample, and the exact line run() must give back for it.
struct Divergence {
  const char* name;
  std::function<void()> routine;
  std::string line;
};

// The fixture is already a Test, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class ReplayDivergence : public ReplayFixture, public ::testing::WithParamInterface<Divergence> {};

TEST_P(ReplayDivergence, StopsAtTheFirstDifferenceWithOneLineNamingIt) {
  EXPECT_EQ(run(GetParam().routine), GetParam().line);
}

// A look at this word takes a step but makes no port access, which is how the cases below shift
// the program against its recording. It stands outside them because lambdas at namespace scope
// have nothing local to capture.
machine::SharedWord shared;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayDivergence,
    ::testing::Values(
        Divergence{"written_value",
                   [] {
                     // Three matching reads bring the routine to step 4, where the port agrees and
                     // only the value differs.
                     reads_of(3, 0x120);
                     pc::outp(0x122, 0x02);
                   },
                   "step 4: port 0x122: recorded 0x01, written 0x02"},
        Divergence{"read_for_a_write", [] { reads_of(4, 0x120); },
                   "step 4: the program made a read of port 0x120, the recording has a write of "
                   "0x01 to port 0x122 there"},
        Divergence{"other_port", [] { reads_of(1, 0x124); },
                   "step 1: the program made a read of port 0x124, the recording has a read of "
                   "port 0x120 there"},
        Divergence{"a_step_late",
                   [] {
                     // The look uses up step 1, where a read is recorded. The replay can tell that
                     // the read is missing only when step 2 begins, so the line names both steps.
                     static_cast<void>(static_cast<std::uint16_t>(shared));
                     reads_of(1, 0x120);
                   },
                   "step 2: the program did not make a read of port 0x120 that its recording "
                   "has at step 1"},
        Divergence{"fewer_reads_than_recorded",
                   [] {
                     // Steps 1 and 2 match, and the first look takes step 3, where a read is due.
                     // The second look begins step 4 and the replay stops there, so the third is
                     // not reached.
                     reads_of(2, 0x120);
                     static_cast<void>(static_cast<std::uint16_t>(shared));
                     static_cast<void>(static_cast<std::uint16_t>(shared));
                     static_cast<void>(static_cast<std::uint16_t>(shared));
                   },
                   "step 4: the program did not make a read of port 0x120 that its recording "
                   "has at step 3"},
        Divergence{"past_the_end",
                   [] {
                     // sample_run ends at step 11, so the extra read is step 12. It has the port
                     // of the last recorded reads, and still no answer may be made up for it.
                     sample_run();
                     reads_of(1, 0x126);
                   },
                   "step 12: the program goes on past the end of the recorded run"},
        Divergence{"ended_early", [] { reads_of(3, 0x120); },
                   "ended at step 3: the recorded run has a write of 0x01 to port 0x122 at step "
                   "4 and ended at step 11"},
        Divergence{"file_call",
                   [] {
                     // No port has been touched, so the call comes at step 0. A file call is held
                     // against the next recorded event just as a port access is.
                     std::array<std::uint8_t, 8> buffer{};
                     static_cast<void>(dos::read(5, buffer.data(), 8));
                   },
                   "step 0: the program makes a read of a file, the recording has a read of "
                   "port 0x120 there"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ReplayFixture, ACutShortRecordingReplaysToItsEndAndSaysSo) {
  recording.events.resize(7);  // up to the reads of port 0x126, steps 5 to 11
  recording.complete = false;
  // The seven reads still replay to step 11, and the open that follows finds no event left. A file
  // call takes no step, so the stop is named at step 11 and not 12.
  EXPECT_EQ(run(sample_run),
            "step 11: the recording ends here, cut short: the run was killed, or its recording "
            "reached its limit");
  EXPECT_EQ(last_stop->kind, run::ReplayStop::Kind::cut_short);
}

TEST_F(ReplayFixture, AStoppedRunsRecordingReplaysToWhereTheSignalStoppedIt) {
  recording.events.resize(7);
  // The stop event takes the place of the file answers, the service answer and the end.
  recording.events.push_back(RunStopped{SIGTERM, 11});
  EXPECT_EQ(run([] {
              reads_of(3, 0x120);
              pc::outp(0x122, 0x01);
              // One read more than recorded. The eighth would be step 12, and the reason given has
              // to be the signal, not that the program went on too far.
              reads_of(8, 0x126);
            }),
            "step 12: the recording ends here, cut short: the run was stopped by SIGTERM");
}

TEST_F(ReplayFixture, AnAlteredBlockStopsTheReplayWhereItIsNeeded) {
  recording = long_sample();
  std::string bytes = run::recording_bytes(recording);
  // A single bit in the middle of the file, which lies in a block near the middle of the 60000
  // reads; the wide bounds on reached leave room for where the blocks happen to begin.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x04);
  run::RecordingBytes source(bytes);
  run::RecordingReader reader(source);
  run::Replay replay(reader, test.machine(), std::nullopt);
  test.machine().set_tap(&replay);
  std::uint64_t reached = 0;
  try {
    for (std::uint64_t step = 1; step <= 60000; ++step) {
      static_cast<void>(pc::inp(0x120));
      // Set only after the read was answered, so it holds the last step that replayed.
      reached = step;
    }
    FAIL() << "replayed past the altered block";
  } catch (const run::ReplayStop& stop) {
    // Blocks are checked as the replay comes to them, so making the reader and the replay
    // succeeds. The failed check arrives as a ReplayStop, like other stops, and not as the
    // reader's RecordingError.
    EXPECT_EQ(stop.kind, run::ReplayStop::Kind::altered);
    EXPECT_TRUE(stop.why.starts_with("the recording has been altered: its block ")) << stop.why;
  }
  test.machine().set_tap(nullptr);
  EXPECT_GT(reached, 10000U) << "the sound blocks before it replay";
  EXPECT_LT(reached, 50000U);
}

TEST_F(ReplayFixture, StopsBeforeTheStepAskedAndKnowsTheLastAccess) {
  const std::string bytes = run::recording_bytes(recording);
  run::RecordingBytes source(bytes);
  run::RecordingReader reader(source);
  run::Replay replay(reader, test.machine(), 4);
  test.machine().set_tap(&replay);
  try {
    reads_of(3, 0x120);
    pc::outp(0x122, 0x01);
    FAIL() << "went past step 4";
  } catch (const run::ReplayStop& stop) {
    EXPECT_EQ(stop.kind, run::ReplayStop::Kind::asked);
    EXPECT_EQ(stop.step, 4U);
  }
  // Stopping before step 4 means that the write was not made, so the last access is still the read
  // of step 3.
  EXPECT_EQ(replay.last_access(), "step 3: in 0x120 -> 0x80");
  test.machine().set_tap(nullptr);
}

TEST_F(ReplayFixture, FirmwareServicesAndFilesAnswerAsRecordedWithoutOpeningAny) {
  std::array<std::uint8_t, 8> buffer{};
  int handle = 0;
  int count = 0;
  // The values differ from the recorded answer, so the check of bx below can tell a replaced
  // register from one left alone: 0x1234 has to become 0.
  machine::Registers registers{0x0001, 0x1234, 0x5678, 0x9ABC};
  EXPECT_EQ(run([&] {
              reads_of(3, 0x120);
              pc::outp(0x122, 0x01);
              reads_of(7, 0x126);
              handle = dos::open_text("LAN.TXT");
              count = dos::read(handle, buffer.data(), 8);
              pc::int86(0xF4, registers);
            }),
            std::nullopt);
  // The handle, the count and the bytes all come from the sample's two file answers. The test
  // makes no LAN.TXT, and the read asks for 8 bytes but gets the 3 recorded.
  EXPECT_EQ(handle, 5);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");
  EXPECT_EQ(registers.bx, 0x0000) << "the recorded answer, not what the service left";
}

}  // namespace
