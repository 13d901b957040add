// The transporter operations: initialise, echo, send and receive, their results and what they
// leave in last_result, station_number and received_length.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "driver_test.h"

namespace lanboard_test {
namespace {

constexpr std::uint8_t FILLER = 0xEE;  // what the caller's buffer holds before a receive

using Operations = DriverTest;

// ---- lan_initialise ------------------------------------------------------------------------

TEST_F(Operations, InitialiseChecksThePatternThenHooksTheTickAndRunsInitialise) {
  // As the Test Station's version check leaves the block.
  command_block =
      CommandBlock{LAN_CMD_VERSION, {0x00, 0x00, 0x80}, LAN_VERSION_TARGET, {}, {}, 0, 0};
  // Read before lan_initialise changes the vector, to find the same handler again under
  // TICK_CHAIN_INTERRUPT at the end.
  const machine::InterruptHandler platform = machine().interrupts().vector(TICK_INTERRUPT);
  last_result = UNTOUCHED;
  board_.answers = {Answer{0x07}};

  EXPECT_EQ(lan_initialise(), 0x07);
  // The result byte of the initialise command is the station's own number: it is returned, stored
  // and handed out by lan_station(). last_result stays as it was, unlike after an echo, send or
  // receive.
  EXPECT_EQ(station_number, 0x07);
  EXPECT_EQ(lan_station(), 0x07);
  EXPECT_EQ(last_result, UNTOUCHED);
  // Four accesses for each half of the check and two before each to set the address, 12 in all.
  // The address has to be set again before reading back, because each access to the data port
  // moves it on by one.
  EXPECT_EQ(trace(board_.accesses(), 0, 12),
            "out 124 00, out 120 00, out 126 00, out 126 FF, out 126 55, out 126 AA, "
            "out 124 00, out 120 00, in 126 00, in 126 FF, in 126 55, in 126 AA");
  ASSERT_EQ(board_.commands().size(), 1U);
  EXPECT_EQ(hex(board_.commands()[0].address_bytes), "00 00 00");
  // F8 is the target the version command left behind. Initialise writes the command byte and the
  // result address and leaves the other bytes alone.
  EXPECT_EQ(hex(board_.commands()[0].block), "20 00 00 80 F8 00 00 00 00 00 00 00");
  // The driver's handler takes the tick vector and the previous one moves to the chain vector, so
  // the platform's handler can still be reached.
  EXPECT_EQ(machine().interrupts().vector(TICK_INTERRUPT), tick_handler);
  EXPECT_EQ(machine().interrupts().vector(TICK_CHAIN_INTERRUPT), platform);
}

class InitialiseMisread : public DriverTest, public ::testing::WithParamInterface<int> {};

TEST_P(InitialiseMisread, AWrongByteFailsAtOnceWithNothingInstalledAndNothingSent) {
  const int place = GetParam();
  // The pattern is written from address 0, so a byte's place in the pattern is also its board
  // address.
  board_.misread_address = place;
  const machine::InterruptHandler platform = machine().interrupts().vector(TICK_INTERRUPT);
  station_number = 0x2A;
  last_result = UNTOUCHED;

  EXPECT_EQ(lan_initialise(), LAN_FAILED);
  EXPECT_EQ(station_number, 0x2A);
  EXPECT_EQ(last_result, UNTOUCHED);
  EXPECT_EQ(machine().interrupts().vector(TICK_INTERRUPT), platform);
  EXPECT_EQ(machine().interrupts().vector(TICK_CHAIN_INTERRUPT), nullptr);
  // The check stops at the wrong byte, and the transporter hears nothing.
  EXPECT_EQ(count(false, LAN_DATA_PORT), static_cast<std::size_t>(place) + 1);
  // Without a status read or a command port write, no command address was handed over, so a board
  // that fails the check is not asked to do anything.
  EXPECT_EQ(count(false, LAN_STATUS_PORT), 0U);
  EXPECT_EQ(count(true, LAN_COMMAND_PORT), 0U);
}

// The end of Range is excluded, so the places are 0 to 3, one for each pattern byte. With place 2
// the test expects three data port reads: two good bytes and the wrong one.
INSTANTIATE_TEST_SUITE_P(PatternPlaces, InitialiseMisread, ::testing::Range(0, 4));

// ---- lan_echo ------------------------------------------------------------------------------

struct EchoCase {
  std::uint8_t result;
  // What lan_echo returns: 0 for present, 1 for anything else.
  std::uint8_t expected;
};

std::ostream& operator<<(std::ostream& out, const EchoCase& c) {
  // The cast to int matters: a uint8_t would be written to the stream as a character.
  return out << "result " << std::hex << int{c.result};
}

class Echo : public DriverTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(Echo, OnlyEchoPresentMeansPresentAndTheResultIsKept) {
  board_.answers = {Answer{GetParam().result}};
  EXPECT_EQ(lan_echo(0x3F), GetParam().expected);
  EXPECT_EQ(last_result, GetParam().result);
  ASSERT_EQ(board_.commands().size(), 1U);
  // 14 characters are the first five bytes, 5 x 2 digits and 4 blanks: command, result address and
  // target. An echo leaves the rest of the block as it finds it.
  EXPECT_EQ(hex(board_.commands()[0].block).substr(0, 14), "02 00 00 80 3F");
}

// 0x00 counts as absent here although lan_send takes it as success, so the two can't share one
// test of the result.
INSTANTIATE_TEST_SUITE_P(Results, Echo,
                         ::testing::Values(EchoCase{RESULT_ECHO_PRESENT, 0}, EchoCase{0x00, 1},
                                           EchoCase{0x01, 1}, EchoCase{0x80, 1}, EchoCase{0xBF, 1},
                                           EchoCase{0xC1, 1}, EchoCase{0xFE, 1}));

// ---- lan_send ------------------------------------------------------------------------------

struct SendCase {
  const char* name;
  // Signed, so a negative count is possible; like 0 it allows no attempt, and the send ends with
  // RESULT_GAVE_UP.
  std::int16_t attempts;
  std::uint16_t delay_units;
  std::vector<std::uint8_t> results;  // the last one answers every further attempt
  std::uint8_t expected;
  std::size_t expected_commands;
  // One entry for each refused attempt, the last one included: two attempts that are both refused
  // give {50, 50}, as the pause comes before the driver sees that no attempt is left.
  std::vector<std::uint32_t> expected_pauses;  // in ticks
  std::uint8_t expected_last_result;
};

std::ostream& operator<<(std::ostream& out, const SendCase& c) { return out << c.name; }

class Send : public DriverTest, public ::testing::WithParamInterface<SendCase> {};

// With a tick before every step, a pause shows as ticks that pass between two port accesses.
TEST_P(Send, RetriesRefusalsWithAPauseAfterEachAndStopsAtAnythingElse) {
  const SendCase& c = GetParam();
  send_attempts = c.attempts;
  retry_delay = c.delay_units;
  for (const std::uint8_t result : c.results) board_.answers.push_back(Answer{result});
  // The pauses are timed by tick_counter, which needs the driver's tick handler. lan_initialise is
  // not called here, so the test hooks the interrupt itself.
  hook_tick_interrupt();
  tick_every(1);
  last_result = UNTOUCHED;
  const std::array<std::uint8_t, 5> message{'H', 'E', 'L', 'L', 'O'};

  EXPECT_EQ(lan_send(MESSAGE_SOCKET, 7, message.size(), message.data()), c.expected);
  EXPECT_EQ(last_result, c.expected_last_result);
  EXPECT_EQ(board_.commands().size(), c.expected_commands);
  for (const HandedCommand& command : board_.commands()) {
    // Every attempt must hand over the same block: length 00 05 for the five letters, and
    // destination 07 as the last byte.
    ASSERT_EQ(hex(command.block), "40 00 00 80 A0 00 01 00 00 05 00 07");
  }
  EXPECT_EQ(waits_between_accesses(), c.expected_pauses);

  // The message went into the data area once, ahead of the first attempt.
  std::size_t placed = 0;
  std::size_t last_placed = 0;
  for (std::size_t i = 0; i < board_.accesses().size(); ++i) {
    const PortAccess& access = board_.accesses()[i];
    // The command block and the result byte go through the same data port at lower addresses; the
    // address test leaves them out, so just the message bytes are counted.
    if (access.write && access.port == LAN_DATA_PORT && access.address >= BOARD_DATA_AREA) {
      ++placed;
      last_placed = i;
    }
  }
  // Five writes however many attempts follow, even 1000: a retry hands over the block again but
  // does not copy the message again. With no attempts allowed the message is still copied.
  EXPECT_EQ(placed, message.size());
  EXPECT_TRUE(std::equal(message.begin(), message.end(), &board_.memory[BOARD_DATA_AREA]));
  // The cases that allow no attempt have no first command to compare with, and indexing the empty
  // list would be undefined.
  if (!board_.commands().empty()) {
    EXPECT_LT(last_placed, board_.commands()[0].access_index);
  }
}

const std::vector<std::uint32_t> NO_PAUSE;

// A pause of n units shows as 50 n ticks: the store that starts it is a step, with a tick of
// its own before it, and the wait then ends at its (50 n - 1)-th tick.

INSTANTIATE_TEST_SUITE_P(
    Results, Send,
    ::testing::Values(
        SendCase{"SentAtOnce", 2, 1, {0x00}, 0, 1, NO_PAUSE, 0x00},
        SendCase{"AnyCodeBelow80IsSent", 2, 1, {0x7F}, 0, 1, NO_PAUSE, 0x7F},
        SendCase{"FailureIsFinal", 2, 1, {0x81}, 1, 1, NO_PAUSE, 0x81},
        SendCase{"OtherHighCodeIsFinal", 2, 1, {0xC0}, 1, 1, NO_PAUSE, 0xC0},
        SendCase{"NoReplyThenSent", 2, 1, {0x82, 0x05}, 0, 2, {50}, 0x05},
        SendCase{"TwoRefusalsThenSent", 3, 3, {0x80, 0x82, 0x00}, 0, 3, {150, 150}, 0x00},
        SendCase{"RefusedThenFailed", 3, 1, {0x80, 0x81}, 1, 2, {50}, 0x81},
        SendCase{"GoodStationGivesUp", 2, 1, {0x80}, 1, 2, {50, 50}, RESULT_GAVE_UP},
        SendCase{"TestStationGivesUp",
                 1000,
                 3,
                 {0x82},
                 1,
                 1000,
                 std::vector<std::uint32_t>(1000, 150),
                 RESULT_GAVE_UP},
        SendCase{"NoAttemptsAllowed", 0, 1, {0x00}, 1, 0, NO_PAUSE, RESULT_GAVE_UP},
        SendCase{"NegativeAttemptsAllowNone", -1, 1, {0x00}, 1, 0, NO_PAUSE, RESULT_GAVE_UP}),
    [](const ::testing::TestParamInfo<SendCase>& param) { return std::string(param.param.name); });

TEST_F(Operations, SendOfNothingCopiesNothingAndSendsLengthZero) {
  // 0x77 is not among the message bytes 1 to 4, so even one copied byte would break the check at
  // the end. The pointer is valid and the length alone stops the copy.
  std::fill(board_.memory.begin() + BOARD_DATA_AREA, board_.memory.end(), 0x77);
  const std::array<std::uint8_t, 4> message{1, 2, 3, 4};

  EXPECT_EQ(lan_send(MESSAGE_SOCKET, 3, 0, message.data()), 0);
  ASSERT_EQ(board_.commands().size(), 1U);
  EXPECT_EQ(hex(board_.commands()[0].block), "40 00 00 80 A0 00 01 00 00 00 00 03");
  EXPECT_TRUE(std::all_of(board_.memory.begin() + BOARD_DATA_AREA, board_.memory.end(),
                          [](std::uint8_t byte) { return byte == 0x77; }));
}

// ---- lan_receive ---------------------------------------------------------------------------

class Receive : public DriverTest {
 protected:
  // 0x1234 is 4660, more than any size these tests pass, so it can't be mistaken for a length the
  // driver stored.
  static constexpr std::uint16_t EARLIER_LENGTH = 0x1234;
  // lan_receive does not set the destination byte, so this value turns up as the last byte of the
  // expected blocks.
  static constexpr std::uint8_t EARLIER_DESTINATION = 0x2B;

