// The command line of the three binaries: --help and --version answered and an unknown argument
// refused, all before the machine starts (a bad setting beside them is never read).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/named_case.h"
#include "support/process.h"

namespace {

using testing_support::PrintTo;
using testing_support::Process;
using testing_support::TempDirectory;

constexpr auto PATIENCE = std::chrono::seconds(30);
// Were it read, it would stop the program with status 2 and a line naming it.
constexpr const char* BAD_SETTING = "LANBOARD_TICK_HZ=never";

// Each name must appear in the help of teststation and goodstation, and its entry must read the
// same in both. A new setting is checked only once it is added here.
const std::vector<std::string> PROGRAM_SETTINGS = {
    "LANBOARD_STATION",      "LANBOARD_TICK_HZ",  "LANBOARD_PORT_BASE",  "LANBOARD_FAULTS",
    "LANBOARD_NETWORK",      "LANBOARD_KEY_FILE", "LANBOARD_TRACE",      "LANBOARD_CAPTURE",
    "LANBOARD_RECORD_LIMIT", "LANBOARD_RESULTS",  "LANBOARD_EXIT_STATUS"};
// Matched as literal text, placeholders included: "loss=P" is what the help prints, not a pattern.
const std::vector<std::string> FAULTS = {
    "no-board",           "counter-bit=B",  "memory-stuck=ADDR:BIT:V",
    "no-interrupt",       "no-wire-mod",    "transporter-dead",
    "transporter-mute",   "refuse-sends=N", "send-error=CODE",
    "receive-error=CODE", "loss=P",         "duplicate=P"};
// The eight of the eleven settings above that station's help has to show; it leaves out the tick
// rate, the results and the exit status.
const std::vector<std::string> STATION_SETTINGS = {
    "LANBOARD_STATION",  "LANBOARD_PORT_BASE", "LANBOARD_FAULTS",  "LANBOARD_NETWORK",
    "LANBOARD_KEY_FILE", "LANBOARD_TRACE",     "LANBOARD_CAPTURE", "LANBOARD_RECORD_LIMIT"};
const std::vector<std::string> MORE = {"/usr/share/doc/lanboard/README.md.gz", "teststation(1)",
                                       "goodstation(1)", "station(1)", "lanboard(7)"};

// The two streams are kept apart so that a test can require one of them to be empty.
struct Answer {
  int status;
  std::string output;
  std::string errors;
};

// Runs a binary to its end with the bad setting in place, so each test using it also shows that
// the arguments are dealt with before the settings are read. The directory is declared before the
// process and so is removed after it.
Answer answer(const char* binary, const std::vector<std::string>& arguments) {
  const TempDirectory directory;
  Process process(binary, arguments, {BAD_SETTING}, directory.path());
  // The output is collected only after the wait, when the program has had its time to write all of
  // it.
  const int status = process.wait(PATIENCE);
  return {status, process.output(), process.errors()};
}

// The name becomes the suffix of the test's name, so it must be unique within the suite and hold
// only letters, digits and underscores.
struct HelpCase {
  const char* name;
  const char* binary;
  const char* option;
  std::vector<std::string> shown;
  // Texts that must be absent, for what another binary offers and this one does not.
  std::vector<std::string> not_shown;
};

class Help : public ::testing::TestWithParam<HelpCase> {};

TEST_P(Help, ShowsTheUsageEverySettingAndFaultTheStatusesAndWhereToReadMore) {
  const HelpCase& help = GetParam();
  const Answer shown = answer(help.binary, {help.option});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.errors, "");
  const std::string name = std::filesystem::path(help.binary).filename().string();
  // Searching backwards from position 0 can match only at the very start. The space after the name
  // makes it match whole: "Usage: test " would not pass for teststation.
  EXPECT_EQ(shown.output.rfind("Usage: " + name + " ", 0), 0U) << shown.output;
  for (const std::string& text : help.shown) {
    EXPECT_NE(shown.output.find(text), std::string::npos) << text;
  }
  for (const std::string& text : help.not_shown) {
    EXPECT_EQ(shown.output.find(text), std::string::npos) << text;
  }
  // Takes the output line by line. The length leaves out the newline, so a line of 79 characters
  // passes and one of 80 fails, which keeps the help within an 80-column terminal.
  for (std::size_t start = 0; start < shown.output.size();) {
    const std::size_t end = shown.output.find('\n', start);
    EXPECT_LE(end - start, 79U) << shown.output.substr(start, end - start);
    start = end + 1;
  }
}

