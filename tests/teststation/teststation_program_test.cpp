// The Test Station binary on its own: the hardware faults, a dead transporter, bad settings;
// each failure also with its results asked for, which leaves the screen as it is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "emuboard/device/result_codes.h"
#include "support/expected.h"
#include "support/named_case.h"
#include "support/process.h"
#include "support/results_schemas.h"

namespace {

using testing_support::PrintTo;

using expected::Banner;
using std::chrono::seconds;
using testing_support::file_bytes;
using testing_support::Finished;
using testing_support::run_program;
using testing_support::TempDirectory;

// The station number the program takes when neither a setting nor a case here names another.
constexpr std::uint8_t TEST_STATION = 1;

// Runs the program in an empty folder of its own, so there is no LAN.TXT, and with a port range of
// its own. The folder is gone when this returns: a file that a test wants to read afterwards must
// be named by a full path elsewhere.
Finished run_teststation(const std::vector<std::string>& environment) {
  TempDirectory directory;
  const testing_support::PortRange ports;
  std::vector<std::string> settings = environment;
  settings.push_back("LANBOARD_PORT_BASE=" + std::to_string(ports.base()));
  return run_program(TESTSTATION_BINARY, settings, directory.path(), seconds(60));
}

// The settings that ask for the results in `file` and for an exit status that tells the
// outcome.
std::vector<std::string> results_settings(const std::filesystem::path& file) {
  // With the second setting a failed run ends with status 1; the default runs in this file end
  // with 0 after the same failure.
  return {"LANBOARD_RESULTS=" + file.string(), "LANBOARD_EXIT_STATUS=outcome"};
}

// A failed run asked for its results: the same screen as without them, status 1, and the
// results that the screen shows.
void expect_failed_run_results(const std::vector<std::string>& environment,
                               const Finished& default_run, const expected::Results& results) {
  // The program is run a second time with the same faults and the results asked for. The results
  // go to this folder because the run's own working directory is removed before they are read.
  const TempDirectory folder;
  std::vector<std::string> settings = environment;
  for (const std::string& setting : results_settings(folder.path() / "results.json")) {
    settings.push_back(setting);
  }
  const Finished run = run_teststation(settings);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.output, default_run.output) << "the same screen, byte for byte";
  // Times differ between runs and are taken out first. "18.2" is the tick rate the results tell
  // when LANBOARD_TICK_HZ is not set, so `environment` must not set it.
  EXPECT_EQ(expected::without_times(file_bytes(folder.path() / "results.json")),
            expected::teststation_results(results, "18.2"));
}

// One fault and the two places where it shows: the screen, which ends with the failing test's
// banner, and the results.
struct HardwareFault {
  const char* name;
  const char* faults;
  int passed_through;  // the last test that passes
  // In these cases the test right after passed_through, since the run ends at its first failure.
  int failing_test;
  Banner banner;
  // One verdict letter for each test that ran, the last being F, then the station number, which is
  // missing when the run ended before it was known.
  expected::Results results;
};

class TestStationHardwareFault : public ::testing::TestWithParam<HardwareFault> {};

TEST_P(TestStationHardwareFault, EndsAtTheFailingTestWithItsBanner) {
  const HardwareFault& fault = GetParam();
  const Finished run = run_teststation({std::string("LANBOARD_FAULTS=") + fault.faults});
  // A failed test does not change the exit status by default; that takes LANBOARD_EXIT_STATUS,
  // which the second run below sets.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  // The whole screen is compared, so anything printed after the banner fails the test too.
  EXPECT_EQ(run.output, expected::teststation_through(fault.passed_through,
                                                      emuboard::TRANSPORTER_VERSION, TEST_STATION) +
                            expected::teststation_failure(fault.failing_test, fault.banner));
  expect_failed_run_results({std::string("LANBOARD_FAULTS=") + fault.faults}, run, fault.results);
}

// The verdicts are as long as the run: "PPPRPF" has six letters for a failure at test 6. Its
// fourth letter is R, not P, because test 4 reports a version and does not judge it. A fault found
// at test 1 leaves just "F" and no station.
INSTANTIATE_TEST_SUITE_P(
    Faults, TestStationHardwareFault,
    ::testing::Values(
        HardwareFault{"no_board", "no-board", 0, 1, Banner::a, {"F", std::nullopt}},
        HardwareFault{"counter_bit_0", "counter-bit=0", 0, 1, Banner::a, {"F", std::nullopt}},
        HardwareFault{"counter_bit_9", "counter-bit=9", 0, 1, Banner::a, {"F", std::nullopt}},
        HardwareFault{"no_interrupt", "no-interrupt", 5, 6, Banner::c, {"PPPRPF", TEST_STATION}},
        HardwareFault{"no_wire_mod", "no-wire-mod", 6, 7, Banner::a, {"PPPRPPF", TEST_STATION}}),
    [](const auto& test_case) { return test_case.param.name; });

