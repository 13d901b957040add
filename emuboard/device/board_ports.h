// The board's bus glue: its four ports at 0x120-0x126, the 12-bit address counter, and the
// board interrupt. With the no-wire-mod fault the board also answers reads of port 0x66.
#pragma once

#include <cstdint>

#include "emuboard/device/board_events.h"
#include "emuboard/device/command_port.h"
#include "emuboard/device/faults.h"
#include "emuboard/device/memory.h"
#include "lanboard/board_map.h"
#include "machine/machine.h"

namespace emuboard {

// A system port, not the board's: the unmodified board decodes its reads (no-wire-mod fault).
inline constexpr std::uint16_t SYSTEM_PORT = 0x66;

class BoardPorts : public machine::PortDevice {
 public:
  // Claims the board's ports on the machine's bus until destroyed. `transporter` may be null: a
  // board without one is never ready. With `events`, which must outlive the board, every
  // access is recorded.
  BoardPorts(machine::Machine& machine, BoardMemory& memory, CommandPort* transporter,
             const Faults& faults, BoardEvents* events = nullptr);
  ~BoardPorts() override;
  BoardPorts(const BoardPorts&) = delete;
  BoardPorts& operator=(const BoardPorts&) = delete;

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
  // The accesses themselves, inlined into both the unrecorded and the recorded paths.
  [[gnu::always_inline]] inline std::uint8_t respond(std::uint16_t port);
  [[gnu::always_inline]] inline void store(std::uint16_t port, std::uint8_t value);
  // The recorded accesses: out of the way of the others.
  [[gnu::cold, gnu::noinline]] std::uint8_t traced_read(std::uint16_t port);
  [[gnu::cold, gnu::noinline]] void traced_write(std::uint16_t port, std::uint8_t value);

  machine::Machine& machine_;
  BoardMemory& memory_;
  CommandPort* transporter_;
  std::uint16_t counter_mask_;  // the counter-bit fault clears one bit of it
  bool raises_interrupt_;
  BoardEvents* events_;
  std::uint16_t counter_ = 0;
};

}  // namespace emuboard
