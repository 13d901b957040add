// A machine for unit tests: the console captured in memory, time from the test clock, and
// nothing on the bus until the test plugs something in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "machine/machine.h"

namespace testing_support {

// Asks the firmware, as a program does, to attach `handler` to the board's interrupt; `ax`
// carries the function code in AL.
void attach_board_handler(machine::InterruptHandler handler, std::uint16_t ax = 1);

class TestMachine {
 public:
  explicit TestMachine(std::uint8_t timer_interrupt = 0x56);

  machine::Machine& machine() { return machine_; }
  machine::TestClock& clock() { return clock_; }
  machine::PortBus& bus() { return machine_.bus(); }

  // What the program has written so far, flushed.
  std::string output();

  // Runs a piece of the program. True when it ended the program through dos::exit.
  static bool ends_program(const std::function<void()>& routine);

 private:
  machine::Machine machine_;
  machine::TestClock& clock_;
};

}  // namespace testing_support
