// What the board's command port and ready bit reach: the transporter, the board's own
// processor. Called on the program's main thread.
#pragma once

#include <cstdint>

namespace emuboard {

class CommandPort {
 public:
  virtual ~CommandPort() = default;
  // Bit 7 of the status port: the transporter will take the next byte of a command address.
  virtual bool ready() const = 0;
  // A write to the command port. A byte written while not ready is lost.
  virtual void offer(std::uint8_t byte) = 0;
  // A read of the command port gave `value` from board memory at `address`: the program has
  // seen that byte.
  virtual void seen(std::uint16_t address, std::uint8_t value) = 0;
};

}  // namespace emuboard
