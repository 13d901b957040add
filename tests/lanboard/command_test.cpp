// The command block and run_command: what lands in board memory, the hand-over of the block's
// address, the wait for the result and the deadlines of both waits.
#include <array>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "driver_test.h"
#include "teststation/teststation.h"

namespace lanboard_test {
namespace {

// The accesses from the given one to the end, for the part of a run that follows the hand-over.
std::string trace_after(const ScriptedBoard& board, std::size_t index) {
  return trace(board.accesses(), index + 1);
}

// Status reads as "R" (ready) or "r" (not ready) and command port writes as their byte: the
// hand-over of a command address and nothing else.
std::string handshake(const ScriptedBoard& board) {
  std::string text;
  for (const PortAccess& access : board.accesses()) {
    std::string entry;
    if (!access.write && access.port == LAN_STATUS_PORT) {
      entry = (access.value & LAN_STATUS_READY) != 0 ? "R" : "r";
    } else if (access.write && access.port == LAN_COMMAND_PORT) {
      entry = hex(&access.value, 1);
    } else {
      continue;
    }
    if (!text.empty()) text += ' ';
    text += entry;
  }
  return text;
}

using Commands = DriverTest;

void fill_result_address(std::uint16_t result_address) {
  command_block.result_address[0] = 0x00;
  command_block.result_address[1] = static_cast<std::uint8_t>(result_address >> 8);
  command_block.result_address[2] = static_cast<std::uint8_t>(result_address & 0xFF);
}

// ---- Every operation's block, byte for byte ---------------------------------------------------

// What an earlier command left in the block: a different value in every byte, so each byte an
// operation does not set shows as left alone.
constexpr CommandBlock EARLIER_BLOCK{
    0xB0, {0xB1, 0xB2, 0xB3}, 0xB4, {0xB5, 0xB6, 0xB7}, {0xB8, 0xB9}, 0xBA, 0xBB};

std::uint8_t send_message() {
  static const std::array<std::uint8_t, 0x0102> message{};
  return lan_send(0xA0, 0x2B, static_cast<std::uint16_t>(message.size()), message.data());
}
std::uint8_t receive_message() {
  static std::array<std::uint8_t, MESSAGE_SIZE> buffer{};
  return lan_receive(0xA0, MESSAGE_SIZE, buffer.data());
}

struct BlockCase {
  const char* name;
  bool at_program_start;  // the block all zero, as before the first command
  void (*operation)();
  std::uint8_t answer;
  const char* block;          // the twelve bytes the transporter found
  const char* address_bytes;  // the block's address as handed over
};

std::ostream& operator<<(std::ostream& out, const BlockCase& c) { return out << c.name; }

class CommandBlocks : public DriverTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(CommandBlocks, EachOperationWritesItsWholeBlockAndHandsOverItsAddress) {
  const BlockCase& c = GetParam();
  if (!c.at_program_start) command_block = EARLIER_BLOCK;
  board_.answers = {Answer{c.answer}};

