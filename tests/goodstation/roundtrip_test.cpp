// The two programs together on the emulated network: the message round trip, its failures,
// and the stations that test 8 finds; the failures and a round trip also with their results
// asked for, which leaves the screens as they are.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emuboard/device/result_codes.h"
#include "run/results.h"
#include "support/expected.h"
#include "support/named_case.h"
#include "support/port_range.h"
#include "support/process.h"
#include "support/results_schemas.h"

namespace {

using testing_support::PrintTo;

using std::chrono::seconds;
using testing_support::Process;
using testing_support::TempDirectory;

// Good Station ticks: its 200-tick wait lasts 5 s, long enough for a Test Station to start
// and reach test 9 on a loaded machine. Test Station ticks: a 0.3 s pause between refused sends
// and a 6 s wait for the reply.
constexpr const char* GOOD_TICKS = "LANBOARD_TICK_HZ=40";
// At 500 ticks a second the 0.3 s pause is 150 ticks and the 6 s wait is 3000. The tests also pass
// "500" to teststation_results and "40" to goodstation_results, so a rate changed here has to be
// changed there too.
constexpr const char* TEST_TICKS = "LANBOARD_TICK_HZ=500";
// Bounds each single wait, not a whole test. It sits far above the 5 s and 6 s waits of the
// programs, so a run that ends by its own timeout is never cut short by this limit on an ordinary
// machine.
constexpr auto RUN_LIMIT = seconds(60);

// The file holds \r\n and the other side shows \n, so each text is kept as a pair, and the two
// strings of a pair must be changed together.
const std::string TEST_TEXT = "Test Station calling.\r\nSecond line.\r\n";
const std::string TEST_TEXT_SENT = "Test Station calling.\nSecond line.\n";
const std::string GOOD_TEXT = "Good Station answering.\r\n";
const std::string GOOD_TEXT_SENT = "Good Station answering.\n";

// googletest builds a new fixture object for each test, so the ports, folders and flags start
// fresh every time. Within one test, repeated starts share them, which lets two programs meet on
// the same port range and lets a loop reuse the folders.
class Network : public ::testing::Test {
 protected:
  // A program in a folder of its own, with LAN.TXT holding `text` unless there is none.
  std::unique_ptr<Process> start(const char* binary, const TempDirectory& folder, int station,
                                 const char* ticks, const std::optional<std::string>& text,
                                 const std::string& faults = "") {
    // A loop starts programs again in the same folder, so the LAN.TXT of an earlier start has to
    // go first; otherwise nullopt would still find the old file. The overload with an error code
    // does not throw when the removal fails.
    std::error_code ignored;
    std::filesystem::remove(folder.path() / "LAN.TXT", ignored);
    if (text) folder.write("LAN.TXT", *text);
    // Both programs of a test must get the same port base, as that is what puts them on one
    // emulated network; the station number tells them apart.
    std::vector<std::string> environment = {"LANBOARD_PORT_BASE=" + std::to_string(ports_.base()),
                                            "LANBOARD_STATION=" + std::to_string(station), ticks};
    // With no faults the variable is left out rather than set to an empty text.
    if (!faults.empty()) environment.push_back("LANBOARD_FAULTS=" + faults);
    // The two variables go together. Without them a failed run still exits with 0, and with them
    // it exits with 1, which is what the tests that call ask_for_results check.
    if (results_) {
      environment.push_back("LANBOARD_RESULTS=" + results_file(binary).string());
      environment.push_back("LANBOARD_EXIT_STATUS=outcome");
    }
    if (!unprivileged_) {
      return std::make_unique<Process>(binary, std::vector<std::string>{}, environment,
                                       folder.path());
    }
    // The optional is used without a check, because unprivileged_ is set only after
    // run_unprivileged has obtained a value from the same function. Setting the flag in another
    // way would break that.
    const std::optional<testing_support::Invocation> run_as = testing_support::unprivileged(binary);
    // Both programs get the same configuration folder, which run_unprivileged has already opened
    // to the other user.
    environment.push_back("XDG_CONFIG_HOME=" + unprivileged_config_.path().string());
    return std::make_unique<Process>(run_as->program, run_as->arguments, environment,
                                     folder.path());
  }
  // From now on the programs run as a user for whom a file without read permission is
  // unreadable; false when that cannot be done here.
  bool run_unprivileged() {
    // Returns before anything is changed, so after false the fixture still starts programs the
    // ordinary way. Call it before the first start, as start reads the flag at that moment.
    if (!testing_support::unprivileged(GOODSTATION_BINARY)) return false;
    // The folders that programs read LAN.TXT from are opened with false; the configuration folder
    // and the results folder, where the programs write their records, are opened with true.
    for (const TempDirectory* folder : {&good_folder_, &test_folder_}) {
      testing_support::open_to_unprivileged(folder->path(), false);
    }
    testing_support::open_to_unprivileged(unprivileged_config_.path(), true);
    testing_support::open_to_unprivileged(results_folder_.path(), true);
    unprivileged_ = true;
    return true;
  }
  // From now on the programs are asked for their results, and for an exit status that tells
  // the outcome.
  void ask_for_results() { results_ = true; }
  // The name comes from the binary's file name, so the two programs write separate files in one
  // folder. The path does not change from run to run: a record left by an earlier run in the same
  // test is found again under it.
  std::filesystem::path results_file(const char* binary) const {
    return results_folder_.path() /
           (std::filesystem::path(binary).filename().string() + results_extension_);
  }
  // The results a program wrote, its time taken left out.
  std::string results_of(const char* binary) const {
    return expected::without_times(testing_support::file_bytes(results_file(binary)));
  }
  // Returns once the waiting prompt is on the screen, so a Test Station started next finds station
  // 0 in its sweep. It suits only runs that get as far as the prompt; a run that should stop
  // earlier has to use start directly.
  std::unique_ptr<Process> start_good(const std::optional<std::string>& text,
                                      const std::string& faults = "", int station = 0) {
    auto good = start(GOODSTATION_BINARY, good_folder_, station, GOOD_TICKS, text, faults);
    // EXPECT and not ASSERT, because googletest's fatal assertions return without a value and so
    // cannot stand in a function that returns one. After a failure the process is still handed
    // back, and the test goes on to its own checks.
    EXPECT_TRUE(good->wait_for_output("Waiting for a message from another station\n\n", RUN_LIMIT))
        << good->output();
    return good;
  }
  // The Good Station with its LAN.TXT there but without read permission.
  std::unique_ptr<Process> start_unreadable_good() {
    good_folder_.write("LAN.TXT", GOOD_TEXT);
    std::filesystem::permissions(good_folder_.path() / "LAN.TXT", std::filesystem::perms::none);
    auto good = start(GOODSTATION_BINARY, good_folder_, 0, GOOD_TICKS, std::nullopt);
    EXPECT_TRUE(good->wait_for_output("Waiting for a message from another station\n\n", RUN_LIMIT))
        << good->output() << good->errors();
    return good;
  }
  // Unlike start_good this does not wait for output, so the caller can watch the run at whatever
  // point it needs. Station 1 is the default that both_present and TEST_STATION rely on.
  std::unique_ptr<Process> start_test(const std::optional<std::string>& text,
                                      const std::string& faults = "", int station = 1) {
    return start(TESTSTATION_BINARY, test_folder_, station, TEST_TICKS, text, faults);
  }
  // A bare station that is there to be found by the sweep. The first full line of its output is
  // taken as the sign that it is up, so it is on the network before the Test Station starts.
  std::unique_ptr<Process> start_station_tool(int station) {
    auto tool = std::make_unique<Process>(
        STATION_BINARY, std::vector<std::string>{std::to_string(station)},
        std::vector<std::string>{"LANBOARD_PORT_BASE=" + std::to_string(ports_.base())},
        tool_folder_.path());
    EXPECT_TRUE(tool->wait_for_output("\n", RUN_LIMIT)) << tool->errors();
    return tool;
  }

