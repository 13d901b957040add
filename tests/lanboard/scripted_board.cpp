/*
 * Turns each port access into work on one 12-bit counter and the memory behind it, and logs it.
 * Data port accesses advance the counter, while command port reads leave it in place, so a driver
 * can poll one result byte. The third byte written to the command port hands over a block, which
 * is recorded and given an answer from the script. A delayed result and an arriving message both
 * land inside result_read, so they depend on polling and not on the clock.
 */
#include "scripted_board.h"

#include <algorithm>

namespace lanboard_test {

namespace {

constexpr std::uint16_t ADDRESS_MASK = BOARD_MEMORY_SIZE - 1;  // the counter's 12 bits
constexpr std::size_t ADDRESS_BYTES = 3;                       // a command address, MSB first

// Offsets of the fields the transporter itself reads from a block.
constexpr std::size_t BLOCK_COMMAND = 0;
constexpr std::size_t BLOCK_RESULT_HIGH = 2;
constexpr std::size_t BLOCK_RESULT_LOW = 3;

// Where a completed receive reports its sender and length.
constexpr std::uint16_t RECEIVE_SENDER = BOARD_RESULT_AREA + 1;
constexpr std::uint16_t RECEIVE_LENGTH = BOARD_RESULT_AREA + 2;

}  // namespace

// The board keeps a reference to the machine and releases its ports in the destructor, so the
// machine must outlive it.
ScriptedBoard::ScriptedBoard(machine::Machine& machine) : machine_(machine) {
  machine_.bus().claim(FIRST_PORT, LAST_PORT, *this);
}

ScriptedBoard::~ScriptedBoard() { machine_.bus().release(*this); }

std::uint8_t ScriptedBoard::read(std::uint16_t port) {
  // Saved first because a data port read moves the counter before the access is logged.
  const std::uint16_t address = counter_;
  std::uint8_t value = machine::FLOATING_BUS;
  switch (port) {
    case LAN_STATUS_PORT:
      value = status_read();
      break;
    case LAN_COMMAND_PORT:
      value = result_read();
      break;
    case LAN_ADDRESS_PORT:
      value = static_cast<std::uint8_t>(counter_ & 0xFF);
      break;
    case LAN_DATA_PORT:
      value = load(counter_);
      counter_ = (counter_ + 1) & ADDRESS_MASK;
      break;
    default:
      break;
  }
  accesses_.push_back(PortAccess{false, port, value, address, machine_.platform_ticks()});
  return value;
}

void ScriptedBoard::write(std::uint16_t port, std::uint8_t value) {
  // Logged before the switch: take_command_byte uses accesses_.size() - 1 as the index of the byte
  // being written.
  accesses_.push_back(PortAccess{true, port, value, counter_, machine_.platform_ticks()});
  switch (port) {
    case LAN_STATUS_PORT:
      // Bits above the counter's 12 are dropped: 0x1A written while the low byte is 5C gives
      // 0xA5C.
      counter_ = static_cast<std::uint16_t>(((value << 8) | (counter_ & 0xFF)) & ADDRESS_MASK);
      break;
    case LAN_COMMAND_PORT:
      take_command_byte(value);
      break;
    case LAN_ADDRESS_PORT:
      counter_ = static_cast<std::uint16_t>((counter_ & 0xF00) | value);
      break;
    case LAN_DATA_PORT:
      memory[counter_] = value;
      counter_ = (counter_ + 1) & ADDRESS_MASK;
      break;
    default:
      break;
  }
}

// Each status read uses up one character, so "--" gives two reads with the bit clear and then set
// ones. While never_ready holds, the script does not advance.
std::uint8_t ScriptedBoard::status_read() {
  bool ready = !never_ready;
  if (ready && ready_position_ < ready_script.size()) {
    ready = ready_script[ready_position_++] != '-';
  }
  const auto high_bits = static_cast<std::uint8_t>((counter_ >> 8) & LAN_STATUS_ADDRESS_BITS);
  return static_cast<std::uint8_t>((ready ? LAN_STATUS_READY : 0) | high_bits);
}

// With unanswered_polls at 2, two reads count down and the third writes the result and returns it.
// Reads count only while the counter stands on the result byte.
std::uint8_t ScriptedBoard::result_read() {
  if (pending_answer_ && counter_ == pending_answer_->address) {
    if (pending_answer_->polls_left == 0) {
      // Copied because reset() ends the life of the stored answer.
      const PendingAnswer answer = *pending_answer_;
      pending_answer_.reset();
      write_result(answer.address, answer.result, answer.command);
    } else {
      --pending_answer_->polls_left;
    }
  }
  // Tested after the delayed answer, which may have just started the receive. With waiting_reads
  // at 1, one read returns RESULT_WAITING and the next lands the message. A test must leave
  // arrival set while a receive is pending.
  if (receive_pending_ && counter_ == receive_result_address_ &&
      waiting_reads_seen_ == arrival->waiting_reads) {
    land_arrival();
  }
  const std::uint8_t value = load(counter_);
  if (receive_pending_ && counter_ == receive_result_address_ && value == RESULT_WAITING) {
    ++waiting_reads_seen_;
  }
  return value;
}

void ScriptedBoard::take_command_byte(std::uint8_t byte) {
  address_bytes_.push_back(byte);
  if (address_bytes_.size() < ADDRESS_BYTES) return;

  HandedCommand command;
  std::copy(address_bytes_.begin(), address_bytes_.end(), command.address_bytes.begin());
  address_bytes_.clear();
  // The first address byte is recorded but plays no part here: 00 01 F0 names block 0x1F0.
  command.block_address = static_cast<std::uint16_t>(
      (command.address_bytes[1] << 8 | command.address_bytes[2]) & ADDRESS_MASK);
  for (std::size_t i = 0; i < command.block.size(); ++i) {
    command.block[i] = memory[(command.block_address + i) & ADDRESS_MASK];
  }
  const auto result_address = static_cast<std::uint16_t>(
      (command.block[BLOCK_RESULT_HIGH] << 8 | command.block[BLOCK_RESULT_LOW]) & ADDRESS_MASK);
  // Taken before any answer is written, so a test can see what the driver left there.
  command.result_byte_at_handover = memory[result_address];
  command.access_index = accesses_.size() - 1;

  // commands_ does not hold this command yet, so its size is this command's index. With two
  // answers, the third command gets min(2, 1), the second answer again.
  const Answer answer =
      answers.empty() ? Answer{} : answers[std::min(commands_.size(), answers.size() - 1)];
  const std::uint8_t code = command.block[BLOCK_COMMAND];
  commands_.push_back(command);

  // A new command ends whatever the transporter was doing for an earlier one.
  pending_answer_.reset();
  receive_pending_ = false;
  if (answer.mute) return;
  if (answer.unanswered_polls == 0) {
    write_result(result_address, answer.result, code);
  } else {
    pending_answer_ = PendingAnswer{result_address, answer.result, code, answer.unanswered_polls};
  }
}

void ScriptedBoard::write_result(std::uint16_t address, std::uint8_t result, std::uint8_t command) {
  memory[address] = result;
  if (command == LAN_CMD_RECEIVE && result == RESULT_WAITING && arrival) {
    receive_pending_ = true;
    receive_result_address_ = address;
    waiting_reads_seen_ = 0;
  }
}

std::uint8_t ScriptedBoard::load(std::uint16_t address) const {
  const std::uint8_t value = memory[address];
  // Memory itself stays intact, and the default of -1 matches no address.
  return static_cast<int>(address) == misread_address ? static_cast<std::uint8_t>(value ^ 0x01)
                                                      : value;
}

void ScriptedBoard::land_arrival() {
  receive_pending_ = false;
  for (std::size_t i = 0; i < arrival->data.size(); ++i) {
    memory[(BOARD_DATA_AREA + i) & ADDRESS_MASK] = arrival->data[i];
  }
  memory[RECEIVE_SENDER] = arrival->sender;
  memory[RECEIVE_LENGTH] = static_cast<std::uint8_t>(arrival->length >> 8);
  memory[RECEIVE_LENGTH + 1] = static_cast<std::uint8_t>(arrival->length & 0xFF);
  // Written last, so the completion code stands even if the data wrapped round onto the result
  // byte.
  memory[receive_result_address_] = arrival->completion;
}

}  // namespace lanboard_test
