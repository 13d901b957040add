#include "support/test_machine.h"

#include "machine/dos.h"
#include "machine/pc.h"

namespace testing_support {

void attach_board_handler(machine::InterruptHandler handler, std::uint16_t ax) {
  const pc::FarPointer address = pc::far_pointer(handler);
  pc::Registers registers;
  registers.ax = ax;
  registers.cx = address.segment;
  registers.bx = address.offset;
  pc::int86(machine::FIRMWARE_BOARD_SERVICE, registers);
}

TestMachine::TestMachine(std::uint8_t timer_interrupt)
    : machine_(timer_interrupt, machine::Console::capture()), clock_(machine_.use_test_clock()) {}

std::string TestMachine::output() {
  machine_.console().flush();
  return machine_.console().captured();
}

bool TestMachine::ends_program(const std::function<void()>& routine) {
  try {
    routine();
  } catch (const dos::ProgramEnded&) {
    return true;
  }
  return false;
}

}  // namespace testing_support