  static std::string test_through_7(int station = 1) {
    return expected::teststation_through(7, emuboard::TRANSPORTER_VERSION,
                                         static_cast<std::uint8_t>(station));
  }
  static std::string both_present() { return expected::present(0) + expected::present(1); }

  // The processes are locals of the test bodies, so they are destroyed before the port range and
  // the folders here, which go with the fixture.
  testing_support::PortRange ports_;
  TempDirectory good_folder_;
  TempDirectory test_folder_;
  TempDirectory tool_folder_;
  bool unprivileged_ = false;
  TempDirectory unprivileged_config_;
  bool results_ = false;
  std::string results_extension_ = ".json";  // ".xml" for JUnit
  TempDirectory results_folder_;
};

// The screens of the two programs' results, for a run that reached test 10 (the Test Station)
// or the answer (the Good Station) and for each failure before.
const std::string TEST_REACHED_9 = "PPPRPPPR";
// One letter for each test in order, with the last two added to the eight of TEST_REACHED_9. A run
// that fails in test 9 gives "PPPRPPPR" + "F", nine letters, as test 10 is never reached; one that
// fails in test 10 gives ten letters ending in F.
const std::string TEST_ALL_PASSED = "PPPRPPPRPP";
// Three steps: the board's initialisation, the receive and the answer. A run stops at its first
// failure, so a dead board gives "F", a receive that times out "PF" and an answer that is not sent
// "PPF".
const std::string GOOD_ALL_PASSED = "PPP";
constexpr int TEST_STATION = 1;
constexpr int GOOD_STATION = 0;
// The stations that test 8 finds with a Good Station on the network.
const std::vector<int> BOTH = {GOOD_STATION, TEST_STATION};

// The trips share one fixture, so each one takes the ports and folders that the trip before has
// just given up. ASSERT ends the test at the first bad trip, and the trace names its number.
TEST_F(Network, RoundTripCompletesTwentyTimesInARow) {
  for (int trip = 1; trip <= 20; ++trip) {
    SCOPED_TRACE("round trip " + std::to_string(trip));
    auto good = start_good(GOOD_TEXT);
    auto test = start_test(TEST_TEXT);
    ASSERT_EQ(test->wait(RUN_LIMIT), 0);
    ASSERT_EQ(good->wait(RUN_LIMIT), 0);
    // Screens are compared as whole strings, so an extra, missing or reordered line fails the test
    // as surely as a wrong one.
    ASSERT_EQ(test->output(),
              test_through_7() + expected::teststation_network(both_present(), GOOD_TEXT_SENT));
    ASSERT_EQ(good->output(), expected::goodstation_waiting(0) +
                                  expected::goodstation_received(1, TEST_TEXT_SENT) +
                                  " message is :" + expected::shown_text(GOOD_TEXT_SENT) + "\n" +
                                  "Data transmitted OK\n");
    ASSERT_EQ(test->errors() + good->errors(), "");
  }
}

// Each side has two strings: the bytes put in its LAN.TXT and the text that the other side must
// show. They differ where reading the file changes or cuts the content.
struct TextPair {
  const char* name;
  std::string test_file;
  std::string test_sent;  // what the file's text reading delivers
  std::string good_file;
  std::string good_sent;
};

class NetworkTexts : public Network, public ::testing::WithParamInterface<TextPair> {};

// The texts cross over: the Test Station's screen must show good_sent and the Good Station's must
// show test_sent. The Good Station also shows its own reply, so good_sent is expected on both
// screens.
TEST_P(NetworkTexts, EachSideShowsWhatTheOtherReadFromItsFile) {
  const TextPair& texts = GetParam();
  auto good = start_good(texts.good_file);
  auto test = start_test(texts.test_file);
  ASSERT_EQ(test->wait(RUN_LIMIT), 0);
  ASSERT_EQ(good->wait(RUN_LIMIT), 0);
  EXPECT_EQ(test->output(),
            test_through_7() + expected::teststation_network(both_present(), texts.good_sent));
  EXPECT_EQ(good->output(), expected::goodstation_waiting(0) +
                                expected::goodstation_received(1, texts.test_sent) +
                                " message is :" + expected::shown_text(texts.good_sent) + "\n" +
                                "Data transmitted OK\n");
}

// A lone \r stays as it is, while \x1a ends the text, so "ok\x1a\r\n" delivers "ok". Of 1000 or
// 300 characters the first 256 arrive. The strings with a zero byte are built with an explicit
// length, 7 and 4, as they would otherwise end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Files, NetworkTexts,
    ::testing::Values(TextPair{"lone_cr", "A\rB", "A\rB", "C\rD\r", "C\rD\r"},
                      TextPair{"end_of_text",
                               "0123456789\x1a"
                               "hidden",
                               "0123456789", "ok\x1a\r\n", "ok"},
                      TextPair{"longer_than_256", std::string(1000, 'T'), std::string(256, 'T'),
                               std::string(300, 'G'), std::string(256, 'G')},
                      TextPair{"zero_byte", std::string("abc\0def", 7), std::string("abc\0def", 7),
                               std::string("\0xyz", 4), std::string("\0xyz", 4)},
                      // A shorter reply than the message: nothing of the message's tail is shown.
                      TextPair{"short_reply", std::string(100, 'm'), std::string(100, 'm'), "short",
                               "short"}),
    [](const auto& test_case) { return test_case.param.name; });