  Receive() {
    hook_tick_interrupt();
    buffer_.fill(FILLER);
    received_length = EARLIER_LENGTH;
    command_block.destination = EARLIER_DESTINATION;  // left there by an earlier send
    last_result = UNTOUCHED;
    for (std::size_t i = BOARD_DATA_AREA; i < BOARD_MEMORY_SIZE; ++i) {
      // Consecutive bytes differ by 5 modulo 256, so no value repeats within 256 addresses and a
      // copy from a wrong offset shows. The data area starts at 0x100, so it begins 07, 0C, 11.
      // The length cases bring no bytes of their own and rely on this pattern.
      board_.memory[i] = static_cast<std::uint8_t>(i * 5 + 7);
    }
  }

  std::uint8_t receive(std::uint16_t size = MESSAGE_SIZE) {
    return lan_receive(MESSAGE_SOCKET, size, buffer_.data());
  }
  // Bytes of the buffer from `from` on that still hold what they held before the receive.
  std::size_t untouched_from(std::size_t from) const {
    // This counts the bytes still holding FILLER, so a test compares it with buffer_.size() -
    // from; one overwritten byte makes it smaller.
    return static_cast<std::size_t>(
        std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(from), buffer_.end(), FILLER));
  }
  bool buffer_holds_board_data(std::size_t count) const {
    return std::equal(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count),
                      board_.memory.begin() + BOARD_DATA_AREA);
  }
  std::size_t data_area_reads() const {
    return static_cast<std::size_t>(
        std::count_if(board_.accesses().begin(), board_.accesses().end(), [](const PortAccess& a) {
          // The result area is read through the same port at lower addresses, so the address has
          // to be checked as well as the port.
          return !a.write && a.port == LAN_DATA_PORT && a.address >= BOARD_DATA_AREA;
        }));
  }