// The first list is taken by value, so the copy grows and the shared lists stay as they are.
std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Must stay below the lists it joins, because objects in one source file are initialised in order
// of definition. The statuses are searched with their newline and spaces, so "\n  2  " finds a
// line of the status table and not some other 2 in the text.
const std::vector<std::string> PROGRAM_HELP =
    joined(joined(joined(PROGRAM_SETTINGS, FAULTS), MORE),
           {"Exit status:", "\n  0  ", "\n  1  ", "\n  2  ", "\n  3  ", "--version"});

// The short option has to satisfy the same list as the long one. For station, status 1 and the
// fault "no-board" must be missing, as must two settings that belong to the other programs.
INSTANTIATE_TEST_SUITE_P(
    Binaries, Help,
    ::testing::Values(HelpCase{"teststation", TESTSTATION_BINARY, "--help", PROGRAM_HELP, {}},
                      HelpCase{"teststation_short", TESTSTATION_BINARY, "-h", PROGRAM_HELP, {}},
                      HelpCase{"goodstation", GOODSTATION_BINARY, "--help", PROGRAM_HELP, {}},
                      HelpCase{"station",
                               STATION_BINARY,
                               "--help",
                               joined(joined(STATION_SETTINGS, {"loss=P", "duplicate=P", "[NUMBER]",
                                                                "\n  0  ", "\n  2  ", "\n  3  "}),
                                      MORE),
                               {"LANBOARD_TICK_HZ", "LANBOARD_RESULTS", "no-board", "\n  1  "}}),
    [](const auto& test_case) { return test_case.param.name; });

// The settings and faults are described once: every binary shows a setting the same way.
TEST(Help, DescribesEachSettingAlikeInEveryBinary) {
  const std::string test = answer(TESTSTATION_BINARY, {"--help"}).output;
  const std::string good = answer(GOODSTATION_BINARY, {"--help"}).output;
  const std::string station = answer(STATION_BINARY, {"--help"}).output;
  // Cuts one entry out of a help text: from the line that begins with the name up to the next line
  // indented by two spaces or more. The search for the end starts one past the entry's own
  // newline, or it would find that again. For the last entry nothing follows and substr runs to
  // the end of the text; an unknown name gives an empty string.
  const auto entry = [](const std::string& help, const std::string& name) {
    const std::size_t start = help.find("\n  " + name + " ");
    return start == std::string::npos ? std::string()
                                      : help.substr(start, help.find("\n  ", start + 1) - start);
  };
  for (const std::string& name : PROGRAM_SETTINGS) {
    if (name == "LANBOARD_STATION") continue;  // its default is each binary's own
    EXPECT_EQ(entry(test, name), entry(good, name)) << name;
    // Two missing entries would be equal as well, so the comparison above proves nothing unless
    // the entry is there.
    EXPECT_NE(entry(test, name), "") << name;
  }
  // Station's help is shorter, so two settings and one fault that it shares stand for the rest.
  for (const std::string name : {"LANBOARD_KEY_FILE", "LANBOARD_NETWORK", "loss=P"}) {
    EXPECT_EQ(entry(test, name), entry(station, name)) << name;
  }
  // The defaults differ, 1 for teststation and 0 for goodstation, which is why this setting is
  // left out of the loop and checked here.
  EXPECT_NE(test.find("station number, 0-63 (default 1)"), std::string::npos);
  EXPECT_NE(good.find("station number, 0-63 (default 0)"), std::string::npos);
}

struct VersionCase {
  const char* name;
  const char* binary;
  std::string shown;
};

class Version : public ::testing::TestWithParam<VersionCase> {};

