/*
 * Forwards each program-facing call to the machine of this process, so a Machine must exist before
 * any of them runs.
 */
#include "machine/pc.h"

#include <cmath>

#include "machine/machine.h"

namespace pc {

using machine::Machine;

std::uint8_t inp(std::uint16_t port) { return Machine::current().read_port(port); }

void outp(std::uint16_t port, std::uint8_t value) { Machine::current().write_port(port, value); }

void disable() { Machine::current().interrupts().disable(); }

void enable() { Machine::current().interrupts().enable(); }

InterruptHandler get_vector(std::uint8_t number) {
  return Machine::current().interrupts().vector(number);
}

void set_vector(std::uint8_t number, InterruptHandler handler) {
  Machine::current().interrupts().set_vector(number, handler);
}

void int86(std::uint8_t number, Registers& registers) {
  machine::InterruptController& interrupts = Machine::current().interrupts();
  interrupts.cpu() = registers;
  interrupts.call(number);
  registers = interrupts.cpu();
  // With a tap set, its answer replaces the handler's registers, so a replay can supply recorded
  // ones; the overload without registers bypasses this.
  if (machine::Tap* tap = Machine::current().tap()) [[unlikely]]
    registers = tap->service_answer(number, registers);
}

void int86(std::uint8_t number) { Machine::current().interrupts().call(number); }

FarPointer far_pointer(InterruptHandler handler) {
  return Machine::current().interrupts().far_pointer(handler);
}

// Also marks the time as looked at, which lets a held timer tick enter at a later step.
std::uint32_t firmware_ticks() { return Machine::current().read_firmware_ticks(); }

std::uint32_t ticks_in_seconds(std::uint32_t seconds) {
  // Rounds up so the wait is not cut short: at 18.2 Hz, 3 seconds is 54.6, giving 55 ticks.
  return static_cast<std::uint32_t>(std::ceil(seconds * Machine::current().tick_hz()));
}

}  // namespace pc