  // Larger than any size handed to lan_receive here, to see that nothing lands past it.
  std::array<std::uint8_t, 300> buffer_{};
};

class ReceiveSetUpRefused : public Receive, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(ReceiveSetUpRefused, FailsAtOnceWithoutWaitingOrEndingTheReceive) {
  const std::uint8_t code = GetParam();
  board_.answers = {Answer{code}};

  EXPECT_EQ(receive(), LAN_FAILED);
  EXPECT_EQ(last_result, code);
  ASSERT_EQ(board_.commands().size(), 1U);
  EXPECT_EQ(hex(board_.commands()[0].block), "F0 00 00 80 A0 00 01 00 01 00 00 2B");
  // The last access is the read of the set-up's own result, so no poll for a message followed it.
  EXPECT_EQ(trace(board_.accesses(), board_.accesses().size() - 1), "in 122 " + hex(&code, 1));
  // Not even the store that starts the time-out took place: the result is judged before the wait
  // begins.
  EXPECT_EQ(counter_reads(), 0U);
  EXPECT_EQ(received_length, EARLIER_LENGTH);
  EXPECT_EQ(untouched_from(0), buffer_.size());
}

// 0x00 is a refusal here, though it means sent for lan_send. The set-up has to answer
// RESULT_WAITING for the receive to go on.
INSTANTIATE_TEST_SUITE_P(Codes, ReceiveSetUpRefused,
                         ::testing::Values(0x00, 0x01, 0x7F, 0x80, RESULT_TIMED_OUT));