// The record of a failure at test 7 in both forms: valid against the schema each form's readers
// use, every test of the battery in it, and the same as the README's examples but for the
// time, the host and the durations.
std::string example_block(const std::string& language, const std::string& holding) {
  // Returns the inside of the first fenced block in `language` that contains `holding`, or an
  // empty string. README.md comes first in the list and so wins over the files in doc, whose order
  // the directory iterator leaves open.
  const std::filesystem::path top(LANBOARD_SOURCE_DIR);
  std::vector<std::filesystem::path> documents = {top / "README.md"};
  for (const auto& entry : std::filesystem::directory_iterator(top / "doc")) {
    if (entry.path().extension() == ".md") documents.push_back(entry.path());
  }
  // The body may not contain a backtick, which keeps a match from running past its closing fence
  // into a later block. `language` goes into the pattern unescaped, so it must hold no character
  // that is special there.
  const std::regex block("```" + language + "\n([^`]*)```");
  for (const std::filesystem::path& document : documents) {
    // The match iterators point into this string, so it has to be a variable that outlives the
    // loop and not a temporary.
    const std::string text = file_bytes(document);
    for (auto match = std::sregex_iterator(text.begin(), text.end(), block);
         match != std::sregex_iterator(); ++match) {
      if ((*match)[1].str().find(holding) != std::string::npos) return (*match)[1].str();
    }
  }
  // The caller takes an empty string as "no such example" and fails with a message of its own.
  return "";
}

// Does the same for both forms: run with a fault, validate the file written, find the documented
// example, validate that too, and compare the two. A change to the format therefore needs its
// example changed with it.
TEST(TestStationResults, AFailureAtTestSevenIsValidInBothFormsAndAsTheReadmeShowsIt) {
  const TempDirectory folder;
  struct Form {
    const char* file;
    const char* language;
    const char* holding;  // what tells the README's example of this form
  };
  for (const Form form : {Form{"results.json", "json", "\"format\": \"lanboard-results\""},
                          Form{"results.xml", "xml", "<testsuites"}}) {
    SCOPED_TRACE(form.file);
    const std::filesystem::path file = folder.path() / form.file;
    // The name is enough for this question, since its ending picks the validator; the file itself
    // is not written yet.
    if (const std::optional<std::string> missing = testing_support::schema_check_missing(file)) {
      // GTEST_SKIP returns from the whole test, so the forms that follow are not run either.
      GTEST_SKIP() << *missing;
    }
    std::vector<std::string> settings = results_settings(file);
    // This fault fails test 7, so of the ten tests seven have run, one of them failed, and 8, 9
    // and 10 are left as skipped: the numbers expected in the XML below.
    settings.push_back("LANBOARD_FAULTS=no-wire-mod");
    const Finished run = run_teststation(settings);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(testing_support::schema_complaints(file), "");
    const std::string written = file_bytes(file);
    if (std::string_view(form.language) == "xml") {
      EXPECT_NE(written.find(" tests=\"10\" failures=\"1\" errors=\"0\" skipped=\"3\""),
                std::string::npos)
          << written;
      // Counts the places where `text` starts. It compares the real elements with the totals in
      // the attributes, which could be right while an element is missing.
      const auto count = [&written](const std::string& text) {
        std::size_t found = 0;
        for (std::size_t at = written.find(text); at != std::string::npos;
             at = written.find(text, at + 1)) {
          ++found;
        }
        return found;
      };
      EXPECT_EQ(count("<testcase "), 10U) << written;
      EXPECT_EQ(count("<skipped>"), 3U) << written;
    }
    const std::string example = example_block(form.language, form.holding);
    ASSERT_NE(example, "") << "no example of " << form.language << " results in the README";
    // The language serves as the file's ending, and the ending chooses the schema: "example.xml"
    // is checked as JUnit, "example.json" as a JSON record.
    folder.write(std::string("example.") + form.language, example);
    EXPECT_EQ(testing_support::schema_complaints(folder.path() /
                                                 (std::string("example.") + form.language)),
              "");
    // Both sides go through as_example, so what differs from run to run is levelled in the example
    // as well.
    EXPECT_EQ(expected::as_example(written), expected::as_example(example));
  }
}

