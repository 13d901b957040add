// The board's bus glue: its four ports at 0x120-0x126, the 12-bit address counter, and the
// board interrupt. With the no-wire-mod fault the board also answers reads of port 0x66.
#pragma once

#include <cstdint>

#include "emuboard/command_port.h"
#include "emuboard/memory.h"
#include "emuboard/settings.h"
#include "lanboard/board_map.h"
#include "machine/machine.h"

namespace emuboard {

inline constexpr std::uint16_t WIRE_MOD_PORT = 0x66;  // a system port the unmodified board decodes

class LanBoard : public machine::PortDevice {
 public:
  // Claims the board's ports on the machine's bus until destroyed. `transporter` may be null: a
  // board without one is never ready.
  LanBoard(machine::Machine& machine, BoardMemory& memory, CommandPort* transporter,
           const Faults& faults);
  ~LanBoard() override;
  LanBoard(const LanBoard&) = delete;
  LanBoard& operator=(const LanBoard&) = delete;

  // Each port is answered here directly: a read or write touches the counter, one byte of
  // memory and, for the status and command ports, the transporter's line or its hand-over.
  std::uint8_t read(std::uint16_t port) override;
  void write(std::uint16_t port, std::uint8_t value) override;

  std::uint16_t address_counter() const { return counter_; }

 private:
  // The counter is also the board's idle state: what its memory ports answer depends on it.
  void set_counter(unsigned value) {
    counter_ = static_cast<std::uint16_t>(value & counter_mask_);
    set_idle_state(counter_);
  }

  machine::Machine& machine_;
  BoardMemory& memory_;
  CommandPort* transporter_;
  std::uint16_t counter_mask_;  // the counter-bit fault clears one bit of it
  bool raises_interrupt_;
  std::uint16_t counter_ = 0;
};

}  // namespace emuboard
