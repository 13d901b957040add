/*
 * Stands in for the board during a replay, keeping just enough state to write its trace. The
 * replay reports port accesses through port_read and port_written, which filter them by port, move
 * the address counter under the recorded faults and pass the result to the trace.
 * plug_in_replayed_board builds the object from the recorded settings. Without LANBOARD_TRACE
 * there is no trace, and both port calls return at once.
 */
#include "emuboard/assembly/replayed_board.h"

#include <string_view>

#include "emuboard/assembly/board_settings.h"
#include "emuboard/device/board_ports.h"
#include "host/settings.h"
#include "lanboard/board_map.h"
#include "run/settings.h"

namespace emuboard {

ReplayedBoard::ReplayedBoard(machine::Machine& machine, host::ProtectedFiles& protect,
                             const Faults& faults)
    : machine_(machine),
      clock_(machine),
      present_(!faults.no_board),
      answers_system_port_(faults.no_wire_mod),
      raises_interrupt_(!faults.no_interrupt),
      counter_mask_(faults.counter_bit ? static_cast<std::uint16_t>(BOARD_ADDRESS_MASK &
                                                                    ~(1U << *faults.counter_bit))
                                       : BOARD_ADDRESS_MASK) {
  if (const std::optional<std::string> file =
          host::file_setting("LANBOARD_TRACE", "the name of a file")) {
    trace_ = std::make_unique<Trace>(*file, clock_, &protect, run::record_limit_from_environment());
    trace_->note(
        "a replay: the second column counts the main line's steps; the board's own "
        "lines are not replayed");
    if (!present_) trace_->note("no board (fault): nothing answers at the board's ports");
    machine_.interrupts().observe(trace_.get());
  }
}

ReplayedBoard::~ReplayedBoard() {
  // The observer must be detached here, while the trace still exists: members are destroyed only
  // after this body has run.
  if (trace_) machine_.interrupts().observe(nullptr);
}

bool ReplayedBoard::on_board(std::uint16_t port) const {
  return present_ && ((port >= LAN_STATUS_PORT && port <= LAN_LAST_PORT) ||
                      (answers_system_port_ && port == SYSTEM_PORT));
}

// As the board's ports move the counter and trace each access (device/board_ports.cpp).
void ReplayedBoard::port_read(std::uint16_t port, std::uint8_t value) {
  // Without a trace the counter stands still too, since only trace lines use it.
  if (!trace_ || !on_board(port)) return;
  if (port == LAN_DATA_PORT || port == SYSTEM_PORT) {
    // Moved before the line is written, because the trace shows the counter after the access. The
    // mask wraps it; with bit 3 faulted, 0x007 + 1 gives 0x008, which is masked back to 0.
    set_counter(counter_ + 1U);
    trace_->port_read(port, value, counter_);
  } else {
    trace_->port_read(port, value);
  }
}

void ReplayedBoard::port_written(std::uint16_t port, std::uint8_t value) {
  if (!trace_ || !on_board(port)) return;
  switch (port) {
    case LAN_STATUS_PORT:
      // Replaces the high byte and keeps the low one: 0x0034 with 0x12 written gives 0x1234, which
      // the 12-bit mask cuts to 0x0234.
      set_counter((counter_ & 0x00FFU) | (unsigned{value} << 8));
      trace_->port_write(port, value, counter_);
      return;
    case LAN_ADDRESS_PORT:
      set_counter((counter_ & 0xFF00U) | value);
      trace_->port_write(port, value, counter_);
      return;
    case LAN_DATA_PORT:
      set_counter(counter_ + 1U);
      trace_->port_write(port, value, counter_);
      return;
    case LAN_COMMAND_PORT:
      trace_->port_write(port, value);
      if (raises_interrupt_) trace_->board_interrupt();
      return;
    default:
      trace_->port_write(port, value);
      return;
  }
}

run::ReplayedDevices plug_in_replayed_board(machine::Machine& machine,
                                            host::ProtectedFiles& protect,
                                            std::span<const std::string> recorded) {
  constexpr std::string_view FAULTS = "LANBOARD_FAULTS=";
  Faults faults;
  for (const std::string& setting : recorded) {
    // Each match replaces the whole set, so the last one wins; with none, the default Faults
    // apply.
    if (setting.starts_with(FAULTS)) faults = parse_faults(setting.substr(FAULTS.size()));
  }
  auto board = std::make_unique<ReplayedBoard>(machine, protect, faults);
  // Taken before the move below, which leaves board null.
  machine::PortObserver* ports = board.get();
  return {std::move(board), ports};
}

}  // namespace emuboard