// Run both ways: a failure is the same screen with or without its results, and only the
// exit status asked for tells it.
TEST_F(Network, TestStationWithoutFileSendsNothingAndTheGoodStationTimesOut) {
  // The order matters: nothing turns results_ off again, and a record left by a first pass with
  // results would make the check that no file exists fail in the second.
  for (const bool results : {false, true}) {
    SCOPED_TRACE(results ? "results asked for" : "by default");
    if (results) ask_for_results();
    auto good = start_good(GOOD_TEXT);
    auto test = start_test(std::nullopt);
    // The screens are the same in both passes; the exit status is 0 by default even though the
    // test failed, and 1 once the outcome is asked for.
    ASSERT_EQ(test->wait(RUN_LIMIT), results ? 1 : 0);
    ASSERT_EQ(good->wait(RUN_LIMIT), results ? 1 : 0);
    EXPECT_EQ(test->output(), test_through_7() + expected::teststation_title(8) + both_present() +
                                  expected::teststation_title(9) +
                                  "** Error LAN.TXT Test file not found on looged on disk\n");
    EXPECT_EQ(good->output(),
              expected::goodstation_waiting(0) + "**** Failed during receive FD \n\n");
    EXPECT_EQ(test->errors() + good->errors(), "");
    EXPECT_EQ(std::filesystem::exists(results_file(TESTSTATION_BINARY)), results);
  }
  // Read after the loop, so these are the records of the second pass. The Test Station's has no
  // code, since without a file no send was tried, whereas the Good Station's holds the FD of its
  // timed-out receive.
  EXPECT_EQ(
      results_of(TESTSTATION_BINARY),
      expected::teststation_results(
          {.verdicts = TEST_REACHED_9 + "F", .station = TEST_STATION, .present = BOTH}, "500"));
  EXPECT_EQ(results_of(GOODSTATION_BINARY),
            expected::goodstation_results({"PF", GOOD_STATION, "FD"}, "40"));
}

