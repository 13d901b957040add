// A machine for unit tests: the console captured in memory, time from the test clock, and
// nothing on the bus until the test plugs something in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace testing_support {

// Asks the firmware, as a program does, to attach `handler` to the board's interrupt; `ax`
// carries the function code in AL.
void attach_board_handler(machine::InterruptHandler handler, std::uint16_t ax = 1);

// One thing the processor did that matters to the hardware, with the interrupt flag as it stood.
struct ProcessorEvent {
  enum class Kind { vector, software_interrupt, port_write };
  Kind kind;
  std::uint16_t number;  // the vector, the software interrupt or the port
  std::uint8_t value;    // the byte of a port write
  bool interrupts_enabled;
};

// Keeps every vector change, software interrupt and port write in order.
class ProcessorLog : public machine::ProcessorWatcher {
 public:
  void vector_set(std::uint8_t number, bool interrupts_enabled) override;
  void software_interrupt(std::uint8_t number, bool interrupts_enabled) override;
  void port_written(std::uint16_t port, std::uint8_t value, bool interrupts_enabled) override;

  const std::vector<ProcessorEvent>& events() const { return events_; }
  void clear() { events_.clear(); }
  // The events from `from` on, as "vector 56 off", "int F4 off", "out 122 00 on" joined by
  // ", ": "on" and "off" are the interrupt flag at the time.
  std::string text(std::size_t from = 0) const;

 private:
  std::vector<ProcessorEvent> events_;
};

class TestMachine {
 public:
  explicit TestMachine(std::uint8_t timer_interrupt = 0x56);
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  // What the processor has done since boot.
  ProcessorLog& log() { return log_; }

  machine::Machine& machine() { return machine_; }
  machine::TestClock& clock() { return clock_; }
  machine::PortBus& bus() { return machine_.bus(); }

  // What the program has written so far, flushed.
  std::string output();

  // Runs a piece of the program. True when it ended the program through dos::exit.
  static bool ends_program(const std::function<void()>& routine);

 private:
  ProcessorLog log_;
  machine::Machine machine_;
  machine::TestClock& clock_;
};

}  // namespace testing_support
