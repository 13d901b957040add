// Recordings: what the recorder writes reads back as it came, folded; a recording that is not
// one, is corrupt or is newer is refused with one line; one cut short anywhere reads up to its
// last whole event; and a replay answers, enters and compares as its recording says.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/dos.h"
#include "machine/pc.h"
#include "run/recording.h"
#include "run/replay.h"
#include "support/named_case.h"
#include "support/process.h"
#include "support/test_machine.h"

namespace {

using machine::FileCall;
using machine::Recording;
using testing_support::file_bytes;
using testing_support::PrintTo;
using testing_support::TempDirectory;

constexpr std::uint8_t TIMER = 0x08;

machine::RecordingHeader header() {
  machine::RecordingHeader header;
  header.program = "teststation";
  header.version = "9.9.9";
  header.tick_hz = 18.2;
  header.settings = {"LANBOARD_STATION=1", "LANBOARD_FAULTS=no-interrupt"};
  return header;
}

// Writes what `feed` gives a recorder to a file of the directory, and returns the file's bytes.
std::string recorded(const TempDirectory& directory,
                     const std::function<void(machine::Recorder&)>& feed,
                     std::uint64_t limit = std::uint64_t{1} << 30) {
  const std::filesystem::path path = directory.path() / "run.rec";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  {
    machine::Recorder recorder(fd, "run.rec", header(), limit);
    recorder.set_timer_interrupt(TIMER);
    feed(recorder);
  }
  return file_bytes(path);
}

// The header holds the program's own settings, in the order of their table, as printable text,
// and no other variable of the environment, whatever its name: not the recording's own name,
// nor a token that shares the settings' prefix.
TEST(RecordingHeader, HoldsTheProgramsOwnSettingsAlone) {
  const std::vector<std::pair<const char*, const char*>> environment = {
      {"LANBOARD_API_TOKEN", "s3cr3t"},
      {"LANBOARD_RECORD", "run.rec"},
      {"LANBOARD_FAULTS", "no-interrupt"},
      {"LANBOARD_STATION", "5\x1b"},
      {"LANBOARD_STATIONS", "9"}};
  for (const auto& [name, value] : environment) ::setenv(name, value, 1);
  const machine::RecordingHeader made = machine::recording_header("teststation", 18.2);
  for (const auto& [name, value] : environment) ::unsetenv(name);
  EXPECT_EQ(made.settings,
            (std::vector<std::string>{"LANBOARD_STATION=5\\x1B", "LANBOARD_FAULTS=no-interrupt"}));
}

TEST(Recorder, WritesWhatTheRunTookInFoldedAndReadsBackAsItCame) {
  const TempDirectory directory;
  std::array<std::uint8_t, 8> text{'L', 'A', 'N', '\n', 'x', 'y', 'z', '!'};
  const std::string bytes = recorded(directory, [&](machine::Recorder& recorder) {
    for (int i = 0; i < 1000; ++i) recorder.port_read(0x120, 0x00, false);
    recorder.ticked(400);  // entered at once: one event
    recorder.interrupt_entered(TIMER, 400);
    recorder.port_read(0x120, 0x00, true);  // a handler's read does not break the fold
    for (int i = 0; i < 1000; ++i) recorder.port_read(0x120, 0x00, false);
    recorder.ticked(1500);  // held: the board's interrupt enters first
    recorder.interrupt_entered(0x0D, 1500);
    recorder.interrupt_entered(TIMER, 1600);
    recorder.port_written(0x122, 0x80, false);
    recorder.port_written(0x122, 0x80, false);
    recorder.port_read(0x126, 0x42, false);
    EXPECT_EQ(recorder.file_answer(FileCall::open, 5, {}), 5);
    EXPECT_EQ(recorder.file_answer(FileCall::read, 4, std::span(text)), 4);
    EXPECT_EQ(recorder.file_answer(FileCall::seek, -1, {}), -1);
    recorder.service_answer(0xF4, machine::Registers{0x0001, 0x0010, 0x1000, 0xBEEF});
    recorder.finish(1, 2003);
  });
  EXPECT_TRUE(
      bytes.starts_with("lanboard recording 1\nprogram teststation\nversion 9.9.9\n"
                        "tick-hz 18.2\nsetting LANBOARD_STATION=1\n"
                        "setting LANBOARD_FAULTS=no-interrupt\nevents\n"));

  const Recording recording = machine::parse_recording(bytes);
  EXPECT_EQ(recording.header.program, "teststation");
  EXPECT_EQ(recording.header.tick_hz, 18.2);
  EXPECT_EQ(recording.header.settings.size(), 2U);
  const std::vector<Recording::Access> main_line = {
      {2000, 0x120, 0x00, false}, {2, 0x122, 0x80, true}, {1, 0x126, 0x42, false}};
  EXPECT_EQ(recording.main_line, main_line);
  EXPECT_EQ(recording.handlers, (std::vector<Recording::Access>{{1, 0x120, 0x00, false}}));
  const std::vector<Recording::Entry> entries = {{400, Recording::EntryKind::tick_entered, 0},
                                                 {1500, Recording::EntryKind::tick, 0},
                                                 {1500, Recording::EntryKind::interrupt, 0x0D},
                                                 {1600, Recording::EntryKind::interrupt, TIMER}};
  EXPECT_EQ(recording.entries, entries);
  ASSERT_EQ(recording.files.size(), 3U);
  EXPECT_EQ(recording.files[1].bytes, "LAN\n");
  EXPECT_EQ(recording.files[2].result, -1);
  EXPECT_EQ(recording.services,
            (std::vector<Recording::ServiceAnswer>{{0xF4, {0x0001, 0x0010, 0x1000, 0xBEEF}}}));
  ASSERT_TRUE(recording.end);
  EXPECT_EQ(recording.end->status, 1);
  EXPECT_EQ(recording.end->steps, 2003U);
}

TEST(Recorder, APollOfMillionsOfReadsAcrossThousandsOfTicksTakesKilobytes) {
  const TempDirectory directory;
  const std::string bytes = recorded(directory, [](machine::Recorder& recorder) {
    std::uint64_t step = 0;
    for (int tick = 0; tick < 10000; ++tick) {
      for (int i = 0; i < 300; ++i) recorder.port_read(0x120, 0x00, false);
      step += 300;
      recorder.ticked(step);
      recorder.interrupt_entered(TIMER, step);
    }
    recorder.finish(0, step);
  });
  EXPECT_LT(bytes.size(), 4096U);
  const Recording recording = machine::parse_recording(bytes);
  EXPECT_EQ(recording.main_line.size(), 1U);
  EXPECT_EQ(recording.entries.size(), 10000U);
  EXPECT_EQ(recording.entries.back().step, 3'000'000U);
}

TEST(Recorder, NeverWritesBeyondItsLimitAndWhatItWroteReadsAsCutShort) {
  const TempDirectory directory;
  constexpr std::uint64_t LIMIT = 2000;
  const std::string bytes = recorded(
      directory,
      [](machine::Recorder& recorder) {
        // Values that do not fold or compress: a run of a million distinct accesses.
        std::uint32_t state = 1;
        for (int i = 0; i < 100000; ++i) {
          state = state * 1103515245U + 12345U;
          recorder.port_read(static_cast<std::uint16_t>(state >> 16), 0, false);
        }
        recorder.finish(0, 100000);
      },
      LIMIT);
  EXPECT_EQ(bytes.size(), LIMIT);
  const Recording recording = machine::parse_recording(bytes);
  EXPECT_FALSE(recording.end);
}

TEST(Recorder, ARunThatNeverEndsLeavesARecordingWithoutItsEnd) {
  const TempDirectory directory;
  const std::string bytes = recorded(directory, [](machine::Recorder& recorder) {
    recorder.port_read(0x120, 0x80, false);
    recorder.ticked(1);
  });
  const Recording recording = machine::parse_recording(bytes);
  EXPECT_FALSE(recording.end);
  EXPECT_EQ(recording.main_line.size(), 1U);
  EXPECT_EQ(recording.entries.size(), 1U);
}

Recording sample() {
  Recording recording;
  recording.header = header();
  recording.main_line = {{3, 0x120, 0x80, false}, {1, 0x122, 0x01, true}, {7, 0x126, 0x33, false}};
  recording.handlers = {{1, 0x120, 0x80, false}};
  recording.entries = {{2, Recording::EntryKind::tick_entered, 0},
                       {4, Recording::EntryKind::interrupt, 0x0D}};
  recording.files = {{FileCall::open, 5, ""}, {FileCall::read, 3, "abc"}};
  recording.services = {{0xF4, {0x0001, 0x0000, 0x0000, 0x0000}}};
  recording.end = Recording::End{0, 11};
  return recording;
}

TEST(RecordingReader, ReadsBackEveryRecordingItsWriterMakes) {
  const Recording original = sample();
  const Recording read = machine::parse_recording(machine::recording_bytes(original));
  EXPECT_EQ(read.main_line, original.main_line);
  EXPECT_EQ(read.handlers, original.handlers);
  EXPECT_EQ(read.entries, original.entries);
  ASSERT_EQ(read.files.size(), 2U);
  EXPECT_EQ(read.files[1].bytes, "abc");
  EXPECT_EQ(read.services, original.services);
  EXPECT_EQ(read.end->steps, 11U);
}

TEST(RecordingReader, ACutAnywhereInItsEventsReadsUpToTheLastWholeEvent) {
  const Recording original = sample();
  const std::size_t total = original.main_line.size() + original.handlers.size() +
                            original.entries.size() + original.files.size();
  const std::string whole = machine::recording_bytes(original);
  const std::size_t events = whole.find("events\n") + 7;
  std::size_t longest = 0;
  for (std::size_t size = events; size < whole.size(); ++size) {
    const Recording read = machine::parse_recording(whole.substr(0, size));
    const std::size_t count =
        read.main_line.size() + read.handlers.size() + read.entries.size() + read.files.size();
    EXPECT_GE(count, longest) << "a longer part never reads fewer events";
    longest = count;
    // Its end is read only with every event before it (the stream's checksum may be cut off).
    if (read.end) {
      EXPECT_EQ(count, total) << size;
    }
  }
  EXPECT_EQ(longest, total);
}

struct Refusal {
  const char* name;
  std::function<std::string()> bytes;
  std::string message;
};

std::string with_events(std::string_view events) {
  std::string compressed(compressBound(events.size()), '\0');
  uLongf size = compressed.size();
  compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
           reinterpret_cast<const Bytef*>(events.data()), events.size());
  compressed.resize(size);
  return "lanboard recording 1\nprogram teststation\nversion 1\ntick-hz 18.2\nevents\n" +
         compressed;
}

class RecordingRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RecordingRefusal, IsOneLineThatSaysWhy) {
  try {
    static_cast<void>(machine::parse_recording(GetParam().bytes()));
    FAIL() << "read";
  } catch (const machine::RecordingError& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bad, RecordingRefusal,
    ::testing::Values(
        Refusal{"not_a_recording", [] { return std::string("# ticks microseconds event\n"); },
                "not a recording: it does not begin with \"lanboard recording\""},
        Refusal{"newer_format",
                [] {
                  std::string bytes = machine::recording_bytes(sample());
                  bytes[19] = '2';
                  return bytes;
                },
                "a recording of format 2, newer than this program reads (1)"},
        Refusal{"format_not_a_number",
                [] { return std::string("lanboard recording one\nevents\n"); },
                "the recording is corrupt: its format is not a number"},
        Refusal{"header_without_end",
                [] { return std::string("lanboard recording 1\nprogram teststation\n"); },
                "the recording is corrupt: its header does not end"},
        Refusal{
            "header_without_program",
            [] { return std::string("lanboard recording 1\nversion 1\ntick-hz 18.2\nevents\n"); },
            "the recording is corrupt: its header lacks the program, version or rate"},
        Refusal{"unknown_header_line",
                [] {
                  return std::string(
                      "lanboard recording 1\nprogram teststation\n\x1b[2J\nevents\n");
                },
                "the recording is corrupt: a header line of no known kind: '\\x1B[2J'"},
        Refusal{"tick_rate_out_of_range",
                [] {
                  return std::string(
                      "lanboard recording 1\nprogram a\nversion 1\ntick-hz 1e9\nevents\n");
                },
                "the recording is corrupt: its tick rate is not one a run has"},
        Refusal{"events_not_zlib",
                [] {
                  return std::string(
                      "lanboard recording 1\nprogram a\nversion 1\ntick-hz 18.2\nevents\nxxxxxxxx");
                },
                "the recording is corrupt: its events do not decompress"},
        Refusal{"unknown_event",
                [] { return with_events(std::string("\x01\x80\x02\x00\x01\x63", 6)); },
                "the recording is corrupt: an event of no known kind (99)"},
        Refusal{"run_of_no_accesses",
                [] { return with_events(std::string("\x01\x20\x00\x00", 4)); },
                "the recording is corrupt: a run of no accesses"},
        Refusal{"port_beyond_the_bus",
                [] { return with_events(std::string("\x01\x80\x80\x04\x00\x01", 6)); },
                "the recording is corrupt: a port beyond 0xFFFF"},
        Refusal{"number_beyond_64_bits",
                [] { return with_events("\x05\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F"); },
                "the recording is corrupt: a number beyond 64 bits"},
        Refusal{"event_after_the_end",
                [] { return with_events(std::string("\x09\x00\x00\x05\x01", 5)); },
                "the recording is corrupt: an event after the end of the run"},
        Refusal{"file_read_beyond_a_read",
                [] { return with_events(std::string("\x08\x03\x80\x80\x10", 5)); },
                "the recording is corrupt: a file read of more bytes than a read takes"},
        Refusal{"stream_ended_without_the_run_end",
                [] { return with_events(std::string("\x05\x01", 2)); },
                "the recording is corrupt: its events end without the run's end"}));

// ---- The replay on a machine --------------------------------------------------------------

std::uint64_t handler_steps = 0;

void board_handler() {
  handler_steps = static_cast<std::uint16_t>(machine::Machine::current().steps());
  static_cast<void>(pc::inp(0x120));
}

struct ReplayFixture : ::testing::Test {
  testing_support::TestMachine test;
  Recording recording = sample();