class ReceiveTimeOut : public Receive, public ::testing::WithParamInterface<std::uint16_t> {};

// A tick every fourth step: the wait polls and reads the counter between any two ticks.
TEST_P(ReceiveTimeOut, EndsTheReceiveOnceAfterExactlyTheTimeOutsTicks) {
  receive_timeout = GetParam();
  // The first answer is for the receive set-up, the second for the end receive sent when the
  // time-out expires.
  board_.answers = {Answer{RESULT_WAITING}, Answer{0x3C}};
  tick_every(4);

  EXPECT_EQ(receive(), LAN_FAILED);
  // The 0x3C that answers the end receive must not replace the time-out in last_result.
  EXPECT_EQ(last_result, RESULT_TIMED_OUT);
  ASSERT_EQ(board_.commands().size(), 2U);
  EXPECT_EQ(hex(board_.commands()[1].address_bytes), "00 00 10");
  // The end receive changes command, result address and target. Data address, length and
  // destination are still those of the set-up.
  EXPECT_EQ(hex(board_.commands()[1].block), "10 00 00 90 A0 00 01 00 01 00 00 2B");
  EXPECT_EQ(board_.memory[BOARD_END_RESULT_AREA], 0x3C);  // answered, and ignored

  // From the set-up's result, read just before the counter is started, to the end receive.
  const std::vector<PortAccess>& accesses = board_.accesses();
  // After the hand-over come two writes that set the address of the result byte, then its first
  // read: the third access. The assertion on the next line guards this offset.
  const std::size_t setup_result = board_.commands()[0].access_index + 3;
  ASSERT_EQ(trace(accesses, setup_result, setup_result + 1), "in 122 FE");
  std::size_t end_receive = setup_result + 1;
  // Steps over the polls up to the first write to the address port, with which the end receive
  // command begins. Each access in between must be a read of the still waiting result byte.
  while (end_receive < accesses.size() &&
         !(accesses[end_receive].write && accesses[end_receive].port == LAN_ADDRESS_PORT)) {
    ASSERT_EQ(trace(accesses, end_receive, end_receive + 1), "in 122 FE");
    ++end_receive;
  }
  // The loop also ends when the accesses run out, so this has to hold before the element is used.
  ASSERT_LT(end_receive, accesses.size());
  // Both accesses carry the tick count of their moment. For a time-out of 200 the end receive must
  // start exactly 200 ticks after the set-up's result was read.
  EXPECT_EQ(accesses[end_receive].ticks - accesses[setup_result].ticks, GetParam());

  EXPECT_EQ(received_length, EARLIER_LENGTH);
  EXPECT_EQ(untouched_from(0), buffer_.size());
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, ReceiveTimeOut, ::testing::Values(1, 200, 3000));