// A user whose home cannot hold a key: a run that never reaches the network asks for none and
// runs as it would with one; a run that reaches it runs the tests it can and says, in one line
// after its screen, that the network did not start.
struct NoKeyCase {
  const char* name;
  const char* faults;
  std::string screen;
  // True just for the run that gets as far as test 8; the others end at a hardware fault before
  // the network is needed.
  bool told;  // the line about the network
};

class TestStationWithoutAKey : public ::testing::TestWithParam<NoKeyCase> {};

TEST_P(TestStationWithoutAKey, RunsTheTestsItCan) {
  const NoKeyCase& run_case = GetParam();
  const std::optional<testing_support::Invocation> run_as =
      testing_support::unprivileged(TESTSTATION_BINARY);
  // Root may write into any folder, so without a change of user the home below would take a key
  // and the case would prove nothing.
  if (!run_as) GTEST_SKIP() << "no setpriv to run the program as a user who is not root";
  const TempDirectory directory;
  const TempDirectory home;
  // Test 9 needs a text to send: without the file it would end with "not found" and the expected
  // code 87 would not be reached.
  directory.write("LAN.TXT", "Test Station calling.\r\n");
  testing_support::open_to_unprivileged(directory.path(), false);
  // Mode 0555: anyone may look into the home folder and nobody but root may make a file there, so
  // the program cannot store a key.
  std::filesystem::permissions(
      home.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                       std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                       std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  const testing_support::PortRange ports;
  // XDG_CONFIG_HOME is named here so that the harness does not set it to program_config_home(),
  // where the program could make and use a key. The higher tick rate shortens waits that are
  // counted in ticks.
  testing_support::Process run(
      run_as->program, run_as->arguments,
      {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=", "LANBOARD_TICK_HZ=500",
       "LANBOARD_PORT_BASE=" + std::to_string(ports.base()),
       std::string("LANBOARD_FAULTS=") + run_case.faults},
      directory.path());
  // The missing network does not count as a refusal of the settings: the status is 0, as for other
  // runs without LANBOARD_EXIT_STATUS.
  EXPECT_EQ(run.wait(seconds(60)), 0);
  EXPECT_EQ(run.output(), run_case.screen);
  if (run_case.told) {
    // rfind with position 0 tries the start of the text and nothing else, so a result of 0 means
    // that the line begins with these words.
    EXPECT_EQ(run.errors().rfind("teststation: the network did not start, no other station was "
                                 "reached: LANBOARD_KEY_FILE: ",
                                 0),
              0U)
        << run.errors();
    EXPECT_EQ(std::count(run.errors().begin(), run.errors().end(), '\n'), 1) << run.errors();
  } else {
    EXPECT_EQ(run.errors(), "");
  }
  // Shows that a failed attempt to make a key leaves no folder or part of a file behind.
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "nothing made in the home folder";
}

// The version given is 0 for no_board because test 4, which prints it, is not reached. In the last
// case no fault is set: test 8 still finds this station itself, and test 9 is the one that fails,
// with code 87, as there is no network to send on.
INSTANTIATE_TEST_SUITE_P(
    Runs, TestStationWithoutAKey,
    ::testing::Values(
        NoKeyCase{"no_board", "no-board",
                  expected::teststation_through(0, 0, TEST_STATION) +
                      expected::teststation_failure(1, Banner::a),
                  false},
        NoKeyCase{"no_interrupt", "no-interrupt",
                  expected::teststation_through(5, emuboard::TRANSPORTER_VERSION, TEST_STATION) +
                      expected::teststation_failure(6, Banner::c),
                  false},
        NoKeyCase{"no_wire_mod", "no-wire-mod",
                  expected::teststation_through(6, emuboard::TRANSPORTER_VERSION, TEST_STATION) +
                      expected::teststation_failure(7, Banner::a),
                  false},
        NoKeyCase{"reaching_the_network", "",
                  expected::teststation_through(7, emuboard::TRANSPORTER_VERSION, TEST_STATION) +
                      expected::teststation_title(8) + expected::present(TEST_STATION) +
                      expected::teststation_title(9) +
                      "**Error message not acknowledged - transporter return code = 87 \n\n",
                  true}),
    [](const auto& test_case) { return test_case.param.name; });

// A memory bit stuck at one value. The setting gives the byte's address, the bit and the value it
// is stuck at.
struct MemoryFault {
  const char* name;
  const char* faults;
  // This is the test's number on the screen, one more than the stage named in the note on the
  // patterns below: stage 1 is test 2, stage 2 is test 3.
  int failing_stage;  // 2 or 3
  // The program tells the address of the word, which is even: a fault in byte 0x155 is found at
  // 0x154 (340), one in 0xFFF at 4094 and one in 0x801 at 2048.
  int location;       // worked out from the pattern in the unit tests' table
};

class TestStationMemoryFault : public ::testing::TestWithParam<MemoryFault> {};

TEST_P(TestStationMemoryFault, PrintsTheLocationAndLeavesReverseVideoOn) {
  const MemoryFault& fault = GetParam();
  const Finished run = run_teststation({std::string("LANBOARD_FAULTS=") + fault.faults});
  EXPECT_EQ(run.status, 0);
  // Version 0 is a filler: the run ends before test 4 would print one.
  const std::string before =
      expected::teststation_through(fault.failing_stage - 1, 0, TEST_STATION);
  // The expected text has no code that turns reverse video off, so a program that restored the
  // screen would fail here.
  EXPECT_EQ(run.output, before + expected::teststation_title(fault.failing_stage) +
                            expected::REVERSE_ON + "FAILED at location " +
                            std::to_string(fault.location) + "\n\n");
  // Passes for the tests before the failing one: "P" for a failure at test 2, "PP" at test 3, with
  // the "F" added below.
  const std::string verdicts = std::string(static_cast<std::size_t>(fault.failing_stage - 1), 'P');
  expect_failed_run_results(
      {std::string("LANBOARD_FAULTS=") + fault.faults}, run,
      {verdicts + "F", std::nullopt, std::nullopt, static_cast<unsigned>(fault.location)});
}

// Stage 1 writes the words 0x0000-0x07FF, stage 2 the words from 0xEFFF: a bit stuck at 1 in a
// high byte fails stage 1 at its word; bit 7 stuck at 0 in a high byte passes stage 1 (its high
// bytes are 0x00-0x07) and fails stage 2 at the first word whose high byte has bit 7 set.
INSTANTIATE_TEST_SUITE_P(
    Faults, TestStationMemoryFault,
    ::testing::Values(MemoryFault{"first_byte", "memory-stuck=0:0:1", 2, 0},
                      MemoryFault{"high_byte", "memory-stuck=0x155:3:1", 2, 0x154},
                      MemoryFault{"last_word", "memory-stuck=0xFFF:0:0", 2, 4094},
                      MemoryFault{"stage_two", "memory-stuck=0x801:7:0", 3, 2048}),
    [](const auto& test_case) { return test_case.param.name; });

// A transporter that does not answer must not hold the run: the version is shown as FF at test 4,
// which cannot fail, and test 5 then ends the run.
TEST(TestStationDeadTransporter, ShowsNoVersionAndFailsInitialisationWithoutHanging) {
  const Finished run = run_teststation({"LANBOARD_FAULTS=transporter-dead"});
  EXPECT_EQ(run.status, 0);
  // The list of passed tests stops at 3 and test 4 is written out by hand, because its line shows
  // FF and not the usual version.
  EXPECT_EQ(run.output, expected::teststation_through(3, 0, TEST_STATION) +
                            expected::teststation_title(4) + "FF \n\n" +
                            expected::teststation_failure(5, Banner::b));
  // Test 4 still counts as R, with the FF it printed as the version. The station stays unknown, as
  // initialisation failed.
  expect_failed_run_results({"LANBOARD_FAULTS=transporter-dead"}, run,
                            {.verdicts = "PPPRF", .station = std::nullopt, .version = "FF"});
}

// LAN.TXT that is there but cannot be read as a text file: test 9 finds no file. The program runs
// as a user who is not root, for whom a file without read permission is unreadable.
struct UnusableFile {
  const char* name;
  // Makes the unusable LAN.TXT at the path given. A plain function pointer will do, since the
  // lambdas below capture nothing.
  void (*make)(const std::filesystem::path& file);
};

class TestStationUnusableFile : public ::testing::TestWithParam<UnusableFile> {};

TEST_P(TestStationUnusableFile, TestNineReportsTheFileNotFound) {
  TempDirectory directory;
  // Holds what the program has to write, its configuration and its results; the working directory
  // is opened for reading alone.
  TempDirectory config;
  GetParam().make(directory.path() / "LAN.TXT");
  const std::optional<testing_support::Invocation> run_as =
      testing_support::unprivileged(TESTSTATION_BINARY);
  if (!run_as) GTEST_SKIP() << "no setpriv to run the program as a user who is not root";
  testing_support::open_to_unprivileged(directory.path(), false);
  testing_support::open_to_unprivileged(config.path(), true);
  const testing_support::PortRange ports;
  // Asked for its results, which go to the one folder that user may write.
  const std::filesystem::path results = config.path() / "results.json";
  std::vector<std::string> settings = results_settings(results);
  settings.push_back("LANBOARD_PORT_BASE=" + std::to_string(ports.base()));
  settings.push_back("LANBOARD_TICK_HZ=500");
  // The harness's own configuration folder is private to the user running the tests, so the
  // program, which may run as another user, gets one opened to it.
  settings.push_back("XDG_CONFIG_HOME=" + config.path().string());
  testing_support::Process run(run_as->program, run_as->arguments, settings, directory.path());
  // Status 1 because results_settings asks for the outcome; a program stuck on the FIFO would run
  // out of time and give -1.
  EXPECT_EQ(run.wait(seconds(60)), 1);
  EXPECT_EQ(run.errors(), "");
  EXPECT_EQ(run.output(),
            expected::teststation_through(7, emuboard::TRANSPORTER_VERSION, TEST_STATION) +
                expected::teststation_title(8) + expected::present(TEST_STATION) +
                expected::teststation_title(9) +
                "** Error LAN.TXT Test file not found on looged on disk\n");
  // Nine letters for nine tests, with R at 4 and 8, the two that list what they find and do not
  // fail. "500" is the tick rate set above.
  EXPECT_EQ(expected::without_times(file_bytes(results)),
            expected::teststation_results({"PPPRPPPRF", TEST_STATION}, "500"));
}

INSTANTIATE_TEST_SUITE_P(Files, TestStationUnusableFile,
                         ::testing::Values(UnusableFile{"directory",
                                                        [](const std::filesystem::path& file) {
                                                          std::filesystem::create_directory(file);
                                                        }},
                                           UnusableFile{"fifo",
                                                        [](const std::filesystem::path& file) {
                                                          // A FIFO without a writer would block a plain open
                                                          // for reading, so this case also shows that the
                                                          // program does not wait on it. ASSERT_EQ can be used
                                                          // here because the lambda returns nothing.
                                                          ASSERT_EQ(::mkfifo(file.c_str(), 0644),
                                                                    0);
                                                        }},
                                           UnusableFile{"unreadable",
                                                        [](const std::filesystem::path& file) {
                                                          std::ofstream(file) << "secret";
                                                          // Mode 0 is set after the text is written. It keeps
                                                          // the owner out as well, but not root, which is why
                                                          // the program runs as another user.
                                                          std::filesystem::permissions(
                                                              file, std::filesystem::perms::none);
                                                        }}),
                         [](const auto& test_case) { return test_case.param.name; });

struct BadSetting {
  const char* name;
  std::string setting;
  // The name that the refusal has to mention, so that the user knows which setting to correct.
  const char* variable;
};

// A refusal line is never much longer than the accepted form it gives, whatever the value.
constexpr std::size_t REFUSAL_MAX = 600;
// 102400 bytes: large enough to show a value echoed in full, yet below the 128 KiB that Linux
// commonly allows for one environment string, so the program still starts.
constexpr std::size_t HUNDRED_KB = std::size_t{100} * 1024;

class TestStationBadSetting : public ::testing::TestWithParam<BadSetting> {};

// Status 2 sets a refused setting apart from a finished run, whose status is 0 or 1. The empty
// output shows that the refusal comes before the first title.
TEST_P(TestStationBadSetting, StopsBeforeStartingWithOneLineAndStatusTwo) {
  const Finished run = run_teststation({GetParam().setting});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "");
  EXPECT_NE(run.errors.find(GetParam().variable), std::string::npos) << run.errors;
  // The first line end is also the last character, which means exactly one line. With no text at
  // all both sides would be npos; the check for the variable's name above catches that.
  EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << "one line: " << run.errors;
  EXPECT_LE(run.errors.size(), REFUSAL_MAX) << run.errors;
  // Counts bytes outside printable ASCII, apart from the line end. Taken as unsigned char, a byte
  // such as 0x9B compares as 155 and is counted along with the low control codes.
  EXPECT_EQ(std::count_if(run.errors.begin(), run.errors.end(),
                          [](unsigned char c) { return c != '\n' && (c < 0x20 || c >= 0x7F); }),
            0)
      << "no control byte reaches the terminal: " << run.errors;
}

