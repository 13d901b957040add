#include "support/test_machine.h"

#include "machine/dos.h"

namespace testing_support {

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