TEST_F(Receive, MessageAlreadyThereAtTheFirstPollIsTakenWhateverTheCounter) {
  receive_timeout = 0;  // a counter that would read as expired at once
  board_.answers = {Answer{RESULT_WAITING}};
  board_.arrival = Arrival{1, RESULT_RECEIVED, 9, 4, {0x01, 0x02, 0x03, 0x04}};

  EXPECT_EQ(receive(), 9);
  EXPECT_EQ(last_result, RESULT_RECEIVED);
  EXPECT_EQ(received_length, 4);
  EXPECT_EQ(hex(buffer_.data(), 4), "01 02 03 04");
  EXPECT_EQ(untouched_from(4), buffer_.size() - 4);
  // The poll comes before the look at the counter. The other way round, a time-out of 0 would end
  // the receive although the message is there.
  EXPECT_EQ(counter_reads(), 1U) << "the store of the time-out, and no look at it";
  EXPECT_EQ(board_.commands().size(), 1U);
}

TEST_F(Receive, ArrivalCopiesTheReportedBytesAndReturnsTheSender) {
  std::vector<std::uint8_t> message(16);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(0x30 + i);
  board_.answers = {Answer{RESULT_WAITING}};
  board_.arrival = Arrival{7, RESULT_RECEIVED, 5, 16, message};
  tick_every(4);

  EXPECT_EQ(receive(), 5);
  EXPECT_EQ(last_result, RESULT_RECEIVED);
  EXPECT_EQ(received_length, 16);
  EXPECT_EQ(hex(buffer_.data(), 16), hex(message.data(), message.size()));
  EXPECT_EQ(untouched_from(16), buffer_.size() - 16);
  EXPECT_EQ(board_.commands().size(), 1U);

  // The result area through the data port, then the data area from its start.
  const std::vector<PortAccess>& accesses = board_.accesses();
  // 23 is the seven accesses traced below and 16 data bytes. With fewer accesses the unsigned
  // subtraction would wrap to a huge index.
  ASSERT_GE(accesses.size(), 23U);
  // The command port shows the result byte without moving the address, so the data port reads it
  // again as the first of four: code 00, sender 05, length 00 10, which is 16. Then the address is
  // set to 0x100, low byte first.
  EXPECT_EQ(trace(accesses, accesses.size() - 23, accesses.size() - 16),
            "in 122 00, in 126 00, in 126 05, in 126 00, in 126 10, out 124 00, out 120 01");
  EXPECT_EQ(data_area_reads(), 16U);
}

