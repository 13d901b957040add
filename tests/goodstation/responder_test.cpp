// The Good Station's one pass on a scripted board: every way it can end, byte for byte, and the
// reply it sends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver_test.h"
#include "goodstation/goodstation.h"
#include "machine/files.h"
#include "support/driver_state.h"
#include "support/expected.h"
#include "support/lan_file.h"
#include "support/named_case.h"
#include "support/process.h"

namespace {

using lanboard_test::Answer;
using lanboard_test::Arrival;
using lanboard_test::HandedCommand;
using machine::DosFiles;
using testing_support::LanFile;
using testing_support::PrintTo;
using testing_support::TestMachine;

const std::string MESSAGE = "Test Station calling.\n";
// The file's 26 bytes have CR LF line ends and the reply drops each CR, leaving the 24 bytes of
// REPLY. Comparing with REPLY therefore checks the conversion too.
const std::string TEXT = "Good Station\r\nanswering.\r\n";
const std::string REPLY = "Good Station\nanswering.\n";

// One scripted run and what it must print. The defaults stand for a receive that is accepted, a
// readable text file and a reply that would succeed, but with no message arriving and no reply
// expected, so a case need name just what differs. Designated initialisers must follow the order
// of these fields.
struct ExitCase {
  const char* name = "";
  int misread_address = -1;  // a board memory byte that reads back wrong
  std::uint8_t station = 0;
  Answer set_up{RESULT_WAITING};
  std::optional<Arrival> arrival{};
  LanFile file = LanFile::text;
  std::string text = TEXT;
  DosFiles::Step failing = DosFiles::Step::none;
  std::vector<Answer> reply_answers{Answer{0x00}};
  std::string printed{};  // everything after the waiting line, or after the power-up line
  std::size_t reply_attempts = 0;
};

// The length is taken from the text, so the arrival's count and its bytes agree.
Arrival from(std::uint8_t sender, const std::string& text = MESSAGE) {
  return Arrival{1, RESULT_RECEIVED, sender, static_cast<std::uint16_t>(text.size()),
                 std::vector<std::uint8_t>(text.begin(), text.end())};
}

std::string received(int sender = 1) { return expected::goodstation_received(sender, MESSAGE); }
// The pieces follow the order of printing: the message received, the reply text as shown, then how
// the sending went.
std::string replied(const std::string& outcome, const std::string& reply = REPLY) {
  return received() + " message is :" + expected::shown_text(reply) + "\n" + outcome;
}

class GoodStationExit : public lanboard_test::DriverTest,
                        public ::testing::WithParamInterface<ExitCase> {};

TEST_P(GoodStationExit, PrintsItsOutcomeAndAnswersOnlyAfterReadingItsFile) {
  const ExitCase& c = GetParam();
  testing_support::use_driver_settings(testing_support::GOOD_STATION_SETTINGS);
  testing_support::TempDirectory folder;
  const testing_support::CurrentDirectory in_folder(folder.path());
  testing_support::make_lan_file(folder.path(), c.file, c.text);
  machine().files().fail_at(c.failing);
  board_.misread_address = c.misread_address;
  // Answers stand in the order the program hands over its commands: first the station number, then
  // the immediate result of the receive, then those for the reply.
  board_.answers = {Answer{c.station}, c.set_up};
  board_.answers.insert(board_.answers.end(), c.reply_answers.begin(), c.reply_answers.end());
  board_.arrival = c.arrival;
  tick_every(1);

  TestMachine::ends_program(goodstation_main);
  // A run with a misread byte stops at the power-up line and does not reach the waiting line, so
  // the two need different openings.
  const std::string start =
      c.misread_address >= 0
          ? expected::CLEAR + " Kavrion Transporter Test Program - Good Station  v2.1 \n\n\n" +
                " Power up initialisation of board                  " + expected::REVERSE_ON
          : expected::goodstation_waiting(c.station);
  const std::string output = test_.output();
  // This has to be an ASSERT: once it holds, the output is at least as long as `start`, so the
  // substr below cannot throw std::out_of_range.
  ASSERT_EQ(output.substr(0, start.size()), start);
  EXPECT_EQ(output.substr(start.size()), c.printed)
      << "what follows " << (c.misread_address >= 0 ? "the power-up line" : "the waiting line");

  std::vector<HandedCommand> replies;
  for (const HandedCommand& command : board_.commands()) {
    // Byte 0 of a block is its command, so the set-up commands stay out of the count.
    if (command.block[0] == LAN_CMD_SEND) replies.push_back(command);
  }
  ASSERT_EQ(replies.size(), c.reply_attempts);
  // Past this point the case must have an arrival, since its sender is read without a check.
  if (replies.empty()) return;
  const std::uint8_t sender = c.arrival->sender;
  for (const HandedCommand& reply : replies) {
    EXPECT_EQ(reply.block[4], MESSAGE_SOCKET);
    EXPECT_EQ(reply.block[11], sender) << "the reply goes to the station that sent";
    // Bytes 8 and 9 hold the length, high byte first: 00 and 18 in hex make 24.
    EXPECT_EQ(reply.block[8] << 8 | reply.block[9], REPLY.size());
  }
  const auto data = board_.memory.begin() + BOARD_DATA_AREA;
  EXPECT_EQ(std::string(data, data + static_cast<std::ptrdiff_t>(REPLY.size())), REPLY)
      << "the reply is this station's own file text";
}

// reply_attempts stays 0, so each case built here also checks that a station which cannot read its
// file sends nothing.
ExitCase with_file(const char* name, LanFile file, DosFiles::Step failing,
                   const std::string& printed) {
  ExitCase c{.name = name, .arrival = from(1), .file = file, .failing = failing};
  c.printed = received() + printed;
  return c;
}

// `attempts` is given apart from `answers` because the two can differ: ReplyRefusedTwice lists one
// answer and expects two sends.
ExitCase with_reply(const char* name, std::vector<Answer> answers, const std::string& outcome,
                    std::size_t attempts) {
  return ExitCase{.name = name,
                  .arrival = from(1),
                  .reply_answers = std::move(answers),
                  .printed = replied(outcome),
                  .reply_attempts = attempts};
}

// The reply cases pin down the retry rule: RESULT_NOT_LISTENING and RESULT_NO_REPLY get one more
// attempt, while 0xC5 fails at the first. Codes print in hex without padding, so 0x01 appears as
// 1. An empty file prints nothing after the received message and sends no reply, whereas a missing
// one has its own error text.
INSTANTIATE_TEST_SUITE_P(
    Exits, GoodStationExit,
    ::testing::Values(
        with_reply("Replied", {Answer{0x00}}, "Data transmitted OK\n", 1),
        ExitCase{.name = "RepliedToStationFive",
                 .station = 12,
                 .arrival = from(5),
                 .printed = expected::goodstation_received(5, MESSAGE) + " message is :" +
                            expected::shown_text(REPLY) + "\nData transmitted OK\n",
                 .reply_attempts = 1},
        with_reply("ReplyRefusedOnceThenSent", {Answer{RESULT_NOT_LISTENING}, Answer{0x00}},
                   "Data transmitted OK\n", 2),
        with_reply("ReplyFailed", {Answer{0xC5}}, "\nFailed to transmit C5 \n", 1),
        with_reply("ReplyRefusedTwice", {Answer{RESULT_NO_REPLY}}, "\nFailed to transmit FE \n", 2),
        ExitCase{.name = "BoardMemoryFails", .misread_address = 2, .printed = "FAILED\n\n"},
        ExitCase{.name = "ReceiveRefused",
                 .set_up = Answer{0x9A},
                 .printed = "**** Failed during receive 9A \n\n"},
        ExitCase{.name = "NothingArrives", .printed = "**** Failed during receive FD \n\n"},
        ExitCase{.name = "ReceiveCompletedWithAnError",
                 .arrival = Arrival{1, 0x01, 1, 0, {}},
                 .printed = "**** Failed during receive 1 \n\n"},
        with_file("FileMissing", LanFile::missing, DosFiles::Step::none, "Test file not found \n"),
        with_file("FileIsADirectory", LanFile::directory, DosFiles::Step::none,
                  "Test file not found \n"),
        with_file("FileIsAFifo", LanFile::fifo, DosFiles::Step::none, "Test file not found \n"),
        with_file("OpenFails", LanFile::text, DosFiles::Step::open, "Test file not found \n"),
        with_file("SeekFails", LanFile::text, DosFiles::Step::seek, "\n Seek error\n"),
        with_file("ReadFails", LanFile::text, DosFiles::Step::read, "Error during read\n"),
        ExitCase{.name = "EmptyFile", .arrival = from(1), .text = "", .printed = received()}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
