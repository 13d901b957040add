// Tests 4, 8, 9 and 10 on a scripted board: what each prints for each way the transporter and
// LAN.TXT can answer, and which outcomes end the run.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver_test.h"
#include "emuboard/assembly/emulated_board.h"
#include "machine/dos.h"
#include "machine/files.h"
#include "support/driver_state.h"
#include "support/expected.h"
#include "support/lan_file.h"
#include "support/named_case.h"
#include "support/process.h"
#include "teststation/teststation.h"

namespace {

using lanboard_test::Answer;
using lanboard_test::Arrival;
using lanboard_test::HandedCommand;
using machine::DosFiles;
using testing_support::LanFile;
using testing_support::PrintTo;
using testing_support::TestMachine;

// Stands for a station that does not answer: the sweep's script gives it for each number that a
// case does not list as present.
constexpr std::uint8_t ECHO_ABSENT = 0xC1;

// The setup these checks share: the Test Station's settings, a hooked tick interrupt with ticks
// coming, and a temporary folder as the working directory, where LAN.TXT is put.
class NetworkChecks : public lanboard_test::DriverTest {
 protected:
  NetworkChecks() {
    testing_support::use_driver_settings(testing_support::TEST_STATION_SETTINGS);
    // The driver's pauses are measured in ticks (see DriverPause at the end), so ticks have to be
    // hooked and running before a check that may pause.
    hook_tick_interrupt();
    tick_every(1);
  }
  // Makes LAN.TXT in the folder as the case wants it, then picks the file operation that is to
  // fail. With Step::none a failure can come from the kind of file or from the board's answers.
  void use_file(LanFile kind, const std::string& text, DosFiles::Step failing) {
    testing_support::make_lan_file(folder_.path(), kind, text);
    machine().files().fail_at(failing);
  }
  // Runs a check; true when it ended the program.
  static bool ends(void (*check)()) { return TestMachine::ends_program(check); }

  // folder_ has to be declared before in_folder_, which is built from its path. Members are
  // destroyed in reverse order, so the folder is still there while in_folder_ goes.
  testing_support::TempDirectory folder_;
  testing_support::CurrentDirectory in_folder_{folder_.path()};
};

// ---- test 4 ----------------------------------------------------------------------------------

struct VersionCase {
  const char* name;
  Answer answer;
  const char* printed;
};

class VersionNumber : public NetworkChecks, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionNumber, IsPrintedInUpperCaseHexOnTheTitlesLineAndNeverEndsTheRun) {
  board_.answers = {GetParam().answer};
  // A marker set beforehand: if the check stored the board's answer in last_result, the last
  // comparison would see the marker gone.
  last_result = lanboard_test::UNTOUCHED;
  EXPECT_FALSE(ends(test_version_number));
  EXPECT_EQ(test_.output(), GetParam().printed);
  EXPECT_EQ(last_result, lanboard_test::UNTOUCHED) << "the version check leaves last_result alone";
}