struct LengthCase {
  std::uint16_t reported;
  std::uint16_t size;
  std::uint16_t expected;
};

std::ostream& operator<<(std::ostream& out, const LengthCase& c) {
  return out << c.reported << " reported, buffer of " << c.size;
}

class ReceiveLength : public Receive, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReceiveLength, CopiesTheReportedLengthButNeverMoreThanTheBuffer) {
  const LengthCase& c = GetParam();
  board_.answers = {Answer{RESULT_WAITING}};
  board_.arrival = Arrival{2, RESULT_RECEIVED, 0x21, c.reported, {}};

  EXPECT_EQ(receive(c.size), 0x21);
  // received_length is the number of bytes copied, not the number reported: 40 reported into a
  // buffer of 16 gives 16.
  EXPECT_EQ(received_length, c.expected);
  EXPECT_TRUE(buffer_holds_board_data(c.expected));
  EXPECT_EQ(untouched_from(c.expected), buffer_.size() - c.expected);
  EXPECT_EQ(data_area_reads(), c.expected);
  ASSERT_EQ(board_.commands().size(), 1U);
  char block[40];
  // The block carries the caller's buffer size, high byte first: 256 becomes 01 00 and 16 becomes
  // 00 10. The text is 35 characters long and fits the array with its end mark.
  std::snprintf(block, sizeof block, "F0 00 00 80 A0 00 01 00 %02X %02X 00 2B", c.size >> 8,
                c.size & 0xFF);
  EXPECT_EQ(hex(board_.commands()[0].block), block);
}

// 257 is 0x0101 and 3840 is 0x0F00, so a driver that looked at the low byte alone would take them
// for 1 and 0 instead of cutting both to 256.
INSTANTIATE_TEST_SUITE_P(Lengths, ReceiveLength,
                         ::testing::Values(LengthCase{16, 16, 16}, LengthCase{40, 16, 16},
                                           LengthCase{0, 16, 0}, LengthCase{255, 256, 255},
                                           LengthCase{257, 256, 256}, LengthCase{3840, 256, 256}));

class ReceiveCompletion : public Receive, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(ReceiveCompletion, AnythingButReceivedCopiesNothing) {
  const std::uint8_t code = GetParam();
  board_.answers = {Answer{RESULT_WAITING}};
  // Sender, length and data are all there, so the code alone must keep the driver from copying.
  board_.arrival = Arrival{3, code, 5, 16, std::vector<std::uint8_t>(16, 0x41)};
  tick_every(4);

