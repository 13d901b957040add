// What a program binary joins together at start-up: the program, which names its main routine
// and the interrupt its timer ticks on, and the devices plugged into the machine's bus.
#pragma once

#include <cstdint>
#include <memory>

#include "machine/machine.h"

namespace machine {

struct Program {
  const char* name;
  void (*main_routine)();
  std::uint8_t timer_interrupt;
};

// Supplied by the program.
extern const Program program;

// Whatever is plugged in; start-up owns it and unplugs it before the machine shuts down.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
};

// Supplied by the board that the binary is built with. Reads the board's settings and throws
// SettingError when one cannot be used.
std::unique_ptr<Peripheral> plug_in_devices(Machine& machine);

}  // namespace machine