// The file exists, but its first byte is \x1a, so its text is empty. The length 9 is that byte and
// the eight of "not text". With nothing to send, test 9 gets an R instead of a P or F, shows no
// "Data transmitted OK", and test 10 waits for a reply that never comes.
TEST_F(Network, EmptyTestFileGoesStraightToTheWaitWhichTimesOut) {
  ask_for_results();
  auto good = start_good(GOOD_TEXT);
  auto test =
      start_test(std::string("\x1a"
                             "not text",
                             9));
  ASSERT_EQ(test->wait(RUN_LIMIT), 1);
  ASSERT_EQ(good->wait(RUN_LIMIT), 1);
  EXPECT_EQ(results_of(TESTSTATION_BINARY),
            expected::teststation_results({.verdicts = TEST_REACHED_9 + "RF",
                                           .station = TEST_STATION,
                                           .code = "FD",
                                           .present = BOTH},
                                          "500"));
  EXPECT_EQ(results_of(GOODSTATION_BINARY),
            expected::goodstation_results({"PF", GOOD_STATION, "FD"}, "40"));
  EXPECT_EQ(test->output(), test_through_7() + expected::teststation_title(8) + both_present() +
                                expected::teststation_title(9) + expected::teststation_title(10) +
                                "Failed during receive transporter return code FD \n");
  EXPECT_EQ(good->output(),
            expected::goodstation_waiting(0) + "**** Failed during receive FD \n\n");
}

// The message reaches the Good Station in each case, so its screen is the same up to the received
// text; after_message is what must follow that, to the end of the output.
struct GoodFileCase {
  const char* name;
  std::optional<std::string> file;
  std::string after_message;
  bool unreadable = false;  // the file has no read permission
};
// Each ends the Good Station's answer without its success line, and the Test Station's wait.
const expected::Results TEST_REPLY_TIMED_OUT = {
    .verdicts = TEST_REACHED_9 + "PF", .station = TEST_STATION, .code = "FD", .present = BOTH};
// There is no code here, because the answer failed before any send. TEST_REPLY_TIMED_OUT above has
// to stay below TEST_REACHED_9 and BOTH: objects at this level are set up from top to bottom, and
// it copies both of them.
const expected::Results GOOD_NO_ANSWER = {"PPF", GOOD_STATION};

class GoodStationFile : public Network, public ::testing::WithParamInterface<GoodFileCase> {};

TEST_P(GoodStationFile, NoReplyLeavesTheTestStationToTimeOut) {
  if (GetParam().unreadable && !run_unprivileged()) {
    GTEST_SKIP() << "no setpriv to run the programs as a user who is not root";
  }
  ask_for_results();
  auto good = GetParam().unreadable ? start_unreadable_good() : start_good(GetParam().file);
  auto test = start_test(TEST_TEXT);
  ASSERT_EQ(test->wait(RUN_LIMIT), 1);
  ASSERT_EQ(good->wait(RUN_LIMIT), 1);
  // The message was accepted, so test 9 passes, and the failure shows up only in test 10, whose 6
  // s wait ends with FD: the eight letters are followed by "PF".
  EXPECT_EQ(results_of(TESTSTATION_BINARY),
            expected::teststation_results(TEST_REPLY_TIMED_OUT, "500"));
  EXPECT_EQ(results_of(GOODSTATION_BINARY), expected::goodstation_results(GOOD_NO_ANSWER, "40"));
  EXPECT_EQ(good->output(), expected::goodstation_waiting(0) +
                                expected::goodstation_received(1, TEST_TEXT_SENT) +
                                GetParam().after_message);
  EXPECT_EQ(test->output(), test_through_7() + expected::teststation_title(8) + both_present() +
                                expected::teststation_title(9) + "Data transmitted OK\n" +
                                expected::teststation_title(10) +
                                "Failed during receive transporter return code FD \n");
}

// An empty string writes a file of no bytes, which is not the same as nullopt, where there is no
// file. The empty file ends the screen right after the message, with no line to say why, yet it
// counts as a failed answer like the others.
INSTANTIATE_TEST_SUITE_P(
    Files, GoodStationFile,
    ::testing::Values(GoodFileCase{"missing", std::nullopt, "Test file not found \n"},
                      GoodFileCase{"empty", std::string(), ""},
                      GoodFileCase{"unreadable", GOOD_TEXT, "Test file not found \n", true}),
    [](const auto& test_case) { return test_case.param.name; });

// An error code, unlike a refusal, is not retried: test 9 fails at once, test 10 is not run, and
// 0x81 is shown and recorded as "81".
TEST_F(Network, SendRefusedWithAnErrorCodeEndsTestNine) {
  ask_for_results();
  auto good = start_good(GOOD_TEXT);
  auto test = start_test(TEST_TEXT, "send-error=0x81");
  ASSERT_EQ(test->wait(RUN_LIMIT), 1);
  EXPECT_EQ(results_of(TESTSTATION_BINARY),
            expected::teststation_results({.verdicts = TEST_REACHED_9 + "F",
                                           .station = TEST_STATION,
                                           .code = "81",
                                           .present = BOTH},
                                          "500"));
  EXPECT_EQ(test->output(),
            test_through_7() + expected::teststation_title(8) + both_present() +
                expected::teststation_title(9) +
                "**Error message not acknowledged - transporter return code = 81 \n\n");
  // No message ever reached the Good Station, so it would sit out its 5 s wait. It is stopped
  // instead, and how it ends is not checked.
  good->stop(RUN_LIMIT);
}

