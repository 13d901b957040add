// The transporter operations: initialise, station number, echo, send, receive, end receive.
#include "lanboard/lanboard.h"

// Reads 0, itself a valid station, until lan_initialise has run its command.
std::uint8_t station_number;
// Changes only when a message arrives; a failed receive leaves the previous length.
std::uint16_t received_length;

namespace {

// Stores the address most significant byte first: 0x0100 becomes 00 01 00.
void set_address_field(std::uint8_t (&field)[3], std::uint16_t address) {
  field[0] = 0x00;  // board memory lies at the bottom of the 24-bit space
  field[1] = static_cast<std::uint8_t>(address >> 8);
  field[2] = static_cast<std::uint8_t>(address & 0xFF);
}

void set_length_field(std::uint8_t (&field)[2], std::uint16_t length) {
  field[0] = static_cast<std::uint8_t>(length >> 8);
  field[1] = static_cast<std::uint8_t>(length & 0xFF);
}

// RESULT_PENDING is not among these, so a transporter that stays silent is not tried again.
bool is_retry_code(std::uint8_t result) {
  return result == RESULT_NOT_LISTENING || result == RESULT_NO_REPLY;
}

}  // namespace

// Returns LAN_FAILED for a wrong pattern and also when the command times out, since RESULT_PENDING
// has the same value, 0xFF.
std::uint8_t lan_initialise() {
  // The check pattern goes where the first command block will lie.
  board_set_address(BOARD_COMMAND_AREA);
  board_write(BOARD_CHECK_PATTERN, sizeof BOARD_CHECK_PATTERN);
  board_set_address(BOARD_COMMAND_AREA);
  // Each read advances the address counter to the next pattern byte. With no device on the port
  // the first read gives 0xFF, not 0x00, and fails at once.
  for (const std::uint8_t expected : BOARD_CHECK_PATTERN) {
    if (port_in(LAN_DATA_PORT) != expected) return LAN_FAILED;
  }
  // Hooked only after the memory check, so a missing board leaves the timer vectors untouched.
  hook_tick_interrupt();
  command_block.command = LAN_CMD_INITIALISE;
  set_address_field(command_block.result_address, BOARD_RESULT_AREA);
  station_number = run_command(BOARD_COMMAND_AREA, BOARD_RESULT_AREA);
  return station_number;
}

std::uint8_t lan_station() { return station_number; }

std::uint8_t lan_echo(std::uint8_t station) {
  command_block.command = LAN_CMD_ECHO;
  set_address_field(command_block.result_address, BOARD_RESULT_AREA);
  command_block.target = station;
  last_result = run_command(BOARD_COMMAND_AREA, BOARD_RESULT_AREA);
  return last_result == RESULT_ECHO_PRESENT ? 0 : 1;
}

// Returns 0 when sent and 1 otherwise, with the reason in last_result. The caller keeps length
// within BOARD_DATA_AREA_SIZE.
std::uint8_t lan_send(std::uint8_t socket, std::uint8_t station, std::uint16_t length,
                      const std::uint8_t* buffer) {
  command_block.command = LAN_CMD_SEND;
  set_address_field(command_block.result_address, BOARD_RESULT_AREA);
  command_block.target = socket;
  set_address_field(command_block.data_address, BOARD_DATA_AREA);
  set_length_field(command_block.data_length, length);
  command_block.reserved = 0;
  command_block.destination = station;

  board_set_address(BOARD_DATA_AREA);
  // Written once for all attempts: run_command rewrites only the command block and the result
  // byte.
  board_write(buffer, length);

  for (std::int16_t attempt = 0; attempt < send_attempts; ++attempt) {
    last_result = run_command(BOARD_COMMAND_AREA, BOARD_RESULT_AREA);
    if (last_result < RESULT_FAILED) return 0;
    if (!is_retry_code(last_result)) return 1;
    // The pause follows the last refusal too: with two attempts and a delay of 1, two refusals
    // cost two pauses of about 50 ticks each.
    delay(retry_delay);
  }
  last_result = RESULT_GAVE_UP;
  return 1;
}

// The sender's number and LAN_FAILED share the return value, which works because stations end at
// 63.
std::uint8_t lan_receive(std::uint8_t socket, std::uint16_t size, std::uint8_t* buffer) {
  command_block.command = LAN_CMD_RECEIVE;
  set_address_field(command_block.result_address, BOARD_RESULT_AREA);
  command_block.target = socket;
  set_address_field(command_block.data_address, BOARD_DATA_AREA);
  set_length_field(command_block.data_length, size);
  command_block.reserved = 0;

  last_result = run_command(BOARD_COMMAND_AREA, BOARD_RESULT_AREA);
  if (last_result != RESULT_WAITING) return LAN_FAILED;

  // The counter still stands at the result byte, where run_command left it.
  tick_counter = receive_timeout;
  // The command port reads without advancing the counter, so each pass sees the same result byte
  // while tick_handler counts tick_counter down.
  while (port_in(LAN_COMMAND_PORT) == RESULT_WAITING) {
    if (tick_counter == 0) {
      // Ending the receive reuses command_block but has its own board areas. Its result is
      // dropped, and last_result records the timeout instead.
      static_cast<void>(lan_end_receive(socket));
      last_result = RESULT_TIMED_OUT;
      return LAN_FAILED;
    }
  }

  // Reading the same byte again through the data port moves the counter on, so the next three
  // reads must stay in this order.
  last_result = port_in(LAN_DATA_PORT);
  if (last_result != RESULT_RECEIVED) return LAN_FAILED;
  const std::uint8_t sender = port_in(LAN_DATA_PORT);
  const std::uint8_t length_high = port_in(LAN_DATA_PORT);
  const std::uint8_t length_low = port_in(LAN_DATA_PORT);
  // Bytes 01 and 2C give 300, which a 256-byte buffer cuts to 256.
  received_length = static_cast<std::uint16_t>(length_high << 8 | length_low);
  // The board may report more than the buffer holds: copy no more than fits.
  if (received_length > size) received_length = size;

  board_set_address(BOARD_DATA_AREA);
  board_read(buffer, received_length);
  return sender;
}

// Leaves last_result alone; the block's remaining fields keep the previous command's values, as
// only these three are set.
std::uint8_t lan_end_receive(std::uint8_t socket) {
  command_block.command = LAN_CMD_END_RECEIVE;
  set_address_field(command_block.result_address, BOARD_END_RESULT_AREA);
  command_block.target = socket;
  return run_command(BOARD_END_COMMAND_AREA, BOARD_END_RESULT_AREA);
}
