// What stands in for the board in a replay (run/replay.h): no memory, no transporter and no
// network, only the board's trace. The trace the replay's LANBOARD_TRACE names hears of every
// port access the replay answers or checks, with the address counter moved as the board moves
// it under the recorded faults, and of every tick and interrupt: its port lines and their tick
// stamps are the recorded run's. Its second column counts the main line's steps, so that a
// line can be found again with --stop-at; the board's own lines (commands, results, frames)
// are not there, since no board runs.
#pragma once

#include <cstdint>
#include <memory>

#include "emuboard/device/faults.h"
#include "emuboard/recorders/trace.h"
#include "host/guarded_file.h"
#include "machine/machine.h"
#include "machine/peripheral.h"
#include "run/program.h"

namespace emuboard {

class ReplayedBoard final : public machine::Peripheral, public machine::PortObserver {
 public:
  // Throws host::SettingError when the trace's file cannot be used.
  ReplayedBoard(machine::Machine& machine, host::ProtectedFiles& protect, const Faults& faults);
  ~ReplayedBoard() override;
  ReplayedBoard(const ReplayedBoard&) = delete;
  ReplayedBoard& operator=(const ReplayedBoard&) = delete;

  void port_read(std::uint16_t port, std::uint8_t value) override;
  void port_written(std::uint16_t port, std::uint8_t value) override;
  void test_begun(int number, std::string_view title) override {
    if (trace_) trace_->test_begun(number, title);
  }

 private:
  class StepClock final : public TraceClock {
   public:
    explicit StepClock(const machine::Machine& machine) : machine_(machine) {}
    std::uint64_t microseconds() const noexcept override { return machine_.steps(); }

   private:
    const machine::Machine& machine_;
  };

  bool on_board(std::uint16_t port) const;
  void set_counter(unsigned value) { counter_ = static_cast<std::uint16_t>(value & counter_mask_); }

  machine::Machine& machine_;
  StepClock clock_;
  std::unique_ptr<Trace> trace_;
  bool present_;
  bool answers_system_port_;
  bool raises_interrupt_;
  std::uint16_t counter_mask_;
  std::uint16_t counter_ = 0;
};

// The stand-in for the board that the recorded run's LANBOARD_FAULTS shaped.
run::ReplayedDevices plug_in_replayed_board(machine::Machine& machine,
                                            host::ProtectedFiles& protect,
                                            std::span<const std::string> recorded);

}  // namespace emuboard