// Three refusals cost about 3 x 0.3 = 0.9 s, well within the Good Station's 5 s wait. The expected
// screen is that of an untroubled trip, so the retries must leave no trace on it.
TEST_F(Network, RefusedSendsAreRetriedUntilAccepted) {
  auto good = start_good(GOOD_TEXT);
  auto test = start_test(TEST_TEXT, "refuse-sends=3");
  ASSERT_EQ(test->wait(RUN_LIMIT), 0);
  ASSERT_EQ(good->wait(RUN_LIMIT), 0);
  EXPECT_EQ(test->output(),
            test_through_7() + expected::teststation_network(both_present(), GOOD_TEXT_SENT));
}

struct ReplyFault {
  const char* name;
  const char* faults;
  std::string reply_line;
  // Decides what is expected of both programs: when true, both exit with 0 and all their steps
  // pass; when false, the Good Station fails its answer and the Test Station times out in test 10.
  bool reply_arrives;
  std::optional<std::string> code;  // of the failed answer
};

class GoodStationReply : public Network, public ::testing::WithParamInterface<ReplyFault> {};

TEST_P(GoodStationReply, ShowsTheOutcomeAndEndsTheSameWay) {
  ask_for_results();
  // The fault is given to the Good Station alone, so the Test Station's message still gets through
  // and only the reply is affected.
  auto good = start_good(GOOD_TEXT, GetParam().faults);
  auto test = start_test(TEST_TEXT);
  const bool sent = GetParam().reply_arrives;
  ASSERT_EQ(test->wait(RUN_LIMIT), sent ? 0 : 1);
  ASSERT_EQ(good->wait(RUN_LIMIT), sent ? 0 : 1);
  EXPECT_EQ(results_of(TESTSTATION_BINARY),
            expected::teststation_results(sent ? expected::Results{.verdicts = TEST_ALL_PASSED,
                                                                   .station = TEST_STATION,
                                                                   .present = BOTH}
                                               : TEST_REPLY_TIMED_OUT,
                                          "500"));
  // The code is that of the send that failed, and it is nullopt when the reply went out, even if
  // the first attempt was refused.
  EXPECT_EQ(results_of(GOODSTATION_BINARY),
            expected::goodstation_results(
                {sent ? GOOD_ALL_PASSED : "PPF", GOOD_STATION, GetParam().code}, "40"));
  EXPECT_EQ(good->output(), expected::goodstation_waiting(0) +
                                expected::goodstation_received(1, TEST_TEXT_SENT) +
                                " message is :" + expected::shown_text(GOOD_TEXT_SENT) + "\n" +
                                GetParam().reply_line);
  const std::string test_end = GetParam().reply_arrives
                                   ? expected::teststation_network(both_present(), GOOD_TEXT_SENT)
                                   : expected::teststation_title(8) + both_present() +
                                         expected::teststation_title(9) + "Data transmitted OK\n" +
                                         expected::teststation_title(10) +
                                         "Failed during receive transporter return code FD \n";
  EXPECT_EQ(test->output(), test_through_7() + test_end);
}

// The Good Station makes two attempts, so two refusals use them up and FE is shown, while after
// one refusal the second attempt gets through and the screen is that of a normal run.
INSTANTIATE_TEST_SUITE_P(Faults, GoodStationReply,
                         ::testing::Values(ReplyFault{"error_code", "send-error=0xC5",
                                                      "\nFailed to transmit C5 \n", false, "C5"},
                                           ReplyFault{"both_attempts_refused", "refuse-sends=2",
                                                      "\nFailed to transmit FE \n", false, "FE"},
                                           ReplyFault{"second_attempt_accepted", "refuse-sends=1",
                                                      "Data transmitted OK\n", true, std::nullopt}),
                         [](const auto& test_case) { return test_case.param.name; });

TEST_F(Network, GoodStationStartedWhileTestNineRetriesStillCompletesTheTrip) {
  auto test = start_test(TEST_TEXT);
  // Waiting for the title of test 9 makes sure that the sweep of test 8 is over. A Good Station
  // started sooner might still be found by it, and the expected list, which holds station 1 alone,
  // would not match.
  ASSERT_TRUE(test->wait_for_output(expected::teststation_title(9), RUN_LIMIT)) << test->output();
  auto good = start_good(GOOD_TEXT);
  ASSERT_EQ(test->wait(RUN_LIMIT), 0);
  ASSERT_EQ(good->wait(RUN_LIMIT), 0);
  EXPECT_EQ(test->output(),
            test_through_7() + expected::teststation_network(expected::present(1), GOOD_TEXT_SENT));
}

// The records of a good round trip in both forms, valid against the schema each form's readers
// use: every test passed, none skipped.
TEST_F(Network, RoundTripRecordsAreValidInBothForms) {
  ask_for_results();
  for (const char* extension : {".json", ".xml"}) {
    SCOPED_TRACE(extension);
    results_extension_ = extension;
    // Checked before the programs are started, for each form separately, since the path carries
    // the extension. GTEST_SKIP leaves the whole test, not just this turn of the loop.
    if (const auto missing =
            testing_support::schema_check_missing(results_file(TESTSTATION_BINARY))) {
      GTEST_SKIP() << *missing;
    }
    auto good = start_good(GOOD_TEXT);
    auto test = start_test(TEST_TEXT);
    ASSERT_EQ(test->wait(RUN_LIMIT), 0);
    ASSERT_EQ(good->wait(RUN_LIMIT), 0);
    for (const char* binary : {TESTSTATION_BINARY, GOODSTATION_BINARY}) {
      EXPECT_EQ(testing_support::schema_complaints(results_file(binary)), "") << binary;
    }
  }
  // After the loop results_extension_ is still ".xml", so this reads the JUnit record. With the
  // two forms in the other order it would read the JSON one, and the searches below would fail.
  const std::string junit = testing_support::file_bytes(results_file(TESTSTATION_BINARY));
  EXPECT_NE(junit.find(" tests=\"10\" failures=\"0\" errors=\"0\" skipped=\"0\""),
            std::string::npos)
      << junit;
  EXPECT_NE(junit.find("<property name=\"stations_present\" value=\"0 1\"/>"), std::string::npos)
      << junit;
}