// The paths with escape sequences would set the terminal's title or clear its screen if the
// refusal repeated them raw. Those with a blank at either end must be refused and not trimmed. The
// 100 KB values test that the line stays within REFUSAL_MAX, and counter-bit=12 lies outside the
// range in which bits 0 and 9 were accepted above.
INSTANTIATE_TEST_SUITE_P(
    Settings, TestStationBadSetting,
    ::testing::Values(
        BadSetting{"unknown_fault", "LANBOARD_FAULTS=melted", "LANBOARD_FAULTS"},
        BadSetting{"counter_bit_range", "LANBOARD_FAULTS=counter-bit=12", "LANBOARD_FAULTS"},
        BadSetting{"station_range", "LANBOARD_STATION=64", "LANBOARD_STATION"},
        BadSetting{"tick_rate", "LANBOARD_TICK_HZ=often", "LANBOARD_TICK_HZ"},
        BadSetting{"trace_in_no_folder", "LANBOARD_TRACE=no-such-folder/\x1b]0;x\x07trace.txt",
                   "LANBOARD_TRACE"},
        BadSetting{"trace_with_a_blank", "LANBOARD_TRACE=trace.txt ", "LANBOARD_TRACE"},
        BadSetting{"capture_in_no_folder", "LANBOARD_CAPTURE=no-such-folder/\x1b[2Jcapture.pcap",
                   "LANBOARD_CAPTURE"},
        BadSetting{"capture_with_a_blank", "LANBOARD_CAPTURE= capture.pcap", "LANBOARD_CAPTURE"},
        BadSetting{"results_in_no_folder", "LANBOARD_RESULTS=no-such-folder/\x1b[2Jresults.json",
                   "LANBOARD_RESULTS"},
        BadSetting{"results_a_folder", "LANBOARD_RESULTS=.", "LANBOARD_RESULTS"},
        BadSetting{"exit_status_unknown", "LANBOARD_EXIT_STATUS=always", "LANBOARD_EXIT_STATUS"},
        BadSetting{"fault_of_100_kb", "LANBOARD_FAULTS=" + std::string(HUNDRED_KB, 'x'),
                   "LANBOARD_FAULTS"},
        BadSetting{"record_limit_too_small", "LANBOARD_RECORD_LIMIT=1k", "LANBOARD_RECORD_LIMIT"},
        BadSetting{"record_limit_of_100_kb",
                   "LANBOARD_RECORD_LIMIT=" + std::string(HUNDRED_KB, '9'),
                   "LANBOARD_RECORD_LIMIT"},
        BadSetting{"trace_of_100_kb_with_a_blank",
                   "LANBOARD_TRACE=" + std::string(HUNDRED_KB, 'x') + " ", "LANBOARD_TRACE"}),
    [](const auto& test_case) { return test_case.param.name; });

