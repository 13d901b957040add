// What a program binary joins together at start-up: the program, which names its main routine,
// the interrupt its timer ticks on and the markers of its screen, and the devices plugged into
// the machine's bus.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "host/guarded_file.h"
#include "machine/machine.h"
#include "machine/peripheral.h"
#include "run/command_line.h"
#include "run/screen_reader.h"

namespace run {

// The wait a program can spend longest in, where the board takes one send command after
// another: the test that waits so, and the most sends it makes (the program's own setting).
struct LongWait {
  unsigned test;
  const std::int16_t* attempts;
};

struct Program {
  CommandDescription command;  // its name, its --help and its --version
  void (*main_routine)();
  std::uint8_t timer_interrupt;
  std::span<const ScreenMarker> screen;  // what its screen shows of its tests and its outcome
  const LongWait* long_wait;             // shown in a terminal's title; null for none
};

// Supplied by the program.
extern const Program program;

// Supplied by the board that the binary is built with: the files the run depends on, which no
// file the run writes may be (host/guarded_file.h).
host::ProtectedFiles protected_files();

// Supplied by the board that the binary is built with. Reads the board's settings and throws
// SettingError when one cannot be used; the files it writes stay away from `protect` and are
// added to it. Start-up owns what is plugged in and unplugs it before the machine shuts down.
std::unique_ptr<machine::Peripheral> plug_in_devices(machine::Machine& machine,
                                                     host::ProtectedFiles& protect);

// What stands in for the board in a replay: none of it runs, but what it records does (the
// replay's own LANBOARD_TRACE), told of each replayed port access by `ports`, as the recorded
// run's settings (`recorded`, "NAME=VALUE" each) made the board show them.
struct ReplayedDevices {
  std::unique_ptr<machine::Peripheral> owner;
  machine::PortObserver* ports = nullptr;
};
ReplayedDevices plug_in_replayed_devices(machine::Machine& machine, host::ProtectedFiles& protect,
                                         std::span<const std::string> recorded);

}  // namespace run