  EXPECT_EQ(receive(), LAN_FAILED);
  EXPECT_EQ(last_result, code);
  EXPECT_EQ(received_length, EARLIER_LENGTH);
  EXPECT_EQ(untouched_from(0), buffer_.size());
  // The wait ended by itself, so no end receive is sent, unlike after a time-out.
  EXPECT_EQ(board_.commands().size(), 1U);
  // The completion code is the last thing read.
  EXPECT_EQ(trace(board_.accesses(), board_.accesses().size() - 1), "in 126 " + hex(&code, 1));
}

// 0xFD and 0xFF sit on either side of the waiting code 0xFE: the wait must end at any other value,
// not just at a smaller one.
INSTANTIATE_TEST_SUITE_P(Codes, ReceiveCompletion, ::testing::Values(0x01, 0x80, 0xFD, 0xFF));

// ---- A transporter that never takes a command or never answers -----------------------------

struct DeadCase {
  const char* name;
  // A plain function pointer without parameters, so the wrappers below fix the arguments of each
  // operation.
  std::uint8_t (*operation)();
  std::uint8_t expected;
  std::uint8_t expected_last_result;
};

std::ostream& operator<<(std::ostream& out, const DeadCase& c) { return out << c.name; }

std::uint8_t initialise() { return lan_initialise(); }
std::uint8_t echo() { return lan_echo(0); }
std::uint8_t send() {
  static const std::uint8_t message[] = {'x'};
  return lan_send(MESSAGE_SOCKET, 0, sizeof message, message);
}
std::uint8_t receive() {
  static std::uint8_t buffer[MESSAGE_SIZE];
  return lan_receive(MESSAGE_SOCKET, MESSAGE_SIZE, buffer);
}

class DeadTransporter : public DriverTest,
                        public ::testing::WithParamInterface<std::tuple<DeadCase, bool>> {};

// With a tick before every step, each status read or result poll is one tick of the wait.
TEST_P(DeadTransporter, OperationFailsWithPendingAfterTheDeadlineAndDoesNotRetry) {
  // `mute` chooses the kind of failure: true takes the command and gives no result, false does not
  // become ready for the first address byte.
  const auto& [c, mute] = GetParam();
  board_.never_ready = !mute;
  board_.answers = {Answer{0x00, 0, mute}};
  last_result = UNTOUCHED;
  tick_every(1);

  EXPECT_EQ(c.operation(), c.expected);
  // RESULT_PENDING lets a caller tell a dead transporter from an absent station, as lan_echo
  // returns 1 for both. Initialise leaves last_result alone here too.
  EXPECT_EQ(last_result, c.expected_last_result);
  // One command even for a send, which tries again after 0x80 or 0x82: a missing answer is final.
  EXPECT_EQ(board_.commands().size(), mute ? 1U : 0U);
  // The whole deadline is spent on one port: on the result byte when the answer is missing, on the
  // status when the board is not ready.
  EXPECT_EQ(count(false, mute ? LAN_COMMAND_PORT : LAN_STATUS_PORT), DEADLINE_TICKS);
  EXPECT_EQ(counter_reads(), 0U);  // no pause and no wait for a message
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DeadTransporter,
    ::testing::Combine(::testing::Values(DeadCase{"Initialise", initialise, LAN_FAILED, UNTOUCHED},
                                         DeadCase{"Echo", echo, 1, RESULT_PENDING},
                                         DeadCase{"Send", send, 1, RESULT_PENDING},
                                         DeadCase{"Receive", receive, LAN_FAILED, RESULT_PENDING}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<DeadCase, bool>>& param) {
      // Both parts are needed for unique names, as each operation runs twice, for example
      // SendNeverReady and SendNeverAnswers.
      return std::string(std::get<0>(param.param).name) +
             (std::get<1>(param.param) ? "NeverAnswers" : "NeverReady");
    });

}  // namespace
}  // namespace lanboard_test