// A station table or key file that cannot be used stops the program the same way, naming the
// variable, the file, and for a table the line.
struct BadFile {
  const char* name;
  const char* variable;
  std::optional<std::string> contents;  // none: no such file
  // Set after the file is written; not used when there is no file.
  std::filesystem::perms mode;
  const char* named;  // what the line names besides the variable and the file
};

class TestStationBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(TestStationBadFile, StopsBeforeStartingNamingTheFile) {
  const BadFile& bad = GetParam();
  const TempDirectory folder;
  const std::filesystem::path file = folder.path() / "settings-file";
  if (bad.contents) {
    folder.write("settings-file", *bad.contents);
    std::filesystem::permissions(file, bad.mode);
  }
  // A full path, because run_teststation starts the program in another folder.
  const Finished run = run_teststation({std::string(bad.variable) + "=" + file.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "");
  // The line has to give the variable, a colon and the file's full path together, so that a place
  // such as ":3: " can follow the path directly.
  EXPECT_NE(run.errors.find(std::string(bad.variable) + ": " + file.string()), std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find(bad.named), std::string::npos) << run.errors;
  EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << "one line: " << run.errors;
}

// Mode 0600. Cases about contents use it so that the refusal cannot come from the permissions.
constexpr auto PRIVATE = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
// Has the length a key needs, so key_others_may_read is refused for its mode, 0644, and for no
// other reason.
const std::string KEY(32, 'k');

INSTANTIATE_TEST_SUITE_P(
    Files, TestStationBadFile,
    ::testing::Values(
        BadFile{"table_bad_line", "LANBOARD_NETWORK", "0 127.0.0.1\n\n1 localhost\n", PRIVATE,
                ":3: "},
        BadFile{"table_station_twice", "LANBOARD_NETWORK", "1 127.0.0.1\n1 127.0.0.2\n", PRIVATE,
                ":2: station 1 is already on line 1"},
        BadFile{"table_without_this_station", "LANBOARD_NETWORK", "0 127.0.0.1\n2 127.0.0.1\n",
                PRIVATE, "station 1 has no entry"},
        BadFile{"table_address_not_of_this_host", "LANBOARD_NETWORK", "0 127.0.0.1\n1 192.0.2.1\n",
                PRIVATE, ":2: station 1 is at 192.0.2.1:"},
        BadFile{"table_missing", "LANBOARD_NETWORK", std::nullopt, PRIVATE, "cannot open"},
        BadFile{"table_others_may_write", "LANBOARD_NETWORK", "0-63 127.0.0.1\n",
                PRIVATE | std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                    std::filesystem::perms::others_read | std::filesystem::perms::others_write,
                "the station table cannot be trusted: group or others may write it (mode 0666)"},
        BadFile{"key_others_may_read", "LANBOARD_KEY_FILE", KEY,
                PRIVATE | std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                "0644"},
        BadFile{"key_too_short", "LANBOARD_KEY_FILE", std::string(31, 'k'), PRIVATE, "32"},
        BadFile{"key_all_zero", "LANBOARD_KEY_FILE", std::string(32, '\0'), PRIVATE,
                "the key file holds 32 zero bytes, not a key"},
        BadFile{"key_missing", "LANBOARD_KEY_FILE", std::nullopt, PRIVATE, "LANBOARD_KEY_FILE"}),
    [](const auto& test_case) { return test_case.param.name; });

// A trace or capture is never written over a file the run depends on, whatever name or link
// leads to it, nor to anything that is not a regular file: the program stops before it starts,
// at once, with one line naming the setting, and the file is left as it was.
struct RecorderPath {
  const char* name;
  const char* variable;
  // Makes what the setting names in the run's folder and returns its name there.
  std::function<std::string(const std::filesystem::path& folder)> make;
  const char* named;  // what the line says
};

class TestStationRecorderPath : public ::testing::TestWithParam<RecorderPath> {};

// 32 bytes from a random source.
std::string key_bytes() {
  // The string is built from a plain literal and would end at a zero byte, so bytes put here must
  // not include one.
  return "\x29\x07\xf6\x34\xbe\xe8\x45\x8c\xc1\x2e\x6b\x70\x1d\x4d\x57\xdd"
         "\xbe\x5f\x31\xf8\xc4\x88\x80\xa8\xd9\xcb\x48\x93\x7c\xe7\x3b\x33";
}

// Sets up a key, a table and a text that are all usable, so that the one thing left to refuse is
// the recorder's path, then compares the three files before and after the run.
TEST_P(TestStationRecorderPath, IsRefusedAtOnceAndLeavesTheFileAsItWas) {
  const RecorderPath& path = GetParam();
  const TempDirectory folder;
  folder.write("lab.key", key_bytes());
  // A key that others could read would be refused itself, and the run would stop before the path
  // was judged.
  std::filesystem::permissions(folder.path() / "lab.key", PRIVATE);
  folder.write("lab.net", "0-63 127.0.0.1\n");
  folder.write("lan.txt", "the text of this station\n");
  // Called after the three files are written, because some cases make links to them.
  const std::string named = path.make(folder.path());
  const auto contents = [&] {
    std::vector<std::string> all;
    for (const char* file : {"lab.key", "lab.net", "lan.txt"}) {
      all.push_back(file_bytes(folder.path() / file));
    }
    return all;
  };
  const std::vector<std::string> before = contents();
  // run_program is called directly, with this folder as the working directory, since the names
  // that `make` returns are relative to it.
  const testing_support::PortRange ports;
  std::vector<std::string> settings = {"LANBOARD_PORT_BASE=" + std::to_string(ports.base()),
                                       "LANBOARD_KEY_FILE=" + (folder.path() / "lab.key").string(),
                                       "LANBOARD_NETWORK=" + (folder.path() / "lab.net").string(),
                                       std::string(path.variable) + "=" + named};
  // Gives the capture cases a trace under the name "t", with which capture_on_the_trace collides;
  // the others name a different file and are refused for that one.
  if (std::string(path.variable) == "LANBOARD_CAPTURE") settings.push_back("LANBOARD_TRACE=t");
  // A program that opened the FIFO and waited for a reader would be stopped after 20 seconds and
  // fail on its status.
  const Finished run = run_program(TESTSTATION_BINARY, settings, folder.path(), seconds(20));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "");
  EXPECT_NE(run.errors.find(std::string(path.variable) + ": cannot write to '"), std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find(path.named), std::string::npos) << run.errors;
  EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << "one line: " << run.errors;
  // An open that truncated the file before the refusal would show here as empty contents.
  EXPECT_EQ(contents(), before);
}

