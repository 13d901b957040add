// The machine as the real program binaries meet it: their screen on a terminal when message
// and file text holds control sequences and bytes of the upper half, the same run redirected,
// and a LAN.TXT that is no file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "support/named_case.h"
#include "support/port_range.h"
#include "support/process.h"
#include "support/utf8.h"
#include "terminal.h"

namespace {

using std::chrono::seconds;
using testing_support::PrintTo;
using testing_support::Process;
using testing_support::TempDirectory;

// The Good Station waits 200 ticks, 5 s, for the message; the Test Station 3000 ticks, 6 s,
// for the reply.
constexpr const char* GOOD_TICKS = "LANBOARD_TICK_HZ=40";
constexpr const char* TEST_TICKS = "LANBOARD_TICK_HZ=500";
constexpr auto RUN_LIMIT = seconds(60);
constexpr const char* WAITING = "Waiting for a message from another station";

// Each station's LAN.TXT, and how a terminal must show it: the escape sequences of a title,
// a screen clear, a colour and the programs' own reverse video, other control bytes and bytes
// of the upper half, all as code page 437 glyphs; the bell that ends the title still rings.
const std::string TEST_TEXT = "\x1b]0;pwned\a\x1b[2J\x1b[31mTest \x01\x7f\x80\xe1\xff\x1bp end";
const std::string TEST_SHOWN = "←]0;pwned\a←[2J←[31mTest ☺⌂Çß\u00a0←p end";
const std::string GOOD_TEXT = "\x1b[31mGood \x1b]2;x\a\x1bq\xb0\xdb\x0c reply";
const std::string GOOD_SHOWN = "←[31mGood ←]2;x\a←q░█♀ reply";

// The sequences the console itself sends a terminal: screen clear, reverse video on and off,
// attributes reset.
const std::vector<std::string> CONSOLE_SEQUENCES = {"\x1b[H", "\x1b[2J", "\x1b[7m", "\x1b[27m",
                                                    "\x1b[0m"};

// Where the screen holds an ESC that does not begin one of the console's own sequences.
std::string foreign_escapes(const std::string& screen) {
  std::string found;
  for (std::size_t at = screen.find('\x1b'); at != std::string::npos;
       at = screen.find('\x1b', at + 1)) {
    bool ours = false;
    for (const std::string& sequence : CONSOLE_SEQUENCES) {
      ours = ours || screen.compare(at, sequence.size(), sequence) == 0;
    }
    if (!ours) found += "at " + std::to_string(at) + ": " + screen.substr(at + 1, 8) + "\n";
  }
  return found;
}

class Programs : public ::testing::Test {
 protected:
  std::vector<std::string> environment(int station, const char* ticks) const {
    return {"LANBOARD_PORT_BASE=" + std::to_string(ports_.base()),
            "LANBOARD_STATION=" + std::to_string(station), ticks};
  }