// A Good Station whose user's home cannot hold a key starts, waits for a message that no
// network can bring, and says after its screen that the network did not start.
TEST(GoodStationWithoutAKey, WaitsInVainAndSaysWhyInOneLine) {
  const std::optional<testing_support::Invocation> run_as =
      testing_support::unprivileged(GOODSTATION_BINARY);
  if (!run_as) GTEST_SKIP() << "no setpriv to run the program as a user who is not root";
  const TempDirectory folder;
  const TempDirectory home;
  folder.write("LAN.TXT", GOOD_TEXT);
  testing_support::open_to_unprivileged(folder.path(), false);
  // Takes away the write permission and leaves the other bits alone. Root could write there all
  // the same, which is why the program has to run as another user.
  std::filesystem::permissions(home.path(), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  const testing_support::PortRange ports;
  // This test has no fixture, so it sets up its own folders and ports. At 500 ticks a second the
  // 200-tick wait lasts 0.4 s instead of 5 s, which is enough as no message is expected.
  Process good(run_as->program, run_as->arguments,
               {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=", "LANBOARD_TICK_HZ=500",
                "LANBOARD_PORT_BASE=" + std::to_string(ports.base())},
               folder.path());
  // The receive fails, but the status is 0, because no exit status for the outcome was asked for.
  EXPECT_EQ(good.wait(RUN_LIMIT), 0);
  EXPECT_EQ(good.output(), expected::goodstation_waiting(0) + "**** Failed during receive FD \n\n");
  // rfind with position 0 can match only at the very start, so this tests a prefix and leaves the
  // rest of the line open. The count of newlines below then holds the whole report to one line.
  EXPECT_EQ(good.errors().rfind("goodstation: the network did not start, no other station was "
                                "reached: LANBOARD_KEY_FILE: ",
                                0),
            0U)
      << good.errors();
  EXPECT_EQ(std::count(good.errors().begin(), good.errors().end(), '\n'), 1) << good.errors();
}

// A good round trip with its results asked for: the same screens, status 0, both passed.
TEST_F(Network, TheReplyGoesToWhicheverStationSent) {
  // The Test Station runs as 5 rather than the default 1, so the trip succeeds only if the Good
  // Station answers the number that came with the message and not a fixed one.
  ask_for_results();
  auto good = start_good(GOOD_TEXT);
  auto test = start_test(TEST_TEXT, "", 5);
  ASSERT_EQ(test->wait(RUN_LIMIT), 0);
  ASSERT_EQ(good->wait(RUN_LIMIT), 0);
  EXPECT_EQ(test->errors() + good->errors(), "");
  EXPECT_EQ(results_of(TESTSTATION_BINARY),
            expected::teststation_results(
                {.verdicts = TEST_ALL_PASSED, .station = 5, .present = {{0, 5}}}, "500"));
  EXPECT_EQ(results_of(GOODSTATION_BINARY),
            expected::goodstation_results({GOOD_ALL_PASSED, GOOD_STATION}, "40"));
  EXPECT_EQ(good->output(), expected::goodstation_waiting(0) +
                                expected::goodstation_received(5, TEST_TEXT_SENT) +
                                " message is :" + expected::shown_text(GOOD_TEXT_SENT) + "\n" +
                                "Data transmitted OK\n");
  EXPECT_EQ(test->output(),
            test_through_7(5) + expected::teststation_network(
                                    expected::present(0) + expected::present(5), GOOD_TEXT_SENT));
}

TEST_F(Network, EchoSweepListsExactlyTheStationsThatAreUpInOrder) {
  // Started out of order, 42, 3, 63, so that the ascending list on the screen can come only from
  // the sweep. The tools are held in variables because they must still be up when test 8 runs.
  auto station_42 = start_station_tool(42);
  auto station_3 = start_station_tool(3);
  auto station_63 = start_station_tool(63);
  auto good = start_good(GOOD_TEXT);
  auto test = start_test(TEST_TEXT);
  ASSERT_EQ(test->wait(RUN_LIMIT), 0);
  EXPECT_EQ(
      test->output(),
      test_through_7() + expected::teststation_network(
                             expected::present(0) + expected::present(1) + expected::present(3) +
                                 expected::present(42) + expected::present(63),
                             GOOD_TEXT_SENT));
  EXPECT_EQ(station_3->stop(RUN_LIMIT), 0);
}

TEST_F(Network, AStationNumberAlreadyTakenStopsTheSecondProgramBeforeItStarts) {
  auto good = start_good(GOOD_TEXT);
  // The same station number on the same ports, but in the other folder, since start would
  // otherwise replace the LAN.TXT of the program already running. It uses start directly, as the
  // waiting prompt never appears.
  auto second = start(GOODSTATION_BINARY, test_folder_, 0, GOOD_TICKS, GOOD_TEXT);
  // Status 2 sets a program that could not begin apart from a run that failed, which gives 1 when
  // the outcome is asked for.
  EXPECT_EQ(second->wait(RUN_LIMIT), 2);
  EXPECT_EQ(second->output(), "");
  EXPECT_NE(second->errors().find("LANBOARD_STATION"), std::string::npos) << second->errors();
  // The first newline must be the last character, so there is exactly one line. An empty text
  // would pass as well, since size() - 1 then wraps round to npos, but the check before has ruled
  // that out.
  EXPECT_EQ(second->errors().find('\n'), second->errors().size() - 1) << second->errors();
  good->stop(RUN_LIMIT);
}

struct GoodBoardFault {
  const char* name;
  const char* faults;
};

class GoodStationBoard : public Network, public ::testing::WithParamInterface<GoodBoardFault> {};

TEST_P(GoodStationBoard, FailedInitialisationEndsWithReverseVideoOn) {
  ask_for_results();
  // Not start_good, which would wait for a prompt that a failed initialisation never reaches.
  auto good = start(GOODSTATION_BINARY, good_folder_, 0, GOOD_TICKS, GOOD_TEXT, GetParam().faults);
  EXPECT_EQ(good->wait(RUN_LIMIT), 1);
  // The station is nullopt because the run ends before the Good Station has shown or recorded a
  // number.
  EXPECT_EQ(results_of(GOODSTATION_BINARY),
            expected::goodstation_results({"F", std::nullopt}, "40"));
  EXPECT_EQ(good->output(), expected::CLEAR +
                                " Kavrion Transporter Test Program - Good Station  v2.1 \n\n\n" +
                                " Power up initialisation of board                  " +
                                expected::REVERSE_ON + "FAILED\n\n");
}

// Three different faults with one expected screen and record: the Good Station says that the board
// failed, not which part of it.
INSTANTIATE_TEST_SUITE_P(Faults, GoodStationBoard,
                         ::testing::Values(GoodBoardFault{"no_board", "no-board"},
                                           GoodBoardFault{"stuck_check_byte", "memory-stuck=2:0:1"},
                                           GoodBoardFault{"dead_transporter", "transporter-dead"}),
                         [](const auto& test_case) { return test_case.param.name; });

TEST_F(Network, GoodStationShowsItsStationNumberWhateverItIs) {
  ask_for_results();
  auto good = start_good(GOOD_TEXT, "", 12);
  // Read while the program is still waiting, so it shows that the number is on the screen before
  // the receive ends. After the timeout the same text must still be there with just the failure
  // line added.
  EXPECT_EQ(good->output(), expected::goodstation_waiting(12));
  EXPECT_EQ(good->wait(RUN_LIMIT), 1);
  EXPECT_EQ(results_of(GOODSTATION_BINARY), expected::goodstation_results({"PF", 12, "FD"}, "40"));
  EXPECT_EQ(good->output(),
            expected::goodstation_waiting(12) + "**** Failed during receive FD \n\n");
}

TEST_F(Network, TestStationShowsTheCodeOfARefusedReceiveSetUp) {
  ask_for_results();
  auto good = start_good(GOOD_TEXT);
  // The fault hits the receive of test 10, after the message has gone out, so test 9 still passes.
  // Test 10 then shows 9A, the code given in the fault, and not the FD of a wait that ran out.
  auto test = start_test(TEST_TEXT, "receive-error=0x9A");
  ASSERT_EQ(test->wait(RUN_LIMIT), 1);
  EXPECT_EQ(results_of(TESTSTATION_BINARY),
            expected::teststation_results({.verdicts = TEST_REACHED_9 + "PF",
                                           .station = TEST_STATION,
                                           .code = "9A",
                                           .present = BOTH},
                                          "500"));
  EXPECT_EQ(test->output(), test_through_7() + expected::teststation_title(8) + both_present() +
                                expected::teststation_title(9) + "Data transmitted OK\n" +
                                expected::teststation_title(10) +
                                "Failed during receive transporter return code 9A \n");
  // Its answer finds no receive set up on the Test Station: both attempts refused.
  EXPECT_EQ(good->wait(RUN_LIMIT), 1);
  EXPECT_EQ(results_of(GOODSTATION_BINARY),
            expected::goodstation_results({"PPF", GOOD_STATION, "FE"}, "40"));
}

TEST_F(Network, GoodStationShowsTheCodeOfARefusedReceiveSetUp) {
  ask_for_results();
  // The prompt comes before the receive is refused, so start_good still works here. No Test
  // Station is needed, as the run ends with the code 9A whether or not anyone sends.
  auto good = start_good(GOOD_TEXT, "receive-error=0x9A");
  ASSERT_EQ(good->wait(RUN_LIMIT), 1);
  EXPECT_EQ(results_of(GOODSTATION_BINARY),
            expected::goodstation_results({"PF", GOOD_STATION, "9A"}, "40"));
  EXPECT_EQ(good->output(),
            expected::goodstation_waiting(0) + "**** Failed during receive 9A \n\n");
}

// Another user of the host, without the stations' key, takes the port of a station that is not
// running and plays it: neither program takes its message or its echo answer. The Good Station
// waits out its receive and sends its file to no one; the Test Station's sweep does not find
// the forged station 0, and it gets no further than test 9. The messages it offers the forger
// are sealed: their text is in none of the datagrams.
struct Forgery {
  const char* name;
  const char* mode;  // the forger's: no-key or wrong-key
  // Picks the side under test: true plays station 1 against a real Good Station, false plays
  // station 0 against a real Test Station.
  bool forges_test_station;
};

class ForgedStation : public Network, public ::testing::WithParamInterface<Forgery> {
 protected:
  // The last argument is the text that the forger looks for in what it receives. It is cut at the
  // first \r, giving "Test Station calling.", because the file's \r\n is sent as \n and a longer
  // piece would never match.
  std::unique_ptr<Process> start_forger(int station, int called, int forging_seconds) {
    auto forger = std::make_unique<Process>(
        FORGED_STATION_BINARY,
        std::vector<std::string>{std::to_string(station), std::to_string(called),
                                 std::to_string(ports_.base()), std::to_string(forging_seconds),
                                 GetParam().mode, TEST_TEXT.substr(0, TEST_TEXT.find('\r'))},
        std::vector<std::string>{}, tool_folder_.path());
    // Waits until the forger reports that it runs as uid 65534 and has no key. Without that the
    // test would prove nothing, as a forger holding the key would be a station like any other.
    EXPECT_TRUE(forger->wait_for_output("uid 65534 key: none", RUN_LIMIT))
        << forger->output() << forger->errors() << "(another user read the stations' key?)";
    return forger;
  }
};

TEST_P(ForgedStation, IsNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start a process as the user nobody";
  // Longer than the Good Station's 5 s wait, so the forged frames keep coming until its receive
  // has run out.
  constexpr int FORGING_SECONDS = 8;
  if (GetParam().forges_test_station) {
    ask_for_results();
    auto good = start_good(GOOD_TEXT);
    auto forger = start_forger(1, 0, FORGING_SECONDS);
    EXPECT_EQ(good->wait(RUN_LIMIT), run::OUTCOME_FAILED);
    EXPECT_EQ(good->output(),
              expected::goodstation_waiting(0) + "**** Failed during receive FD \n\n");
    // Its frames failed their code from station 1's own address: the screen stays the same,
    // and the mismatch is told once after it, and kept in the record.
    const std::string mismatch =
        "key mismatch: frames from 127.0.0.1:" + std::to_string(ports_.base() + 1) +
        " claiming station 1 fail their code under our key: station 1 "
        "has another key (LANBOARD_KEY_FILE), or someone else sends "
        "from its address";
    // Compared for equality, so the mismatch must be told exactly once, however many forged frames
    // arrive during the wait.
    EXPECT_EQ(good->errors(), "goodstation: " + mismatch + "\n");
    EXPECT_NE(results_of(GOODSTATION_BINARY).find("\"key_mismatch\": [\"" + mismatch + "\"],\n"),
              std::string::npos)
        << results_of(GOODSTATION_BINARY);
    EXPECT_EQ(forger->wait(RUN_LIMIT), 0);
    // The Good Station accepted no message and so had nothing to answer: the forger must have
    // received no message at all.
    EXPECT_NE(forger->output().find(", messages received 0, holding the text 0\n"),
              std::string::npos)
        << forger->output();
  } else {
    // The forger has to be up before the Test Station starts, so that it is there to answer the
    // sweep of test 8. The expected screen still lists station 1 alone.
    auto forger = start_forger(0, 1, FORGING_SECONDS);
    auto test = start_test(TEST_TEXT);
    const std::string through_9 = test_through_7() + expected::teststation_title(8) +
                                  expected::present(1) + expected::teststation_title(9);
    EXPECT_TRUE(test->wait_for_output(through_9, RUN_LIMIT)) << test->output();
    // Test 9 goes on retrying for as long as the forger runs. The Test Station is stopped only
    // after that, so the comparison below covers the whole time of forging.
    EXPECT_EQ(forger->wait(RUN_LIMIT), 0);
    test->stop(RUN_LIMIT);
    EXPECT_EQ(test->output(), through_9) << "test 9 still retrying, nothing more shown";
    // The Test Station did offer its message to the forger, and heard its answers, but the
    // forger never read it.
    EXPECT_EQ(forger->output().find(", messages received 0,"), std::string::npos)
        << forger->output();
    EXPECT_NE(forger->output().find(", holding the text 0\n"), std::string::npos)
        << forger->output();
  }
}

// Both directions with both modes, so a frame made without a key and one made with the wrong key
// must each be turned away by each program.
const Forgery FORGERIES[] = {
    {"test_station_without_the_key", "no-key", true},
    {"test_station_with_a_wrong_key", "wrong-key", true},
    {"good_station_without_the_key", "no-key", false},
    {"good_station_with_a_wrong_key", "wrong-key", false},
};
INSTANTIATE_TEST_SUITE_P(AnotherUser, ForgedStation, ::testing::ValuesIn(FORGERIES),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