// The number is printed without a leading zero (0x05 gives "5") and with capital letters. A
// transporter that gives no answer shows as FF, which is printed like a version and does not end
// the run.
INSTANTIATE_TEST_SUITE_P(Results, VersionNumber,
                         ::testing::Values(VersionCase{"OneDigit", Answer{0x05}, "5 \n\n"},
                                           VersionCase{"Letters", Answer{0xC0}, "C0 \n\n"},
                                           VersionCase{"Zero", Answer{0x00}, "0 \n\n"},
                                           VersionCase{"TransporterMute", Answer{0x00, 0, true},
                                                       "FF \n\n"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- test 8 ----------------------------------------------------------------------------------

struct SweepCase {
  const char* name;
  std::set<int> present;
  std::uint8_t present_code;  // what a present station answers; anything but 0xC0 is absence
};

class EchoSweep : public NetworkChecks, public ::testing::WithParamInterface<SweepCase> {};

// The script and the expected screen are built in one loop over the station numbers, so the
// position of an answer is the station it is meant for. This holds because the commands are then
// checked to go to stations 0, 1, 2 and on, in that order.
TEST_P(EchoSweep, ListsTheStationsThatAnswerInOrderAndNeverEndsTheRun) {
  std::string expected;
  for (int station = 0; station < LAN_STATION_COUNT; ++station) {
    const bool present = GetParam().present.contains(station);
    board_.answers.push_back(Answer{present ? GetParam().present_code : ECHO_ABSENT});
    // A station that answers with another code adds no line: in AnswersThatAreNotPresent stations
    // 0, 1 and 2 answer 0x00, and the expected screen stays empty.
    if (present && GetParam().present_code == RESULT_ECHO_PRESENT) {
      expected += expected::present(station);
    }
  }
  EXPECT_FALSE(ends(test_echo_sweep));
  EXPECT_EQ(test_.output(), expected);
  ASSERT_EQ(board_.commands().size(), LAN_STATION_COUNT) << "one echo for every station number";
  for (std::size_t i = 0; i < board_.commands().size(); ++i) {
    // Byte 4 of an echo's command block is the station it is sent to. Together with the count
    // above, this shows that no station is left out or asked twice.
    EXPECT_EQ(board_.commands()[i].block[4], i) << "echo " << i << " goes to station " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, EchoSweep,
                         ::testing::Values(SweepCase{"NoStation", {}, RESULT_ECHO_PRESENT},
                                           SweepCase{"OnlyItself", {1}, RESULT_ECHO_PRESENT},
                                           SweepCase{"OneOther", {0, 1}, RESULT_ECHO_PRESENT},
                                           SweepCase{
                                               "Several", {0, 1, 3, 42, 63}, RESULT_ECHO_PRESENT},
                                           SweepCase{"AnswersThatAreNotPresent", {0, 1, 2}, 0x00}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- test 9 ----------------------------------------------------------------------------------

constexpr char NOT_FOUND[] = "** Error LAN.TXT Test file not found on looged on disk\n";

// One run of test 9: the first fields set up LAN.TXT, the failing file operation and the board's
// answers; from `printed` on they are what has to come out.
struct SendCase {
  const char* name;
  LanFile file;
  std::string text;
  DosFiles::Step failing;
  // One answer can serve many commands: EveryAttemptRefused gives a single refusal and expects
  // 1000 sends to meet it.
  std::vector<Answer> answers;
  std::string printed;
  bool ends;
  // Commands handed to the board, repeats included; 0 when the check stops before it has anything
  // to send.
  std::size_t sends;
  std::string sent;  // what the sends carried
};

class SendMessage : public NetworkChecks, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendMessage, PrintsTheOutcomeAndEndsTheRunOnEveryFailure) {
  const SendCase& c = GetParam();
  use_file(c.file, c.text, c.failing);
  board_.answers = c.answers;

  EXPECT_EQ(ends(test_send_message), c.ends);
  EXPECT_EQ(test_.output(), c.printed);
  ASSERT_EQ(board_.commands().size(), c.sends);
  // Every attempt has to carry the same destination and length, not just the last. With no sends
  // expected the loop has nothing to look at, and the count above is the check.
  for (const HandedCommand& send : board_.commands()) {
    ASSERT_EQ(send.block[0], LAN_CMD_SEND);
    EXPECT_EQ(send.block[11], 0) << "test 9 sends to station 0";
    // The length is in two bytes, high byte first: 256 bytes give 1 and 0, and the 18 bytes of
    // SENT give 0 and 18.
    EXPECT_EQ(send.block[8] << 8 | send.block[9], c.sent.size());
  }
  // The message is read back from the board's memory, where a send takes its data from. For a case
  // that sends nothing both strings are empty.
  const auto data = board_.memory.begin() + BOARD_DATA_AREA;
  EXPECT_EQ(std::string(data, data + static_cast<std::ptrdiff_t>(c.sent.size())), c.sent);
}

// Cases that expect no send get this answer too, so a send made by mistake would succeed and show
// in both the output and the count.
const std::vector<Answer> ACCEPTED{Answer{0x00}};
const std::string TEXT = "Calling\r\nstation 0\r\n";
// TEXT as it is read in text mode: each carriage return before a line end is gone, which makes 18
// bytes of the file's 20.
const std::string SENT = "Calling\nstation 0\n";

// RESULT_NO_REPLY and RESULT_NOT_LISTENING are tried again, up to 1000 times, while 0x81 and a
// mute transporter end the run at the first attempt. 0x05 counts as success, so zero is not the
// sole good answer. An empty text, or one that starts with the end-of-text byte 0x1A, sends
// nothing and lets the run go on. That byte stands in a literal of its own because the "a" and "f"
// of "after" would otherwise be read as more hex digits of the escape.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SendMessage,
    ::testing::Values(
        SendCase{"Sent", LanFile::text, TEXT, DosFiles::Step::none, ACCEPTED,
                 "Data transmitted OK\n", false, 1, SENT},
        SendCase{"FirstRefusedThenSent",
                 LanFile::text,
                 TEXT,
                 DosFiles::Step::none,
                 {Answer{RESULT_NO_REPLY}, Answer{0x05}},
                 "Data transmitted OK\n",
                 false,
                 2,
                 SENT},
        SendCase{"OnlyTheFirst256Bytes", LanFile::text, std::string(1000, 'L'),
                 DosFiles::Step::none, ACCEPTED, "Data transmitted OK\n", false, 1,
                 std::string(256, 'L')},
        SendCase{"EmptyFileSendsNothing", LanFile::text, "", DosFiles::Step::none, ACCEPTED, "",
                 false, 0, ""},
        SendCase{"EndOfTextFirstSendsNothing", LanFile::text,
                 "\x1a"
                 "after",
                 DosFiles::Step::none, ACCEPTED, "", false, 0, ""},
        SendCase{"Missing", LanFile::missing, "", DosFiles::Step::none, ACCEPTED, NOT_FOUND, true,
                 0, ""},
        SendCase{"Directory", LanFile::directory, "", DosFiles::Step::none, ACCEPTED, NOT_FOUND,
                 true, 0, ""},
        SendCase{"Fifo", LanFile::fifo, "", DosFiles::Step::none, ACCEPTED, NOT_FOUND, true, 0, ""},
        SendCase{"OpenFails", LanFile::text, TEXT, DosFiles::Step::open, ACCEPTED, NOT_FOUND, true,
                 0, ""},
        SendCase{"SeekFails", LanFile::text, TEXT, DosFiles::Step::seek, ACCEPTED,
                 "\n Seek error\n", true, 0, ""},
        SendCase{"ReadFails", LanFile::text, TEXT, DosFiles::Step::read, ACCEPTED, "Read error\n",
                 true, 0, ""},
        SendCase{"SendError",
                 LanFile::text,
                 TEXT,
                 DosFiles::Step::none,
                 {Answer{0x81}},
                 "**Error message not acknowledged - transporter return code = 81 \n\n",
                 true,
                 1,
                 SENT},
        SendCase{"EveryAttemptRefused",
                 LanFile::text,
                 TEXT,
                 DosFiles::Step::none,
                 {Answer{RESULT_NOT_LISTENING}},
                 "**Error message not acknowledged - transporter return code = FE \n\n",
                 true,
                 1000,
                 SENT},
        SendCase{"TransporterMute",
                 LanFile::text,
                 TEXT,
                 DosFiles::Step::none,
                 {Answer{0x00, 0, true}},
                 "**Error message not acknowledged - transporter return code = FF \n\n",
                 true,
                 1,
                 SENT}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- test 10 ---------------------------------------------------------------------------------

// Test 10 follows test 9, which sent 100 bytes of its file from the same buffer.
const std::string TEST_9_TEXT(100, 'n');

struct WaitCase {
  const char* name;
  Answer set_up;
  // What comes in once the board is waiting; with nothing here test 10 has to give up by itself.
  std::optional<Arrival> arrival;
  std::string printed;
  bool ends;
};

class WaitMessage : public NetworkChecks, public ::testing::WithParamInterface<WaitCase> {};

// Runs test 9 and then test 10 in one program, as the real run does, because both use the same
// buffer: the 100 letters "n" left by test 9 would show in the printed text if test 10 did not
// clear them.
TEST_P(WaitMessage, ShowsTheMessageOrTheCodeOfTheFailure) {
  const WaitCase& c = GetParam();
  use_file(LanFile::text, TEST_9_TEXT, DosFiles::Step::none);
  // Answers are used in order: the first goes to test 9's send, the second to test 10's request to
  // receive.
  board_.answers = {Answer{0x00}, c.set_up};
  board_.arrival = c.arrival;
  // Test 10 has no sense after a failed test 9, so a failure here stops the case.
  ASSERT_FALSE(ends(test_send_message));
  const std::string before = test_.output();

  EXPECT_EQ(ends(test_wait_message), c.ends);
  // The output grows over both checks; what test 9 printed is cut off the front.
  EXPECT_EQ(test_.output().substr(before.size()), c.printed);
}

// The length is that of the whole string, zero bytes included, so a text with a zero byte inside
// still arrives complete and the cut has to be made by the program.
Arrival message(const std::string& text, std::uint8_t sender = 0) {
  return Arrival{1, RESULT_RECEIVED, sender, static_cast<std::uint16_t>(text.size()),
                 std::vector<std::uint8_t>(text.begin(), text.end())};
}

std::string shown(const std::string& text, std::uint8_t sender = 0) {
  return "Received a message from " + std::to_string(sender) + " \n" + expected::shown_text(text) +
         "\n\nEnd of message\n";
}

const Answer WAITING{RESULT_WAITING};
// The repeated alphabet makes positions visible: with 200 characters shown the last is "r" and the
// next would be "s", so a text cut one place early, late or shifted does not match.
const std::string LETTERS_256 = [] {
  std::string text;
  for (int i = 0; i < 256; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}();

// The text area is filled with blanks to 256 places: 30 + 226, 10 + 246 and 200 + 56 in the cases
// written out. The string with a zero byte is given its size, 15, since a plain literal would end
// at the zero. Failures print the code in hex without a leading zero, and FD is what shows when
// nothing arrives in time.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, WaitMessage,
    ::testing::Values(
        WaitCase{"Arrives", WAITING, message("Answering.\n"), shown("Answering.\n"), false},
        WaitCase{"FromAnyStation", WAITING, message("hi", 17), shown("hi", 17), false},
        WaitCase{"ShorterThanWhatWasSent", WAITING, message(std::string(30, 'r')),
                 "Received a message from 0 \n" + std::string(30, 'r') + std::string(226, ' ') +
                     "\n\nEnd of message\n",
                 false},
        WaitCase{"ZeroByteEndsTheText", WAITING, message(std::string("0123456789\0tail", 15)),
                 "Received a message from 0 \n0123456789" + std::string(246, ' ') +
                     "\n\nEnd of message\n",
                 false},
        WaitCase{"AtMost200Shown", WAITING, message(LETTERS_256),
                 "Received a message from 0 \n" + LETTERS_256.substr(0, 200) +
                     std::string(56, ' ') + "\n\nEnd of message\n",
                 false},
        WaitCase{"SetUpRefused", Answer{0x9A}, std::nullopt,
                 "Failed during receive transporter return code 9A \n", true},
        WaitCase{"NothingArrives", WAITING, std::nullopt,
                 "Failed during receive transporter return code FD \n", true},
        WaitCase{"CompletedWithAnError", WAITING, Arrival{1, 0x01, 0, 5, {}},
                 "Failed during receive transporter return code 1 \n", true},
        WaitCase{"TransporterMute", Answer{0x00, 0, true}, std::nullopt,
                 "Failed during receive transporter return code FF \n", true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A board tells each message's destination how long its driver may pause before it sends the
// message again: the longest pause of either program's, which is the Test Station's.
TEST(DriverPause, TheBoardTellsTheLongestThatEitherProgramMakes) {
  // Equality, not just a bound: a board constant longer than the Test Station's pause fails as
  // well as one that is too short.
  EXPECT_EQ(retry_delay * TICKS_PER_DELAY_UNIT, emuboard::LONGEST_DRIVER_PAUSE_TICKS);
  EXPECT_LE(testing_support::GOOD_STATION_SETTINGS.retry_delay * TICKS_PER_DELAY_UNIT,
            emuboard::LONGEST_DRIVER_PAUSE_TICKS);
}

}  // namespace
