/*
 * Reads the tick rate and the record limit from the environment: an unset variable gives the
 * default, and a bad value is refused with a text that says what is expected.
 */
#include "run/settings.h"

#include <optional>
#include <string>
#include <string_view>

namespace run {

machine::MachineSettings machine_settings_from_environment() {
  machine::MachineSettings settings;
  if (const std::optional<std::string> text = host::environment_value("LANBOARD_TICK_HZ")) {
    const std::optional<double> hz =
        host::parse_fraction(*text, machine::MIN_TICK_HZ, machine::MAX_TICK_HZ);
    if (!hz) {
      host::refuse_setting("LANBOARD_TICK_HZ",
                           "ticks per second, a number from 0.1 to 10000 (for example 18.2)",
                           *text);
    }
    settings.tick_hz = *hz;
  }
  return settings;
}

std::uint64_t record_limit_from_environment() {
  constexpr const char* VARIABLE = "LANBOARD_RECORD_LIMIT";
  constexpr std::uint64_t LIMIT_MAX = std::uint64_t{1} << 40;
  const std::optional<std::string> text = host::environment_value(VARIABLE);
  if (!text) return RECORD_LIMIT_DEFAULT;
  std::string_view digits = *text;
  std::uint64_t unit = 1;
  constexpr std::string_view SUFFIXES = "kMG";
  // The suffix's place gives the power: k is 2^10, M is 2^20, G is 2^30, so "64M" is 67108864
  // bytes.
  if (const std::size_t suffix = SUFFIXES.find(digits.back()); suffix != std::string_view::npos) {
    unit = std::uint64_t{1} << (10 * (suffix + 1));
    digits.remove_suffix(1);
  }
  const std::optional<std::uint32_t> number = host::parse_number(digits, UINT32_MAX);
  // The bounds apply to the product, so "64" is refused and "64k" accepted, as is "1024G", exactly
  // the maximum. A 32-bit number times 2^30 cannot overflow 64 bits.
  if (!number || *number * unit < RECORD_LIMIT_MIN || *number * unit > LIMIT_MAX) {
    host::refuse_setting(VARIABLE,
                         "a number of bytes of at least 64k, with k, M or G after it for binary "
                         "multiples (64M)",
                         *text);
  }
  return *number * unit;
}

}  // namespace run
