// Board hardware checks: the address counter, board memory, the board interrupt and the
// wire modification, all at the level of the board's ports.
#include "lanboard/lanboard.h"
#include "machine/dos.h"
#include "machine/pc.h"
#include "teststation/teststation.h"

namespace {
constexpr std::uint8_t ATTACH_BOARD_HANDLER = 1;  // function code in AL
constexpr std::uint8_t FIRMWARE_BOARD_SERVICE = 0xF4;
constexpr std::uint8_t FIRMWARE_RETURN_SERVICE = 0xEE;
constexpr int INTERRUPT_TEST_WRITES = 12;
constexpr std::uint16_t INTERRUPT_WAIT_PASSES = 0x9000;
}  // namespace

// Carries the result from board_interrupt_handler to test_interrupt, which clears it before
// provoking the board and returns whatever it holds after the wait.
machine::SharedWord interrupt_flag;

// Reads the loaded address back in two parts: for 0x333 the address port gives 0x33 and the masked
// status port 3, and (3 << 8) | 0x33 makes 0x333 again for the caller to compare.
std::uint16_t test_counters() {
  board_set_address(COUNTER_TEST_ADDRESS);
  const std::uint16_t low = port_in(LAN_ADDRESS_PORT);
  const std::uint16_t high = port_in(LAN_STATUS_PORT) & LAN_STATUS_ADDRESS_BITS;
  return static_cast<std::uint16_t>((high << 8) | low);
}

// Each word goes out low byte first and must be read back in that order. The address is set once
// per pass, so the loops rely on every data port access moving on one byte.
void test_memory(std::uint16_t start, std::int16_t count) {
  board_set_address(0);
  for (std::int16_t k = 0; k < count; ++k) {
    const auto value = static_cast<std::uint16_t>(start + k);
    port_out(LAN_DATA_PORT, value & 0xFF);
    port_out(LAN_DATA_PORT, value >> 8);
  }
  board_set_address(0);
  for (std::int16_t k = 0; k < count; ++k) {
    const std::uint16_t low = port_in(LAN_DATA_PORT);
    const std::uint16_t high = port_in(LAN_DATA_PORT);
    if (static_cast<std::uint16_t>((high << 8) | low) != static_cast<std::uint16_t>(start + k)) {
      // k counts two-byte words, so a mismatch at k = 5 is reported as byte location 10.
      dos::printf("FAILED at location %d\n\n", 2 * k);
      dos::exit();
    }
  }
  dos::printf("PASSED\n");
}

void board_interrupt_handler() {
  pc::int86(FIRMWARE_RETURN_SERVICE);
  interrupt_flag = INTERRUPT_HANDLED;
}

std::uint16_t test_interrupt() {
  pc::disable();
  pc::Registers registers;
  registers.ax = static_cast<std::uint16_t>((registers.ax & 0xFF00) | ATTACH_BOARD_HANDLER);
  const pc::FarPointer handler = pc::far_pointer(board_interrupt_handler);
  registers.cx = handler.segment;
  registers.bx = handler.offset;
  pc::int86(FIRMWARE_BOARD_SERVICE, registers);
  pc::enable();

  // Cleared after the handler is attached, so an interrupt taken before this point cannot pass the
  // test.
  interrupt_flag = 0;
  for (int write = 0; write < INTERRUPT_TEST_WRITES; ++write) port_out(LAN_COMMAND_PORT, 0);
  // A fixed number of passes, not a measured time.
  volatile std::uint16_t passes = INTERRUPT_WAIT_PASSES;
  while (passes != 0) passes = static_cast<std::uint16_t>(passes - 1);
  return interrupt_flag;
}

std::uint16_t test_wire_modification() {
  const std::uint8_t first = port_in(LAN_ADDRESS_PORT);
  // Read only for its effect on the address port: the value is dropped, and equal readings on
  // either side of it mean the modification is present.
  static_cast<void>(port_in(SYSTEM_PORT_66));
  const std::uint8_t second = port_in(LAN_ADDRESS_PORT);
  return first == second ? WIRE_MOD_PRESENT : 0;
}