// The whole output is compared, so an extra line or a changed space in a title fails too.
TEST_P(Version, ShowsThePackageVersionAndTheProgramsTitle) {
  const Answer shown = answer(GetParam().binary, {"--version"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.errors, "");
  EXPECT_EQ(shown.output, GetParam().shown);
}

// LANBOARD_VERSION has to be a string literal, since it is joined to its neighbours at compile
// time. Station shows no title, only the version line.
INSTANTIATE_TEST_SUITE_P(
    Binaries, Version,
    ::testing::Values(
        VersionCase{"teststation", TESTSTATION_BINARY,
                    "teststation (lanboard) " LANBOARD_VERSION
                    "\nKavrion Transporter Test Program     Test Station      v2.2\n"},
        VersionCase{"goodstation", GOODSTATION_BINARY,
                    "goodstation (lanboard) " LANBOARD_VERSION
                    "\nKavrion Transporter Test Program - Good Station  v2.1\n"},
        VersionCase{"station", STATION_BINARY, "station (lanboard) " LANBOARD_VERSION "\n"}),
    [](const auto& test_case) { return test_case.param.name; });

// The line is the complete text expected on standard error, with its newline.
struct RefusedCase {
  const char* name;
  const char* binary;
  std::vector<std::string> arguments;
  std::string line;
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// Standard output must stay empty, so a caller that reads it never mistakes a refusal for an
// answer.
TEST_P(Refused, IsOneLineOnStandardErrorAndStatusTwo) {
  const Answer refused = answer(GetParam().binary, GetParam().arguments);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.output, "");
  EXPECT_EQ(refused.errors, GetParam().line);
}

// The cases fix the order of the checks. "--help" followed by "-v" is refused, so all arguments
// are looked at before help is given. With "--stop-at 0" the complaint is about the step, although
// x.rec does not exist in the new directory, so the file is not looked for first. Control bytes
// come back as visible text, 0x1B as the four characters \x1B, and so cannot act on the terminal
// that shows the message. For station, "-5" counts as an unknown argument and not as a number.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Refused,
    ::testing::Values(
        RefusedCase{"teststation_option",
                    TESTSTATION_BINARY,
                    {"--bogus"},
                    "teststation: expected --replay FILE, --stop-at STEP, --help, --version or no "
                    "argument, got '--bogus'\n"},
        RefusedCase{"teststation_argument",
                    TESTSTATION_BINARY,
                    {"1"},
                    "teststation: expected --replay FILE, --stop-at STEP, --help, --version or no "
                    "argument, got '1'\n"},
        RefusedCase{"teststation_beside_help",
                    TESTSTATION_BINARY,
                    {"--help", "-v"},
                    "teststation: expected --replay FILE, --stop-at STEP, --help, --version or no "
                    "argument, got '-v'\n"},
        RefusedCase{"goodstation_empty",
                    GOODSTATION_BINARY,
                    {""},
                    "goodstation: expected --replay FILE, --stop-at STEP, --help, --version or no "
                    "argument, got ''\n"},
        RefusedCase{"goodstation_control_bytes",
                    GOODSTATION_BINARY,
                    {"\x1b]0;x\a"},
                    "goodstation: expected --replay FILE, --stop-at STEP, --help, --version or no "
                    "argument, got "
                    "'\\x1B]0;x\\x07'\n"},
        RefusedCase{"stop_at_without_replay",
                    TESTSTATION_BINARY,
                    {"--stop-at", "10"},
                    "teststation: expected --stop-at with --replay FILE, got '--stop-at'\n"},
        RefusedCase{"replay_without_file",
                    GOODSTATION_BINARY,
                    {"--replay"},
                    "goodstation: expected a value after --replay, got ''\n"},
        RefusedCase{"stop_at_zero",
                    TESTSTATION_BINARY,
                    {"--replay", "x.rec", "--stop-at", "0"},
                    "teststation: expected a step from 1 after --stop-at, got '0'\n"},
        RefusedCase{"station_replay",
                    STATION_BINARY,
                    {"--replay", "x.rec"},
                    "station: expected a station number, --help or --version, got '--replay'\n"},
        RefusedCase{"station_option",
                    STATION_BINARY,
                    {"5", "--bogus"},
                    "station: expected a station number, --help or --version, got '--bogus'\n"},
        RefusedCase{"station_negative",
                    STATION_BINARY,
                    {"-5"},
                    "station: expected a station number, --help or --version, got '-5'\n"}),
    [](const auto& test_case) { return test_case.param.name; });

}  // namespace
