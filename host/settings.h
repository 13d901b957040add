// Reading settings from the environment, and the messages that refuse them. Every setting is
// read one way: an unset or empty variable means the default; anything else is the whole value,
// taken as it is, so a value with a blank before, inside or after it is refused like any other
// bad value. The settings themselves are their readers' (the run's, the board's).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host {

// A setting that cannot be used. The message is one line that names the variable and the
// accepted form; start-up prints it on standard error and ends with status 2.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of an environment variable, or nothing when it is unset or empty.
std::optional<std::string> environment_value(const char* name);

// A whole number in decimal or with a 0x prefix in hexadecimal, at most `max`; nothing when the
// text is malformed (a sign, a blank, any other character) or out of range.
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max);

// A number that may have a fraction, from `min` to `max`: decimal digits with at most one
// decimal point (18.2, 0.5, 1000, .5), or a whole number in 0x hexadecimal; nothing otherwise.
std::optional<double> parse_fraction(std::string_view text, double min, double max);

// The most characters a message shows of a value from outside, and of a file's name: a value
// of any size gives a line of bounded length.
inline constexpr std::size_t SHOWN_VALUE_MAX = 60;
inline constexpr std::size_t SHOWN_FILE_MAX = 200;

// Text from outside as a one-line message shows it: printable ASCII as it is and every other
// byte, and the backslash, as \xNN, so that none of it reaches a terminal as a control
// sequence. At most `limit` characters of it are shown; a text cut short is followed by
// "... (N bytes)", N the size of the whole text.
std::string printable(std::string_view text, std::size_t limit = SHOWN_VALUE_MAX);

// A value as a message shows it: printable() in single quotes, "... (N bytes)" after them.
std::string quoted(std::string_view value, std::size_t limit = SHOWN_VALUE_MAX);

// Throws SettingError "NAME: expected EXPECTED, got 'VALUE'", VALUE shown by quoted().
[[noreturn]] void refuse_setting(std::string_view name, std::string_view expected,
                                 std::string_view value);

// Throws SettingError "NAME: cannot write to 'PATH': WHY" for an output that the guarded way of
// opening files refused (guarded_file.h), PATH shown by printable().
[[noreturn]] void refuse_output(std::string_view name, std::string_view path, std::string_view why);

// The named variable as a whole number from `min` to `max` (parse_number), or nothing when it
// is unset or empty; refuse_setting with `expected` when it is anything else.
std::optional<std::uint32_t> number_setting(const char* name, std::uint32_t min, std::uint32_t max,
                                            std::string_view expected);

// The named variable as the name of a file, or nothing when it is unset or empty. Throws
// SettingError "NAME: expected EXPECTED, without blanks around it, got 'VALUE'" when it starts
// or ends with a blank, VALUE shown by quoted() to at most `shown_limit` characters.
std::optional<std::string> file_setting(const char* name, std::string_view expected,
                                        std::size_t shown_limit = SHOWN_FILE_MAX);

}  // namespace host