  c.operation();
  ASSERT_EQ(board_.commands().size(), 1U);
  EXPECT_EQ(hex(board_.commands()[0].block), c.block)
      << "bytes: command, result address (3), target, data address (3), length (2), reserved, "
         "destination";
  EXPECT_EQ(hex(board_.commands()[0].address_bytes), c.address_bytes)
      << "the block's address, most significant byte first";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CommandBlocks,
    ::testing::Values(BlockCase{"Initialise", false, [] { lan_initialise(); }, 0x07,
                                "20 00 00 80 B4 B5 B6 B7 B8 B9 BA BB", "00 00 00"},
                      BlockCase{"VersionAsTheFirstCommand", true, test_version_number, 0x23,
                                "08 00 00 80 F8 00 00 00 00 00 00 00", "00 00 00"},
                      BlockCase{"VersionAfterAnother", false, test_version_number, 0x23,
                                "08 00 00 80 F8 00 00 B7 B8 B9 BA BB", "00 00 00"},
                      BlockCase{"Echo", false, [] { lan_echo(0x3F); }, RESULT_ECHO_PRESENT,
                                "02 00 00 80 3F B5 B6 B7 B8 B9 BA BB", "00 00 00"},
                      BlockCase{"Send", false, [] { send_message(); }, 0x00,
                                "40 00 00 80 A0 00 01 00 01 02 00 2B", "00 00 00"},
                      BlockCase{"Receive", false, [] { receive_message(); }, 0x00,
                                "F0 00 00 80 A0 00 01 00 01 00 00 BB", "00 00 00"},
                      BlockCase{"EndReceive", false, [] { lan_end_receive(0xA0); }, 0x00,
                                "10 00 00 90 A0 B5 B6 B7 B8 B9 BA BB", "00 00 10"}),
    [](const ::testing::TestParamInfo<BlockCase>& param) { return std::string(param.param.name); });

TEST_F(Commands, RunPlacesTheBlockPrimesTheResultHandsOverAndCollects) {
  command_block =
      CommandBlock{0x10, {0x00, 0x00, 0x90}, 0xA0, {0x00, 0x01, 0x00}, {0x01, 0x00}, 0x00, 0x2B};
  board_.answers = {Answer{0x3C, 2}};

  EXPECT_EQ(run_command(BOARD_END_COMMAND_AREA, BOARD_END_RESULT_AREA), 0x3C);
  EXPECT_EQ(trace(board_.accesses()),
            "out 124 10, out 120 00, "
            "out 126 10, out 126 00, out 126 00, out 126 90, out 126 A0, out 126 00, "
            "out 126 01, out 126 00, out 126 01, out 126 00, out 126 00, out 126 2B, "
            "out 124 90, out 120 00, out 126 FF, "
            "in 120 80, out 122 00, in 120 80, out 122 00, in 120 80, out 122 10, "
            "out 124 90, out 120 00, in 122 FF, in 122 FF, in 122 3C");
  // The counter stays at the result byte: another look finds the result again.
  EXPECT_EQ(board_.counter(), BOARD_END_RESULT_AREA);
  EXPECT_EQ(port_in(LAN_COMMAND_PORT), 0x3C);
}

struct Handshake {
  std::uint16_t block_address;
  std::uint16_t result_address;
  const char* ready_script;
  const char* expected;
};

std::ostream& operator<<(std::ostream& out, const Handshake& c) {
  return out << "block " << std::hex << c.block_address << ", ready script \"" << c.ready_script
             << '"';
}

class CommandHandshake : public DriverTest, public ::testing::WithParamInterface<Handshake> {};

TEST_P(CommandHandshake, EachAddressByteWaitsForReadyAndNothingWaitsAfterTheThird) {
  const Handshake& c = GetParam();
  fill_result_address(c.result_address);
  board_.ready_script = c.ready_script;
  board_.answers = {Answer{0x42}};

  EXPECT_EQ(run_command(c.block_address, c.result_address), 0x42);
  EXPECT_EQ(handshake(board_), c.expected);
}

INSTANTIATE_TEST_SUITE_P(ReadyScripts, CommandHandshake,
                         ::testing::Values(Handshake{0x000, 0x080, "", "R 00 R 00 R 00"},
                                           Handshake{0x000, 0x080, "--", "r r R 00 R 00 R 00"},
                                           Handshake{0x000, 0x080, "R---R", "R 00 r r r R 00 R 00"},
                                           Handshake{0x010, 0x090, "", "R 00 R 00 R 10"},
                                           Handshake{0x010, 0x090, "-R-R--",
                                                     "r R 00 r R 00 r r R 10"}));

struct ResultWait {
  std::uint16_t block_address;
  std::uint16_t result_address;
  std::uint32_t unanswered_polls;
  std::uint8_t result;
  const char* expected_after_handover;
};

std::ostream& operator<<(std::ostream& out, const ResultWait& c) {
  return out << "block " << std::hex << c.block_address << ", result " << int{c.result} << std::dec
             << " after " << c.unanswered_polls << " polls";
}

class CommandResult : public DriverTest, public ::testing::WithParamInterface<ResultWait> {};

TEST_P(CommandResult, PollsTheResultByteInPlaceUntilItLeavesPending) {
  const ResultWait& c = GetParam();
  fill_result_address(c.result_address);
  board_.answers = {Answer{c.result, c.unanswered_polls}};

  EXPECT_EQ(run_command(c.block_address, c.result_address), c.result);
  ASSERT_EQ(board_.commands().size(), 1U);
  EXPECT_EQ(board_.commands()[0].result_byte_at_handover, RESULT_PENDING);
  EXPECT_EQ(trace_after(board_, board_.commands()[0].access_index), c.expected_after_handover);
  EXPECT_EQ(board_.counter(), c.result_address);
  EXPECT_EQ(port_in(LAN_COMMAND_PORT), c.result);
  EXPECT_EQ(board_.counter(), c.result_address);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CommandResult,
    ::testing::Values(
        ResultWait{0x000, 0x080, 0, 0x00, "out 124 80, out 120 00, in 122 00"},
        ResultWait{0x000, 0x080, 3, 0xC0,
                   "out 124 80, out 120 00, in 122 FF, in 122 FF, in 122 FF, in 122 C0"},
        ResultWait{0x010, 0x090, 1, 0xFE, "out 124 90, out 120 00, in 122 FF, in 122 FE"}));

struct Deadline {
  const char* name;
  std::size_t not_ready_reads;  // status reads that show the ready bit clear
  bool never_ready;
  Answer answer;
  std::uint8_t expected;
  std::size_t expected_status_reads;
  std::size_t expected_result_reads;
};

std::ostream& operator<<(std::ostream& out, const Deadline& c) { return out << c.name; }

class CommandDeadline : public DriverTest, public ::testing::WithParamInterface<Deadline> {};

// With a tick before every step, each status read and each result poll is one tick of its wait.
TEST_P(CommandDeadline, EachWaitGivesUpAfterTheDeadlineAndNotBefore) {
  const Deadline& c = GetParam();
  fill_result_address(BOARD_RESULT_AREA);
  board_.ready_script = std::string(c.not_ready_reads, '-');
  board_.never_ready = c.never_ready;
  board_.answers = {c.answer};
  tick_every(1);

  EXPECT_EQ(run_command(BOARD_COMMAND_AREA, BOARD_RESULT_AREA), c.expected);
  EXPECT_EQ(count(false, LAN_STATUS_PORT), c.expected_status_reads);
  EXPECT_EQ(count(false, LAN_COMMAND_PORT), c.expected_result_reads);
  EXPECT_EQ(board_.commands().size(), c.never_ready ? 0U : 1U);
}

// Misses that leave the board its last chance: it shows up on the deadline's own tick.
constexpr std::uint32_t LAST_CHANCE = DEADLINE_TICKS - 1;

INSTANTIATE_TEST_SUITE_P(
    Transporters, CommandDeadline,
    ::testing::Values(
        Deadline{"ReadyOnTheDeadlineTick", LAST_CHANCE, false, Answer{0x42}, 0x42, LAST_CHANCE + 3,
                 1},
        Deadline{"NeverReady", 0, true, Answer{0x42}, RESULT_PENDING, DEADLINE_TICKS, 0},
        Deadline{"AnswersOnTheDeadlineTick", 0, false, Answer{0x42, LAST_CHANCE}, 0x42, 3,
                 DEADLINE_TICKS},
        Deadline{"NeverAnswers", 0, false, Answer{0x42, 0, true}, RESULT_PENDING, 3,
                 DEADLINE_TICKS},
        // The result wait has a deadline of its own, not what the ready wait left of one.
        Deadline{"SlowOnBothWaits", 40, false, Answer{0x42, LAST_CHANCE}, 0x42, 43,
                 DEADLINE_TICKS}),
    [](const ::testing::TestParamInfo<Deadline>& param) { return std::string(param.param.name); });

struct Rate {
  double tick_hz;
  std::uint32_t wait_ticks;  // ceil(3 s x rate), and one for a first tick that comes at once
};

std::ostream& operator<<(std::ostream& out, const Rate& c) { return out << c.tick_hz << " Hz"; }

class DeadlineAtAnyRate : public DriverTest, public ::testing::WithParamInterface<Rate> {};

// With a tick before every step, each wait starts just before a tick, as one may on any rate:
// it must outlast that tick and then the whole deadline, 3 s at least.
TEST_P(DeadlineAtAnyRate, EachWaitCountsOneTickMoreThanTheDeadline) {
  const Rate& c = GetParam();
  machine().set_tick_hz(c.tick_hz);
  fill_result_address(BOARD_RESULT_AREA);
  tick_every(1);

  board_.never_ready = true;
  EXPECT_EQ(run_command(BOARD_COMMAND_AREA, BOARD_RESULT_AREA), RESULT_PENDING);
  EXPECT_EQ(count(false, LAN_STATUS_PORT), c.wait_ticks);

  board_.never_ready = false;
  board_.answers = {Answer{0x42, 0, true}};
  const std::size_t status_reads = count(false, LAN_STATUS_PORT);
  EXPECT_EQ(run_command(BOARD_COMMAND_AREA, BOARD_RESULT_AREA), RESULT_PENDING);
  EXPECT_EQ(count(false, LAN_STATUS_PORT) - status_reads, 3U);
  EXPECT_EQ(count(false, LAN_COMMAND_PORT), c.wait_ticks);
}

INSTANTIATE_TEST_SUITE_P(Rates, DeadlineAtAnyRate,
                         ::testing::Values(Rate{0.2, 2}, Rate{0.1, 2}, Rate{0.34, 3},
                                           Rate{10000, 30001}));

TEST_F(Commands, EndReceiveWritesOnlyItsOwnBlockAndResultByte) {
  for (std::size_t i = 0; i < BOARD_DATA_AREA; ++i) {
    board_.memory[i] = static_cast<std::uint8_t>(0xC3 ^ i);
  }
  const std::array<std::uint8_t, BOARD_MEMORY_SIZE> before = board_.memory;
  // As a receive set-up leaves it.
  command_block = CommandBlock{
      LAN_CMD_RECEIVE, {0x00, 0x00, 0x80}, 0xA0, {0x00, 0x01, 0x00}, {0x01, 0x00}, 0x00, 0x2B};
  last_result = UNTOUCHED;
  board_.answers = {Answer{0x3C}};

  EXPECT_EQ(lan_end_receive(0xA0), 0x3C);
  EXPECT_EQ(last_result, UNTOUCHED);
  ASSERT_EQ(board_.commands().size(), 1U);
  EXPECT_EQ(hex(board_.commands()[0].address_bytes), "00 00 10");
  EXPECT_EQ(hex(board_.commands()[0].block), "10 00 00 90 A0 00 01 00 01 00 00 2B");

  std::string written;
  for (const PortAccess& access : board_.accesses()) {
    if (access.write && access.port == LAN_DATA_PORT) {
      char address[8];
      std::snprintf(address, sizeof address, "%s%03X", written.empty() ? "" : " ", access.address);
      written += address;
    }
  }
  EXPECT_EQ(written, "010 011 012 013 014 015 016 017 018 019 01A 01B 090");
  for (std::size_t i = 0; i < sizeof(CommandBlock); ++i) {
    EXPECT_EQ(board_.memory[BOARD_COMMAND_AREA + i], before[BOARD_COMMAND_AREA + i]);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(board_.memory[BOARD_RESULT_AREA + i], before[BOARD_RESULT_AREA + i]);
  }
}

}  // namespace
}  // namespace lanboard_test