std::string at(const char* name) { return name; }

INSTANTIATE_TEST_SUITE_P(
    Paths, TestStationRecorderPath,
    ::testing::Values(
        RecorderPath{"trace_on_the_key", "LANBOARD_TRACE",
                     [](const std::filesystem::path&) { return at("lab.key"); }, "the key file"},
        RecorderPath{"capture_on_a_hard_link_to_the_key", "LANBOARD_CAPTURE",
                     [](const std::filesystem::path& folder) {
                       // A hard link is a second name for the same file with no link to follow, so
                       // comparing resolved paths would not find it; the file's identity has to be
                       // compared.
                       std::filesystem::create_hard_link(folder / "lab.key", folder / "linked");
                       return at("linked");
                     },
                     "the key file"},
        RecorderPath{"trace_through_a_symbolic_link_to_the_table", "LANBOARD_TRACE",
                     [](const std::filesystem::path& folder) {
                       // Here the name differs and leads to the table when followed, which opening
                       // it for writing would do.
                       std::filesystem::create_symlink(folder / "lab.net", folder / "pointer");
                       return at("pointer");
                     },
                     "the station table"},
        RecorderPath{"capture_on_lan_txt_in_any_case", "LANBOARD_CAPTURE",
                     [](const std::filesystem::path&) { return at("lan.txt"); },
                     "the program's text file lan.txt"},
        RecorderPath{"capture_on_the_trace", "LANBOARD_CAPTURE",
                     [](const std::filesystem::path&) { return at("t"); }, "the trace's file"},
        RecorderPath{"trace_on_a_fifo_without_a_reader", "LANBOARD_TRACE",
                     [](const std::filesystem::path& folder) {
                       // Opening a FIFO for writing blocks until someone reads it. EXPECT_EQ is
                       // used, not ASSERT_EQ, because the lambda returns a value.
                       EXPECT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
                       return at("fifo");
                     },
                     "a FIFO is not a file for a record"},
        RecorderPath{"capture_on_a_device", "LANBOARD_CAPTURE",
                     [](const std::filesystem::path&) { return at("/dev/null"); },
                     "a device is not a file for a record"},
        RecorderPath{"trace_on_a_folder", "LANBOARD_TRACE",
                     [](const std::filesystem::path&) { return at("."); }, "Is a directory"}),
    [](const auto& test_case) { return test_case.param.name; });

