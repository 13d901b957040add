// The PC as a program sees it: I/O ports, the interrupt vectors and flag, software interrupts,
// and the firmware's tick count. Plain procedures on the machine of this process.
#pragma once

#include <cstdint>

#include "machine/interrupts.h"

namespace pc {

using machine::FarPointer;
using machine::InterruptHandler;
using machine::Registers;

std::uint8_t inp(std::uint16_t port);
void outp(std::uint16_t port, std::uint8_t value);

void disable();  // no hardware interrupt is taken until enable()
void enable();

InterruptHandler get_vector(std::uint8_t number);
void set_vector(std::uint8_t number, InterruptHandler handler);

// A software interrupt; the handler sees and may change the registers.
void int86(std::uint8_t number, Registers& registers);
void int86(std::uint8_t number);

// The code address of one of the program's entry points, as segment and offset.
FarPointer far_pointer(InterruptHandler handler);

// Timer ticks counted by the firmware since boot, and how many of them make the given time.
std::uint32_t firmware_ticks();
std::uint32_t ticks_in_seconds(std::uint32_t seconds);

}  // namespace pc