  testing_support::PortRange ports_;
  TempDirectory good_folder_;
  TempDirectory test_folder_;
};

// A terminal as its TERM describes it: one that clears the screen and shows reverse video gets
// the console's sequences; any other (no TERM, dumb, one without reverse video, one the
// terminfo database does not know) the same glyphs and text without a sequence.
struct TerminalCase {
  const char* name;
  const char* term;  // TERM's value, or null for none
  bool sequences;
};

class ProgramsOnTerminal : public Programs, public ::testing::WithParamInterface<TerminalCase> {
 protected:
  std::vector<std::string> terminal_environment(int station, const char* ticks) const {
    std::vector<std::string> entries = environment(station, ticks);
    if (GetParam().term != nullptr) entries.push_back(std::string("TERM=") + GetParam().term);
    return entries;
  }
};

TEST_P(ProgramsOnTerminal, MessageAndFileTextShowAsGlyphsAndOnlyTheProgramsSequencesAct) {
  good_folder_.write("LAN.TXT", GOOD_TEXT);
  test_folder_.write("LAN.TXT", TEST_TEXT);
  machine_test::TerminalProcess good(GOODSTATION_BINARY, terminal_environment(0, GOOD_TICKS),
                                     good_folder_.path());
  ASSERT_TRUE(good.wait_for_screen(WAITING, RUN_LIMIT)) << good.screen();
  machine_test::TerminalProcess test(TESTSTATION_BINARY, terminal_environment(1, TEST_TICKS),
                                     test_folder_.path());
  ASSERT_EQ(test.wait(RUN_LIMIT), 0);
  ASSERT_EQ(good.wait(RUN_LIMIT), 0);

  // The Good Station shows the message it received and its own file's text; the Test Station
  // the reply.
  EXPECT_NE(good.screen().find(TEST_SHOWN), std::string::npos) << good.screen();
  EXPECT_NE(good.screen().find(" message is :" + GOOD_SHOWN), std::string::npos);
  EXPECT_NE(good.screen().find("Data transmitted OK"), std::string::npos);
  EXPECT_NE(test.screen().find(GOOD_SHOWN), std::string::npos) << test.screen();
  EXPECT_NE(test.screen().find("BOARD IS OK"), std::string::npos);
  for (const machine_test::TerminalProcess* station : {&good, &test}) {
    const std::string& screen = station->screen();
    if (GetParam().sequences) {
      EXPECT_EQ(screen.rfind("\x1b[H\x1b[2J", 0), 0U) << "the program's own screen clear";
      EXPECT_NE(screen.find("\x1b[7mPASSED"), std::string::npos) << "its reverse video";
      EXPECT_EQ(foreign_escapes(screen), "");
    } else {
      EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
      EXPECT_NE(screen.find("PASSED"), std::string::npos) << screen;
    }
    EXPECT_TRUE(testing_support::utf8_code_points(screen).has_value()) << "not UTF-8";
  }
}

INSTANTIATE_TEST_SUITE_P(Terminals, ProgramsOnTerminal,
                         ::testing::Values(TerminalCase{"xterm", "xterm", true},
                                           TerminalCase{"linux_console", "linux", true},
                                           TerminalCase{"dumb", "dumb", false},
                                           TerminalCase{"no_term", nullptr, false},
                                           TerminalCase{"empty_term", "", false},
                                           TerminalCase{"without_reverse_video", "vt52", false},
                                           TerminalCase{"unknown", "no-such-terminal", false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Test 9's sends refused three times before the Good Station takes the fourth: a terminal that
// shows titles gets the wait's progress there, between the screen's lines, and its own title
// back when the sends end; any other terminal, and a redirected output, nothing of it.
constexpr const char* THREE_REFUSALS = "LANBOARD_FAULTS=refuse-sends=3";
constexpr const char* SAVE_TITLE = "\x1b[22;0t";
constexpr const char* RESTORE_TITLE = "\x1b[23;0t";

std::string title(int send) {
  return "\x1b]0;teststation: test 9, send " + std::to_string(send) + " of 1000\a";
}

struct WaitCase {
  const char* name;
  const char* term;
  bool titles;
};

class WaitOnTerminal : public Programs, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitOnTerminal, ShowsTheSendsInTheTitleAndLeavesTheScreenAsItWas) {
  good_folder_.write("LAN.TXT", "Good Station answering.");
  test_folder_.write("LAN.TXT", "Test Station calling.");
  const std::string term = std::string("TERM=") + GetParam().term;
  std::vector<std::string> good_environment = environment(0, GOOD_TICKS);
  good_environment.push_back(term);
  std::vector<std::string> test_environment = environment(1, TEST_TICKS);
  test_environment.insert(test_environment.end(), {term, THREE_REFUSALS});
  machine_test::TerminalProcess good(GOODSTATION_BINARY, good_environment, good_folder_.path());
  ASSERT_TRUE(good.wait_for_screen(WAITING, RUN_LIMIT)) << good.screen();
  machine_test::TerminalProcess test(TESTSTATION_BINARY, test_environment, test_folder_.path());
  ASSERT_EQ(test.wait(RUN_LIMIT), 0);
  ASSERT_EQ(good.wait(RUN_LIMIT), 0);
  std::string screen = test.screen();
  ASSERT_NE(screen.find("BOARD IS OK"), std::string::npos) << screen;

  if (GetParam().titles) {
    // Saved once, sends 2 to 4 in order, put back once; and nothing of it in the Good Station.
    std::vector<std::string> expected{SAVE_TITLE, title(2), title(3), title(4), RESTORE_TITLE};
    std::size_t at = 0;
    for (const std::string& sequence : expected) {
      const std::size_t found = screen.find(sequence, at);
      ASSERT_NE(found, std::string::npos) << "no " << sequence.substr(1) << " in order";
      screen.erase(found, sequence.size());
      at = found;
    }
    EXPECT_EQ(screen.find(title(5)), std::string::npos);
    EXPECT_EQ(foreign_escapes(screen), "") << "beside the title";
    EXPECT_NE(screen.find("\x1b[7mPASSED"), std::string::npos);
  } else {
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  }
  EXPECT_EQ(good.screen().find("\x1b]"), std::string::npos);
  EXPECT_EQ(good.screen().find(SAVE_TITLE), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Terminals, WaitOnTerminal,
                         ::testing::Values(WaitCase{"xterm", "xterm", true},
                                           WaitCase{"dumb", "dumb", false},
                                           WaitCase{"without_reverse_video", "vt52", false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A wait stopped from outside (Ctrl-C) puts the terminal's own title back, and its attributes.
TEST_F(Programs, AWaitStoppedByASignalPutsTheTitleBack) {
  test_folder_.write("LAN.TXT", "Test Station calling.");
  std::vector<std::string> test_environment = environment(1, TEST_TICKS);
  test_environment.emplace_back("TERM=xterm");
  machine_test::TerminalProcess test(TESTSTATION_BINARY, test_environment, test_folder_.path());
  ASSERT_TRUE(test.wait_for_screen(title(3), RUN_LIMIT)) << test.screen();
  test.send_signal(SIGINT);
  static_cast<void>(test.wait(RUN_LIMIT));
  const std::string& screen = test.screen();
  const std::size_t last_title = screen.rfind("\x1b]0;");
  ASSERT_NE(last_title, std::string::npos);
  EXPECT_NE(screen.find(std::string(RESTORE_TITLE) + "\x1b[0m", last_title), std::string::npos)
      << screen.substr(last_title);
}

TEST_F(Programs, RedirectedAWaitShowsNoTitle) {
  good_folder_.write("LAN.TXT", "Good Station answering.");
  test_folder_.write("LAN.TXT", "Test Station calling.");
  std::vector<std::string> test_environment = environment(1, TEST_TICKS);
  test_environment.emplace_back(THREE_REFUSALS);
  Process good(GOODSTATION_BINARY, {}, environment(0, GOOD_TICKS), good_folder_.path());
  ASSERT_TRUE(good.wait_for_output(WAITING, RUN_LIMIT)) << good.output();
  Process test(TESTSTATION_BINARY, {}, test_environment, test_folder_.path());
  ASSERT_EQ(test.wait(RUN_LIMIT), 0);
  ASSERT_EQ(good.wait(RUN_LIMIT), 0);
  EXPECT_NE(test.output().find("BOARD IS OK"), std::string::npos) << test.output();
  EXPECT_EQ(test.output().find("\x1b]"), std::string::npos);
  EXPECT_EQ(test.output().find(SAVE_TITLE), std::string::npos);
}

TEST_F(Programs, RedirectedTheyWriteEveryByteOfTheTextsAsTheyStand) {
  good_folder_.write("LAN.TXT", GOOD_TEXT);
  test_folder_.write("LAN.TXT", TEST_TEXT);
  Process good(GOODSTATION_BINARY, {}, environment(0, GOOD_TICKS), good_folder_.path());
  ASSERT_TRUE(good.wait_for_output(WAITING, RUN_LIMIT)) << good.output();
  Process test(TESTSTATION_BINARY, {}, environment(1, TEST_TICKS), test_folder_.path());
  ASSERT_EQ(test.wait(RUN_LIMIT), 0);
  ASSERT_EQ(good.wait(RUN_LIMIT), 0);

  EXPECT_NE(good.output().find(TEST_TEXT), std::string::npos);
  EXPECT_NE(good.output().find(" message is :" + GOOD_TEXT), std::string::npos);
  EXPECT_NE(test.output().find(GOOD_TEXT), std::string::npos);
  EXPECT_EQ(test.output().rfind("\x1b"
                                "E",
                                0),
            0U);
  EXPECT_NE(test.output().find("\x1bpPASSED"), std::string::npos);
  for (const std::string& output : {good.output(), test.output()}) {
    EXPECT_EQ(output.find("←"), std::string::npos);
    EXPECT_EQ(output.find("\x1b[7m"), std::string::npos);
    EXPECT_EQ(output.find("\x1b[H"), std::string::npos);
  }
}

// A LAN.TXT that is a FIFO with nobody writing to it: each program takes its "not found"
// path instead of waiting for ever to open it.
TEST_F(Programs, TestStationTakesAFifoForAMissingFile) {
  ASSERT_EQ(::mkfifo((test_folder_.path() / "LAN.TXT").c_str(), 0600), 0);
  Process test(TESTSTATION_BINARY, {}, environment(1, TEST_TICKS), test_folder_.path());
  ASSERT_EQ(test.wait(RUN_LIMIT), 0) << test.output();
  EXPECT_TRUE(test.output().ends_with("** Error LAN.TXT Test file not found on looged on disk\n"))
      << test.output();
}

TEST_F(Programs, GoodStationTakesAFifoForAMissingFile) {
  ASSERT_EQ(::mkfifo((good_folder_.path() / "LAN.TXT").c_str(), 0600), 0);
  test_folder_.write("LAN.TXT", "Test Station calling.");
  Process good(GOODSTATION_BINARY, {}, environment(0, GOOD_TICKS), good_folder_.path());
  ASSERT_TRUE(good.wait_for_output(WAITING, RUN_LIMIT)) << good.output();
  Process test(TESTSTATION_BINARY, {}, environment(1, TEST_TICKS), test_folder_.path());
  ASSERT_EQ(good.wait(RUN_LIMIT), 0) << good.output();
  EXPECT_TRUE(good.output().ends_with("End of message\nTest file not found \n")) << good.output();
  // Without a reply the Test Station's wait times out.
  ASSERT_EQ(test.wait(RUN_LIMIT), 0);
  EXPECT_NE(test.output().find("Failed during receive transporter return code FD"),
            std::string::npos);
}

}  // namespace