// A trace ends with the board's counters: frames taken, dropped per reason, retransmissions and
// refusals. Test 8 echoes this station itself, so two frames at least are taken.
TEST(TestStationTrace, EndsWithTheBoardsCounters) {
  const TempDirectory folder;
  const std::filesystem::path trace = folder.path() / "trace";
  // The trace is named by its full path in this test's folder, as the working directory is gone
  // once the run returns.
  const Finished run = run_teststation({"LANBOARD_TICK_HZ=10000", "LANBOARD_FAULTS=send-error=0x86",
                                        "LANBOARD_TRACE=" + trace.string()});
  EXPECT_EQ(run.errors, "");
  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Checked before lines.back(), which must not be called on an empty vector.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines.back().ends_with("  end of trace")) << lines.back();
  // After the counters, only the machine's last ticks and interrupts.
  auto line = lines.rbegin() + 1;
  // Goes backwards from the line before the last until it meets the counters. Ticks and interrupts
  // may still be recorded while the program ends, and repeats of a line are folded into one with
  // "... x"; any other line in between is an error.
  while (line != lines.rend() && line->find("  counters: ") == std::string::npos) {
    EXPECT_TRUE(line->ends_with("tick") || line->find("  interrupt 0x") != std::string::npos ||
                line->find("  ... x ") != std::string::npos)
        << *line;
    ++line;
  }
  // The search may have run off the start of the trace, and the iterator is used right after this.
  ASSERT_NE(line, lines.rend()) << "no counters";
  const std::string& counters = *line;
  const std::size_t at = counters.find("  counters: frames taken ");
  ASSERT_NE(at, std::string::npos) << counters;
  // 25 is the length of the text searched for, so the number starts there; stoi stops at the comma
  // after it. Change the two together.
  EXPECT_GE(std::stoi(counters.substr(at + 25)), 2) << counters;
  // On a network of one station nothing may be dropped, so every reason must stand at 0. The
  // numbers of retransmissions and refusals are left open, and just their presence is checked.
  EXPECT_NE(counters.find(", dropped 0 (malformed 0, bad code 0, other version 0, misaddressed 0, "
                          "spoofed 0, replayed 0); retransmissions "),
            std::string::npos)
      << counters;
  EXPECT_NE(counters.find(", refusals "), std::string::npos) << counters;
}

}  // namespace