  std::optional<std::string> run(const std::function<void()>& routine,
                                 std::optional<std::uint64_t> stop_at = std::nullopt) {
    machine::Replay replay(recording, test.machine(), stop_at);
    test.machine().set_tap(&replay);
    std::optional<std::string> stopped;
    try {
      routine();
    } catch (const machine::ReplayStop& stop) {
      stopped = stop.line;
    }
    test.machine().set_tap(nullptr);
    return stopped;
  }
};

TEST_F(ReplayFixture, ReadsAnswerTheRecordingAndInterruptsEnterBeforeTheStepAfterTheirs) {
  test.machine().interrupts().set_vector(0x0D, board_handler);
  std::vector<int> values;
  const std::optional<std::string> stopped = run([&] {
    for (int i = 0; i < 3; ++i) values.push_back(pc::inp(0x120));
    pc::outp(0x122, 0x01);
    for (int i = 0; i < 7; ++i) values.push_back(pc::inp(0x126));
  });
  EXPECT_EQ(stopped, std::nullopt);
  EXPECT_EQ(values, (std::vector<int>{0x80, 0x80, 0x80, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33}));
  EXPECT_EQ(handler_steps, 5) << "entered after step 4 began: before step 5";
  EXPECT_EQ(test.machine().platform_ticks(), 1U) << "the tick entered the timer's vector";
}

struct Divergence {
  const char* name;
  std::function<void()> routine;
  std::string line;
};

class ReplayDivergence : public ReplayFixture, public ::testing::WithParamInterface<Divergence> {};

TEST_P(ReplayDivergence, StopsAtTheFirstDifferenceWithOneLineNamingIt) {
  EXPECT_EQ(run(GetParam().routine), GetParam().line);
}

void reads(int count, std::uint16_t port) {
  for (int i = 0; i < count; ++i) static_cast<void>(pc::inp(port));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayDivergence,
    ::testing::Values(
        Divergence{"written_value",
                   [] {
                     reads(3, 0x120);
                     pc::outp(0x122, 0x02);
                   },
                   "step 4: port 0x122: recorded 0x01, written 0x02"},
        Divergence{"read_for_a_write", [] { reads(4, 0x120); },
                   "step 4: the program made a read of port 0x120, the recording has a write of "
                   "0x01 to port 0x122 there"},
        Divergence{"other_port", [] { reads(1, 0x124); },
                   "step 1: the program made a read of port 0x124, the recording has a read of "
                   "port 0x120 there"},
        Divergence{"past_the_end",
                   [] {
                     reads(3, 0x120);
                     pc::outp(0x122, 0x01);
                     reads(8, 0x126);
                   },
                   "step 12: the program goes on past the end of the recorded run"},
        Divergence{"file_call",
                   [] {
                     std::array<std::uint8_t, 8> buffer{};
                     static_cast<void>(dos::read(5, buffer.data(), 8));
                   },
                   "step 0: the program makes a read of a file, the recording has an open "
                   "there"}));

TEST_F(ReplayFixture, ACutShortRecordingReplaysToItsEndAndSaysSo) {
  recording.end.reset();
  EXPECT_EQ(run([] {
              reads(3, 0x120);
              pc::outp(0x122, 0x01);
              reads(8, 0x126);
            }),
            "step 12: the recording ends here, cut short (the run was stopped or its recording "
            "was full): the replay went as far as it goes");
}

TEST_F(ReplayFixture, StopsBeforeTheStepAskedAndKnowsTheLastAccess) {
  machine::Replay* seen = nullptr;
  machine::Replay replay(recording, test.machine(), 4);
  seen = &replay;
  test.machine().set_tap(&replay);
  try {
    reads(3, 0x120);
    pc::outp(0x122, 0x01);
    FAIL() << "went past step 4";
  } catch (const machine::ReplayStop& stop) {
    EXPECT_TRUE(stop.asked);
    EXPECT_EQ(stop.line, "stopped before step 4");
  }
  EXPECT_EQ(seen->last_access(), "step 3: in 0x120 -> 0x80");
  test.machine().set_tap(nullptr);
}

TEST_F(ReplayFixture, FirmwareServicesAnswerAsRecordedAndAnotherServiceIsADifference) {
  machine::Registers registers{0x0001, 0x1234, 0x5678, 0x9ABC};
  EXPECT_EQ(run([&] { pc::int86(0xF4, registers); }), std::nullopt);
  EXPECT_EQ(registers.ax, 0x0001);
  EXPECT_EQ(registers.bx, 0x0000) << "the recorded answer, not what the service left";
  EXPECT_EQ(run([] {
              machine::Registers other;
              pc::int86(0xEE, other);
            }),
            "step 0: the program calls firmware service 0xEE, the recording has 0xF4 there");
}

TEST_F(ReplayFixture, FilesAnswerAsRecordedWithoutOpeningAny) {
  std::array<std::uint8_t, 8> buffer{};
  int handle = 0;
  int count = 0;
  EXPECT_EQ(run([&] {
              handle = dos::open_text("LAN.TXT");
              count = dos::read(handle, buffer.data(), 8);
            }),
            std::nullopt);
  EXPECT_EQ(handle, 5);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");
}

}  // namespace
