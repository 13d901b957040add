// The real programs recording and replaying: the kept recordings of real runs replay to the
// screen and status they recorded, in a folder with nothing in it; a run recorded here replays
// to the same screen, status, results (which say they are a replay's), traced port lines and
// test marks; a run stopped by a signal replays to the very screen it showed; a replay that
// meets a difference, a recording cut short or altered, and a recording that is not this
// program's are each one line naming the step and the test, and status 2.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "run/recording_codec.h"
#include "support/named_case.h"
#include "support/process.h"

namespace {

using std::chrono::seconds;
using testing_support::file_bytes;
using testing_support::PrintTo;
using testing_support::Process;
using testing_support::TempDirectory;

// The folder and the paths of the two binaries are macros that the build has to define.
const std::filesystem::path RECORDINGS = RECORDINGS_DIR;

// Any name other than "teststation" gives the other binary, so a misspelt program in a case runs
// goodstation and fails there.
std::string binary_of(const std::string& program) {
  return program == "teststation" ? TESTSTATION_BINARY : GOODSTATION_BINARY;
}

struct Kept {
  const char* name;
  const char* program;
};

class KeptRecording : public ::testing::TestWithParam<Kept> {};

TEST_P(KeptRecording, ReplaysToTheScreenAndStatusItRecordedInAnEmptyFolder) {
  const Kept& kept = GetParam();
  const std::filesystem::path recording = RECORDINGS / (std::string(kept.name) + ".rec");
  const TempDirectory empty;
  // The replay gets no settings through the environment and runs in a folder without LAN.TXT, so
  // whatever the program needs of these must come from the recording.
  Process replay(binary_of(kept.program), {"--replay", recording.string()}, {}, empty.path());
  const int status = replay.wait(seconds(120));
  // stoi stops at the first character that is not part of the number, so a newline at the end of
  // the status file does no harm.
  EXPECT_EQ(status, std::stoi(file_bytes(RECORDINGS / (std::string(kept.name) + ".status"))));
  EXPECT_EQ(replay.output(), file_bytes(RECORDINGS / (std::string(kept.name) + ".screen")));
  EXPECT_EQ(replay.errors(), "");
  EXPECT_TRUE(std::filesystem::is_empty(empty.path())) << "a replay makes no file";
}

// No name function is given, so the cases are numbered. These names contain hyphens, which the
// test library does not accept in a test's name.
INSTANTIATE_TEST_SUITE_P(Runs, KeptRecording,
                         ::testing::Values(Kept{"roundtrip-teststation", "teststation"},
                                           Kept{"roundtrip-goodstation", "goodstation"},
                                           Kept{"fault-no-board", "teststation"},
                                           Kept{"fault-counter-bit", "teststation"},
                                           Kept{"fault-memory-stuck", "teststation"},
                                           Kept{"fault-no-interrupt", "teststation"},
                                           Kept{"fault-no-wire-mod", "teststation"},
                                           Kept{"fault-transporter-dead", "teststation"},
                                           Kept{"fault-transporter-mute", "teststation"},
                                           Kept{"goodstation-timed-out", "goodstation"},
                                           Kept{"send-0x82-retried", "teststation"}));

// The results without what is the run's own: its times, its host, and what it replays.
std::string outcome_of(const std::string& results) {
  // A live run has null here and a replay has an object; both become the same mark. The pattern
  // ends at the first closing brace, so it relies on the object having no other object inside.
  static const std::regex REPLAY(R"re("recorded_run": (null|\{[^}]*\}))re");
  // Matches a key with its string or number, so "seconds": 1.25 becomes "seconds": _. The key is
  // kept, and a field that one side lacks still shows as a difference. The raw string needs its
  // own delimiter because the pattern itself contains a parenthesis followed by a quote.
  static const std::regex OWN(
      R"re("(seconds|host|started|finished|time|timestamp)"\s*:\s*("[^"]*"|[0-9.eE+-]+))re");
  return std::regex_replace(std::regex_replace(results, REPLAY, "\"recorded_run\": _"), OWN,
                            "\"$1\": _");
}

// The first match of `pattern`'s group in `text`, or "".
std::string found(const std::string& text, const std::regex& pattern) {
  std::smatch match;
  return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

// The trace's marks of each test's start, in order.
std::vector<std::string> test_marks(const std::string& trace) {
  std::vector<std::string> marks;
  // A trace line is two numbers, two spaces and the text. Only the text is kept, such as "test 1:
  // Testing LAN board counters", so the numbers are not compared here.
  static const std::regex MARK(R"re(^ *[0-9]+ +[0-9]+  (test [0-9]+: .*)$)re");
  std::istringstream in(trace);
  std::string line;
  std::smatch mark;
  while (std::getline(in, line)) {
    if (std::regex_match(line, mark, MARK)) marks.push_back(mark[1].str());
  }
  return marks;
}

// The trace's port lines with their tick stamps, each run of identical lines written out in
// full: the board's own lines (commands, results), which a replay has not, split such runs
// where they come between their lines.
std::vector<std::string> port_lines(const std::string& trace) {
  std::vector<std::string> lines;
  std::istringstream in(trace);
  std::string line;
  bool after_port_line = false;
  // The first number is kept as the tick and the second is dropped, so two traces have to agree on
  // the ticks of their port lines but not on the second column.
  static const std::regex EVENT(R"re(^ *([0-9]+) +[0-9]+  (.*)$)re");
  static const std::regex MORE(R"re(^\.\.\. x ([0-9]+) more$)re");
  std::string last;
  while (std::getline(in, line)) {
    std::smatch event;
    // Lines of another form are passed over without touching after_port_line, so they do not break
    // the tie between a port line and its count.
    if (!std::regex_match(line, event, EVENT)) continue;
    const std::string ticks = event[1].str();
    // Kept in a variable because the match results below point into it.
    const std::string text = event[2].str();
    std::smatch more;
    if (text.starts_with("in ") || text.starts_with("out ")) {
      last = text;
      lines.push_back(ticks + " " + text);
      after_port_line = true;
    } else if (after_port_line && std::regex_match(text, more, MORE)) {
      // The repeats follow the line itself: "in ..." and then "... x 3 more" give four entries.
      // The repeats take the tick of the count's own line. The flag stays set, so another count
      // after this one would still belong to the same port line.
      for (int i = std::stoi(more[1].str()); i > 0; --i) lines.push_back(ticks + " " + last);
    } else {
      // A count that follows some other kind of line repeats that line, so it must not be written
      // out as port lines.
      after_port_line = false;
    }
  }
  return lines;
}

// A run made with one fault at one tick rate. Both are strings because they go straight into
// environment variables.
struct Live {
  const char* name;
  const char* fault;
  const char* tick_hz;
};

class RecordedRun : public ::testing::TestWithParam<Live> {};

TEST_P(RecordedRun, ReplaysToTheSameScreenStatusResultsAndTracedPortLines) {
  const Live& live = GetParam();
  const TempDirectory lab;
  lab.write("LAN.TXT", "A message\r\n");
  const testing_support::PortRange ports;
  const std::filesystem::path recording = lab.path() / "run.rec";
  // Faults, tick rate and exit-status setting are given to this run alone. The replay below gets
  // only its results and trace files, so it has to find these settings in the recording.
  Process run(TESTSTATION_BINARY, {},
              {"LANBOARD_PORT_BASE=" + std::to_string(ports.base()),
               std::string("LANBOARD_FAULTS=") + live.fault,
               std::string("LANBOARD_TICK_HZ=") + live.tick_hz, "LANBOARD_EXIT_STATUS=outcome",
               "LANBOARD_RECORD=" + recording.string(),
               "LANBOARD_RESULTS=" + (lab.path() / "run.json").string(),
               "LANBOARD_TRACE=" + (lab.path() / "run.trace").string()},
              lab.path());
  const int status = run.wait(seconds(120));
  // Each case has a fault that a test must find, and the outcome setting turns that into status 1.
  // Without a recording of a failed run the comparisons below would mean little, hence the fatal
  // check.
  ASSERT_EQ(status, 1) << run.errors();

  // A folder of its own without LAN.TXT, so the message has to come from the recorded file
  // answers.
  const TempDirectory elsewhere;
  Process replay(TESTSTATION_BINARY, {"--replay", recording.string()},
                 {"LANBOARD_RESULTS=" + (elsewhere.path() / "replay.json").string(),
                  "LANBOARD_TRACE=" + (elsewhere.path() / "replay.trace").string()},
                 elsewhere.path());
  EXPECT_EQ(replay.wait(seconds(120)), status) << "the recorded exit-status setting holds";
  EXPECT_EQ(replay.output(), run.output());
  EXPECT_EQ(replay.errors(), "");
  const std::string results = file_bytes(lab.path() / "run.json");
  // Two empty results would compare equal below, so the file has to hold something first.
  EXPECT_NE(results, "");
  const std::string replayed = file_bytes(elsewhere.path() / "replay.json");
  EXPECT_EQ(outcome_of(replayed), outcome_of(results));
  EXPECT_NE(results.find("\"recorded_run\": null"), std::string::npos);
  // The replay's results say whose run they replay: the recorded run's start and version.
  const std::string started = found(results, std::regex(R"re(\n  "started": ("[^"]*"))re"));
  EXPECT_NE(started, "");
  EXPECT_EQ(found(replayed, std::regex(R"re("recorded_run": \{"started": ("[^"]*"))re")), started);
  const std::string run_trace = file_bytes(lab.path() / "run.trace");
  const std::string replay_trace = file_bytes(elsewhere.path() / "replay.trace");
  const std::vector<std::string> traced = port_lines(run_trace);
  // Two empty lists are equal too; more than 1000 lines show that the trace was parsed.
  EXPECT_GT(traced.size(), 1000U);
  EXPECT_EQ(port_lines(replay_trace), traced);
  const std::vector<std::string> marks = test_marks(run_trace);
  ASSERT_GE(marks.size(), 3U) << "each of the tests up to the failed one is marked";
  EXPECT_EQ(marks.front(), "test 1: Testing LAN board counters");
  EXPECT_EQ(test_marks(replay_trace), marks);
}

// The last case ticks at 500 Hz, about 27 times the rate of the others, so a replay that used a
// fixed rate and not the recorded one would not match its tick stamps.
INSTANTIATE_TEST_SUITE_P(Faults, RecordedRun,
                         ::testing::Values(Live{"no_interrupt", "no-interrupt", "18.2"},
                                           Live{"stuck_bit", "memory-stuck=0x123:4:0", "18.2"},
                                           Live{"mute", "transporter-mute", "500"}));

// ---- What a replay refuses, and where it stops ------------------------------------------

std::string kept_round_trip_bytes() { return file_bytes(RECORDINGS / "roundtrip-teststation.rec"); }

run::Recording kept_round_trip() { return run::read_recording(kept_round_trip_bytes()); }

// How the replay's standard output compares with the kept screen. A prefix must be shorter than
// the screen and may be empty, as it can be for a stop before the first access; differs asks for
// some output that departs from the screen.
enum class Screen {
  prefix,   // standard output is the start of the recorded screen
  differs,  // it is not the recorded screen
  whole,    // it is the recorded screen
  empty,
};

// One replay that does not run to its plain end. Status 0 is for a stop the arguments asked for
// and that was reached; the others end with 2.
struct Stop {
  const char* name;
  std::function<std::string()> recording;  // its bytes
  std::vector<std::string> arguments;      // after --replay FILE
  int status;
  std::string error;  // a pattern of the one line on standard error
  Screen screen;
};

class ReplayStops : public ::testing::TestWithParam<Stop> {};

TEST_P(ReplayStops, WithOneLineOnStandardError) {
  const Stop& stop = GetParam();
  const TempDirectory folder;
  folder.write("run.rec", stop.recording());
  std::vector<std::string> arguments = {"--replay", (folder.path() / "run.rec").string()};
  arguments.insert(arguments.end(), stop.arguments.begin(), stop.arguments.end());
  Process replay(TESTSTATION_BINARY, arguments, {}, folder.path());
  EXPECT_EQ(replay.wait(seconds(120)), stop.status);
  // The whole of standard error has to match the pattern and one newline. A dot does not match a
  // line break, so a second line fails the test even where the pattern ends in ".*".
  EXPECT_TRUE(std::regex_match(replay.errors(), std::regex(stop.error + "\n"))) << replay.errors();
  const std::string screen = file_bytes(RECORDINGS / "roundtrip-teststation.screen");
  switch (stop.screen) {
    case Screen::prefix:
      EXPECT_LT(replay.output().size(), screen.size());
      EXPECT_EQ(screen.substr(0, replay.output().size()), replay.output());
      break;
    case Screen::differs:
      EXPECT_NE(replay.output(), "");
      // Compared with a start of the same length, so a replay that merely stopped early does not
      // count as different.
      EXPECT_NE(replay.output(), screen.substr(0, replay.output().size()));
      break;
    case Screen::whole:
      EXPECT_EQ(replay.output(), screen);
      break;
    case Screen::empty:
      EXPECT_EQ(replay.output(), "");
      break;
  }
}

// The recording made again, every check right, with the value of the `nth` run of writes (or
// reads) of the main line changed: what a program changed since meets.
std::string changed_access(bool write, std::size_t nth, std::uint8_t flip) {
  run::Recording recording = kept_round_trip();
  for (run::RecordedEvent& event : recording.events) {
    auto* run = std::get_if<run::AccessRun>(&event);
    // nth counts from 0 and is counted down last in the condition, so only runs of the wanted kind
    // use it up: with 2, the third such run is changed. The break leaves before the unsigned count
    // could be tested again after wrapping. If there are too few runs, the recording comes back
    // unchanged.
    if (run != nullptr && !run->in_handler && run->write == write && nth-- == 0) {
      run->value ^= flip;
      break;
    }
  }
  return run::recording_bytes(recording);
}

std::string cut_short() {
  run::Recording recording = kept_round_trip();
  // Dropping the second half of the events drops the run's end with it. The result is written anew
  // with whole blocks and right checks, unlike the case below that cuts bytes off the file.
  recording.events.resize(recording.events.size() / 2);
  recording.complete = false;
  return run::recording_bytes(recording);
}

// The kept recording with one bit of the byte at `at` (from its events' start) changed.
std::string flipped(std::size_t at) {
  std::string bytes = kept_round_trip_bytes();
  // The 8 is the length of the searched text, so at counts from the first byte of the first block.
  // It has to stay below the length of the events.
  bytes[bytes.find("\nevents\n") + 8 + at] ^= 0x10;
  return bytes;
}

// The kept recording with one line of its header edited.
std::string edited(std::string_view from, std::string_view to) {
  std::string bytes = kept_round_trip_bytes();
  // The line has to occur in the header, or replace throws. The header's check is not made again,
  // and that is what the replay must notice.
  bytes.replace(bytes.find(from), from.size(), to);
  return bytes;
}

// Matches a place such as "step 2000 in test 2 (Testing LAN board memory stage 1)", without fixing
// the numbers, which depend on the kept recording.
constexpr const char* WHERE = R"(step [0-9]+ in test [0-9]+ \([A-Za-z0-9 ]+\))";

// The two changed accesses fail in different ways. A changed write is found at that very write, so
// the screen up to there is the recorded one. A changed read gives the program a wrong answer that
// it acts on, so the difference shows later, perhaps only when the program ends, and the screen
// has already departed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayStops,
    ::testing::Values(
        Stop{"write_changed",
             [] { return changed_access(true, 40, 0x01); },
             {},
             2,
             std::string("teststation: replay: ") + WHERE +
                 R"(: port 0x12[0-6]: recorded 0x[0-9A-F]{2}, written 0x[0-9A-F]{2})",
             Screen::prefix},
        Stop{"read_changed",
             [] { return changed_access(false, 2, 0x04); },
             {},
             2,
             R"(teststation: replay: (step [0-9]+|the program ended at step [0-9]+) in test )"
             R"([0-9]+ \([A-Za-z0-9 ]+\)[:;] .*)",
             Screen::differs},
        Stop{"cut_short",
             cut_short,
             {},
             2,
             std::string("teststation: replay: ") + WHERE +
                 ": the recording ends here, cut short: the run was killed, or its recording "
                 "reached its limit",
             Screen::prefix},
        Stop{
            "check_value_cut_off",
            [] {
              const std::string bytes = kept_round_trip_bytes();
              // The four bytes are the check of the last block. That block holds the end of the
              // run, so the replay runs short before it gets there.
              return bytes.substr(0, bytes.size() - 4);
            },
            {},
            2,
            std::string("teststation: replay: ") + WHERE + ": the recording ends here, cut short.*",
            Screen::prefix},
        Stop{"bit_changed",
             [] { return flipped(kept_round_trip_bytes().size() / 2); },
             {},
             2,
             std::string("teststation: replay: ") + WHERE +
                 ": the recording has been altered: its block [0-9]+ fails its check",
             Screen::prefix},
        Stop{"header_edited",
             [] { return edited("setting LANBOARD_STATION=1", "setting LANBOARD_STATION=2"); },
             {},
             2,
             R"(teststation: --replay: '.*': the recording has been altered: its header fails )"
             R"(its check)",
             Screen::empty},
        Stop{"stop_past_the_end",
             [] { return kept_round_trip_bytes(); },
             {"--stop-at", "99999999"},
             2,
             R"(teststation: replay: --stop-at 99999999 is past the end of the recorded run, )"
             R"(which ended at step [0-9]+)",
             Screen::whole},
        Stop{"stop_before_the_first_access",
             [] { return file_bytes(RECORDINGS / "roundtrip-teststation.rec"); },
             {"--stop-at", "1"},
             0,
             R"(teststation: replay stopped before step 1: in test 1 \(Testing LAN board )"
             R"(counters\); the last port access: no port access yet)",
             Screen::prefix},
        Stop{"stop_at",
             [] { return file_bytes(RECORDINGS / "roundtrip-teststation.rec"); },
             {"--stop-at", "2000"},
             0,
             R"(teststation: replay stopped before step 2000: in test 2 \(Testing LAN board )"
             R"(memory stage 1\); the last port access: step 1999: out 0x126 <- 0x[0-9A-F]{2})",
             Screen::prefix},
        Stop{"foreign",
             [] { return file_bytes(RECORDINGS / "roundtrip-goodstation.rec"); },
             {},
             2,
             R"(teststation: --replay: '.*run.rec': a recording of 'goodstation', not of )"
             R"(teststation)",
             Screen::empty},
        Stop{"newer",
             [] {
               std::string bytes = file_bytes(RECORDINGS / "roundtrip-teststation.rec");
               // "lanboard recording " is 19 characters long, so index 19 is the digit of the
               // format. The header's check no longer fits either, but the format has to be the
               // reason given.
               bytes[19] = '7';
               return bytes;
             },
             {},
             2,
             R"(teststation: --replay: '.*': a recording of format 7, newer than this program )"
             R"(reads \(2\))",
             Screen::empty},
        Stop{"not_a_recording",
             [] { return std::string("TEST 1 PASSED\n"); },
             {},
             2,
             R"(teststation: --replay: '.*': not a recording: .*)",
             Screen::empty}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A signal, the name the replay must give it, and how long the run goes on before it is sent.
struct Stopped {
  const char* name;
  int signal_number;
  const char* signal_name;
  int after_ms;  // after its first test shows
};

class StoppedRecording : public ::testing::TestWithParam<Stopped> {};

// Wherever a stop signal finds the run, its recording holds all of it: the replay shows the
// very screen the run showed and stops where the signal stopped the run.
TEST_P(StoppedRecording, ReplaysToTheScreenTheStoppedRunShowed) {
  const Stopped& stopped = GetParam();
  const TempDirectory lab;
  lab.write("LAN.TXT", "A message\r\n");
  const testing_support::PortRange ports;
  const std::filesystem::path recording = lab.path() / "run.rec";
  Process run(TESTSTATION_BINARY, {},
              {"LANBOARD_PORT_BASE=" + std::to_string(ports.base()),
               "LANBOARD_RECORD=" + recording.string()},
              lab.path());
  // Waits until the first test shows, so that the signal finds the program at work and not still
  // starting.
  ASSERT_TRUE(run.wait_for_output("TEST 1", std::chrono::milliseconds(60000))) << run.errors();
  std::this_thread::sleep_for(std::chrono::milliseconds(stopped.after_ms));
  run.send(stopped.signal_number);
  // The run has to die of the signal itself: wait gives -1 for that and signal() the number. A
  // program that caught the signal and then exited with a status would fail here.
  EXPECT_EQ(run.wait(seconds(30)), -1);
  EXPECT_EQ(run.signal(), stopped.signal_number);
  EXPECT_EQ(run.errors(), "");

  const TempDirectory elsewhere;
  Process replay(TESTSTATION_BINARY, {"--replay", recording.string()}, {}, elsewhere.path());
  // The replay does not die of the signal. It reports it and exits with 2, as for other recordings
  // that end before the program does.
  EXPECT_EQ(replay.wait(seconds(120)), 2);
  // Exact equality, not a prefix: nothing the run had shown may be missing from the recording, and
  // the replay may not go on past it.
  EXPECT_EQ(replay.output(), run.output());
  EXPECT_TRUE(std::regex_match(
      replay.errors(),
      std::regex(std::string("teststation: replay: step [0-9]+ (in test [0-9]+ \\(.*\\)|before "
                             "the first test): the recording ends here, cut short: the run was "
                             "stopped by ") +
                 stopped.signal_name + "\n")))
      << replay.errors();
}

// The three delays stop the run at different depths. Where exactly is up to the machine's speed,
// which is why the pattern leaves the step and the test open.
INSTANTIATE_TEST_SUITE_P(Stops, StoppedRecording,
                         ::testing::Values(Stopped{"sigint_at_once", SIGINT, "SIGINT", 0},
                                           Stopped{"sigterm_after_400_ms", SIGTERM, "SIGTERM", 400},
                                           Stopped{"sighup_after_1500_ms", SIGHUP, "SIGHUP", 1500}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Recording, IsNeverWrittenOverAFileTheRunDependsOn) {
  const TempDirectory lab;
  const std::string text = "Keep this text\r\n";
  lab.write("LAN.TXT", text);
  lab.write("results.json", "{}");
  // The link's target is relative, so it leads to the LAN.TXT beside it. Comparing names alone
  // would not find that "notes" is the same file.
  std::filesystem::create_symlink("LAN.TXT", lab.path() / "notes");
  // The text by its name, the text through a link, and the file that LANBOARD_RESULTS names in the
  // same run.
  for (const char* name : {"LAN.TXT", "notes", "results.json"}) {
    Process run(TESTSTATION_BINARY, {},
                {std::string("LANBOARD_RECORD=") + name, "LANBOARD_FAULTS=no-board",
                 "LANBOARD_RESULTS=results.json"},
                lab.path());
    // Status 2 with nothing on the screen shows that the name is refused before the program starts
    // its tests.
    EXPECT_EQ(run.wait(seconds(60)), 2) << name;
    EXPECT_EQ(run.output(), "");
    EXPECT_TRUE(std::regex_match(
        run.errors(), std::regex("teststation: LANBOARD_RECORD: cannot write to '.*': it is the "
                                 ".*; name a file of its own\n")))
        << run.errors();
  }
  // Read after all three tries, since opening the file for a recording would have emptied it even
  // if nothing was written.
  EXPECT_EQ(file_bytes(lab.path() / "LAN.TXT"), text);
}

}  // namespace
