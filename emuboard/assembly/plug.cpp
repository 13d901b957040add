// Plugs the emulated board into a program binary's machine. Compiled into each program with
// EMUBOARD_DEFAULT_STATION, the station number its board has unless told otherwise.
#include <memory>

#include "emuboard/assembly/emulated_board.h"
#include "emuboard/assembly/replayed_board.h"
#include "run/program.h"

#ifndef EMUBOARD_DEFAULT_STATION
#error "EMUBOARD_DEFAULT_STATION names the board's default station number"
#endif

host::ProtectedFiles run::protected_files() { return emuboard::protected_files(); }

std::unique_ptr<machine::Peripheral> run::plug_in_devices(machine::Machine& machine,
                                                          host::ProtectedFiles& protect) {
  return emuboard::plug_in_board(machine, EMUBOARD_DEFAULT_STATION, run::program.command.name,
                                 &protect, run::program.long_wait);
}

run::ReplayedDevices run::plug_in_replayed_devices(machine::Machine& machine,
                                                   host::ProtectedFiles& protect,
                                                   std::span<const std::string> recorded) {
  return emuboard::plug_in_replayed_board(machine, protect, recorded);
}
