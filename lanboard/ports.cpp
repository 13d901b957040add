// Board port and memory access: the driver's one way to the hardware.
#include "lanboard/lanboard.h"
#include "machine/pc.h"

std::uint8_t port_in(std::uint16_t port) { return pc::inp(port); }

void port_out(std::uint16_t port, std::uint16_t value) {
  pc::outp(port, static_cast<std::uint8_t>(value & 0xFF));
}

// Splits the address over two ports: 0x0100 sends 0x00 to the address port and 0x01 to the status
// port.
void board_set_address(std::uint16_t address) {
  port_out(LAN_ADDRESS_PORT, address & 0xFF);
  port_out(LAN_STATUS_PORT, address >> 8);
}

// The board advances its counter at each read, so the caller sets the address first.
void board_read(std::uint8_t* buffer, std::uint16_t count) {
  for (; count != 0; --count) *buffer++ = port_in(LAN_DATA_PORT);
}

void board_write(const std::uint8_t* buffer, std::uint16_t count) {
  for (; count != 0; --count) port_out(LAN_DATA_PORT, *buffer++);
}
