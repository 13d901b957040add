// What a recorder hears of the board: the program's port accesses, the commands the transporter
// takes and the results it writes, the messages it delivers, the interrupts the board raises,
// and anything else worth a note. The board and the transporter hold a null pointer where no
// recorder is attached and test it before each event, so an unrecorded board pays one
// predictable branch per event. Events may come from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace emuboard {

class BoardEvents {
 public:
  // A port access by the program, with the address counter afterwards where it moved.
  virtual void port_read(std::uint16_t port, std::uint8_t value) = 0;
  virtual void port_read(std::uint16_t port, std::uint8_t value, std::uint16_t counter) = 0;
  virtual void port_write(std::uint16_t port, std::uint8_t value) = 0;
  virtual void port_write(std::uint16_t port, std::uint8_t value, std::uint16_t counter) = 0;

  // The transporter took the command block at `block_address`: its bytes as fetched.
  virtual void command(std::uint16_t block_address, std::span<const std::uint8_t> block) = 0;
  // The transporter wrote `code` at `address` in answer to a command with code `command`.
  virtual void result(std::uint8_t command, std::uint16_t address, std::uint8_t code) = 0;
  // A message was written into board memory for a pending receive, its result at `address`.
  virtual void message_delivered(std::uint16_t address, std::uint8_t source,
                                 std::uint16_t length) = 0;

  // The board raised its interrupt line. Async-signal-safe.
  virtual void board_interrupt() noexcept = 0;

  // Anything else the board did that a reader of the record should know, in plain words.
  virtual void note(std::string_view text) = 0;

 protected:
  ~BoardEvents() = default;
};

}  // namespace emuboard
