// The command block and how a command is run: place the block, prime the result byte, hand
// the block's address to the transporter, and wait for its result.
#include "lanboard/lanboard.h"
#include "machine/pc.h"

CommandBlock command_block;
std::uint8_t last_result;

namespace {

// Whether the firmware's tick count has run `limit` ticks since `start`.
bool deadline_passed(std::uint32_t start, std::uint32_t limit) {
  return pc::firmware_ticks() - start >= limit;
}

}  // namespace

std::uint8_t run_command(std::uint16_t block_address, std::uint16_t result_address) {
  board_set_address(block_address);
  board_write(reinterpret_cast<const std::uint8_t*>(&command_block), sizeof command_block);
  board_set_address(result_address);
  port_out(LAN_DATA_PORT, RESULT_PENDING);

  // A dead board must not hang the program: each wait gives up after the deadline, and the
  // result then reads as "no result yet", which every caller treats as failure. A wait starts
  // between two ticks, so its first tick may come at once: one tick more than the deadline's
  // makes the wait last the whole deadline at any tick rate.
  const std::uint32_t limit = pc::ticks_in_seconds(RUN_COMMAND_DEADLINE_SECONDS) + 1;
  const std::uint8_t address_bytes[3] = {0x00, static_cast<std::uint8_t>(block_address >> 8),
                                         static_cast<std::uint8_t>(block_address & 0xFF)};
  std::uint32_t start = pc::firmware_ticks();
  for (const std::uint8_t byte : address_bytes) {
    while ((port_in(LAN_STATUS_PORT) & LAN_STATUS_READY) == 0) {
      if (deadline_passed(start, limit)) return RESULT_PENDING;
    }
    port_out(LAN_COMMAND_PORT, byte);
  }

  board_set_address(result_address);
  start = pc::firmware_ticks();
  std::uint8_t result = RESULT_PENDING;
  while ((result = port_in(LAN_COMMAND_PORT)) == RESULT_PENDING) {
    if (deadline_passed(start, limit)) break;
  }
  return result;
}
