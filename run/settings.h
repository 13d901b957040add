// The run's own settings: the machine's tick rate, and the bound of every record's file, which
// the run's recording and the board's recorders share. Read the one way of host/settings.h.
#pragma once

#include <cstdint>

#include "host/settings.h"
#include "machine/machine.h"

namespace run {

// The machine's settings: LANBOARD_TICK_HZ. Throws SettingError on a bad value.
machine::MachineSettings machine_settings_from_environment();

// The bound of each record's file (the trace, the capture, the recording):
// LANBOARD_RECORD_LIMIT, bytes with an optional k, M or G (binary multiples), at least
// RECORD_LIMIT_MIN; RECORD_LIMIT_DEFAULT when unset. Throws SettingError naming the variable.
inline constexpr std::uint64_t RECORD_LIMIT_DEFAULT = std::uint64_t{64} << 20;
inline constexpr std::uint64_t RECORD_LIMIT_MIN = std::uint64_t{64} << 10;
std::uint64_t record_limit_from_environment();

}  // namespace run
