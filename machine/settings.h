// Reading the emulated machine's settings from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace machine {

// A setting that cannot be used. The message is one line that names the variable and the
// accepted form; start-up prints it on standard error and ends with status 2.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of an environment variable, or nothing when it is unset or empty.
std::optional<std::string> environment_value(const char* name);

// A whole number in decimal or with a 0x prefix in hexadecimal, at most `max`; nothing when the
// text is malformed or out of range.
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max);

}  // namespace machine
