/*
 * Builds the machine that unit tests run on and turns what its processor does into text. While a
 * TestMachine lives, its log is the watcher of the interrupts, so vector changes, software
 * interrupts and port writes land in one list in the order they happen. Tests compare text() over
 * that list, and output() for the screen, with expected strings.
 */
#include "support/test_machine.h"

#include <cstdio>

#include "machine/dos.h"
#include "machine/pc.h"

namespace testing_support {

void attach_board_handler(machine::InterruptHandler handler, std::uint16_t ax) {
  const pc::FarPointer address = pc::far_pointer(handler);
  pc::Registers registers;
  registers.ax = ax;
  // The firmware call takes the handler's address in two halves, segment in CX and offset in BX,
  // beside the function code in AX.
  registers.cx = address.segment;
  registers.bx = address.offset;
  pc::int86(machine::FIRMWARE_BOARD_SERVICE, registers);
}

void ProcessorLog::vector_set(std::uint8_t number, bool interrupts_enabled) {
  events_.push_back(ProcessorEvent{ProcessorEvent::Kind::vector, number, 0, interrupts_enabled});
}

void ProcessorLog::software_interrupt(std::uint8_t number, bool interrupts_enabled) {
  events_.push_back(
      ProcessorEvent{ProcessorEvent::Kind::software_interrupt, number, 0, interrupts_enabled});
}

void ProcessorLog::port_written(std::uint16_t port, std::uint8_t value, bool interrupts_enabled) {
  events_.push_back(
      ProcessorEvent{ProcessorEvent::Kind::port_write, port, value, interrupts_enabled});
}

std::string ProcessorLog::text(std::size_t from) const {
  std::string text;
  for (std::size_t i = from; i < events_.size(); ++i) {
    const ProcessorEvent& event = events_[i];
    // The longest entry, such as "vector FFFF off", has 15 characters, so it fits with its
    // terminating zero.
    char entry[32];
    const char* flag = event.interrupts_enabled ? "on" : "off";
    switch (event.kind) {
      case ProcessorEvent::Kind::vector:
        std::snprintf(entry, sizeof entry, "vector %02X %s", event.number, flag);
        break;
      case ProcessorEvent::Kind::software_interrupt:
        std::snprintf(entry, sizeof entry, "int %02X %s", event.number, flag);
        break;
      case ProcessorEvent::Kind::port_write:
        std::snprintf(entry, sizeof entry, "out %03X %02X %s", event.number, event.value, flag);
        break;
    }
    if (!text.empty()) text += ", ";
    text += entry;
  }
  return text;
}

// clock_ is a reference obtained from machine_, so machine_ must stay declared before it.
TestMachine::TestMachine(std::uint8_t timer_interrupt)
    : machine_(timer_interrupt, machine::Console::capture()), clock_(machine_.use_test_clock()) {
  machine_.interrupts().watch(&log_);
}

// Detached first, so that nothing the machine does while it is destroyed reaches the log.
TestMachine::~TestMachine() { machine_.interrupts().watch(nullptr); }

std::string TestMachine::output() {
  machine_.console().flush();
  return machine_.console().captured();
}

bool TestMachine::ends_program(const std::function<void()>& routine) {
  // Any other exception passes through to the test.
  try {
    routine();
  } catch (const dos::ProgramEnded&) {
    return true;
  }
  return false;
}

}  // namespace testing_support
