#include "host/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

namespace host {
namespace {

bool has_hex_prefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The start of a text as a message shows it, and whether any of the text was left out.
struct Shown {
  std::string text;
  bool cut = false;
};

Shown show(std::string_view text, std::size_t limit) {
  constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  constexpr unsigned char FIRST_PRINTABLE = 0x20;
  constexpr unsigned char LAST_PRINTABLE = 0x7E;
  constexpr std::size_t ESCAPE_SIZE = 4;  // \xNN
  Shown shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = byte >= FIRST_PRINTABLE && byte <= LAST_PRINTABLE && c != '\\';
    if (shown.text.size() + (plain ? 1 : ESCAPE_SIZE) > limit) {
      shown.cut = true;
      break;
    }
    if (plain) {
      shown.text += c;
    } else {
      shown.text += "\\x";
      shown.text += HEX_DIGITS[byte >> 4];
      shown.text += HEX_DIGITS[byte & 0xF];
    }
  }
  return shown;
}

std::string cut_note(std::string_view whole) {
  return "... (" + std::to_string(whole.size()) + " bytes)";
}

}  // namespace

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max) {
  int base = 10;
  if (has_hex_prefix(text)) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no blank and no '+'; a '-' is refused for an unsigned type.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<double> parse_fraction(std::string_view text, double min, double max) {
  double value = 0;
  if (has_hex_prefix(text)) {
    const std::optional<std::uint32_t> whole = parse_number(text, UINT32_MAX);
    if (!whole) return std::nullopt;
    value = *whole;
  } else {
    // Digits and one point only: no sign, exponent, blank, "inf" or "nan".
    const bool digits_and_points =
        std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || c == '.'; });
    if (!digits_and_points || std::count(text.begin(), text.end(), '.') > 1 ||
        std::none_of(text.begin(), text.end(), is_digit)) {
      return std::nullopt;
    }
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::string printable(std::string_view text, std::size_t limit) {
  Shown shown = show(text, limit);
  if (shown.cut) shown.text += cut_note(text);
  return shown.text;
}

std::string quoted(std::string_view value, std::size_t limit) {
  const Shown shown = show(value, limit);
  std::string message = "'";
  message += shown.text;
  message += '\'';
  if (shown.cut) message += cut_note(value);
  return message;
}

void refuse_setting(std::string_view name, std::string_view expected, std::string_view value) {
  std::string message(name);
  message += ": expected ";
  message += expected;
  message += ", got ";
  message += quoted(value);
  throw SettingError(message);
}

void refuse_output(std::string_view name, std::string_view path, std::string_view why) {
  std::string message(name);
  message += ": cannot write to '";
  message += printable(path, SHOWN_FILE_MAX);
  message += "': ";
  message += why;
  throw SettingError(message);
}

std::optional<std::uint32_t> number_setting(const char* name, std::uint32_t min, std::uint32_t max,
                                            std::string_view expected) {
  const std::optional<std::string> text = environment_value(name);
  if (!text) return std::nullopt;
  const std::optional<std::uint32_t> value = parse_number(*text, max);
  if (!value || *value < min) refuse_setting(name, expected, *text);
  return value;
}

std::optional<std::string> file_setting(const char* name, std::string_view expected,
                                        std::size_t shown_limit) {
  std::optional<std::string> file = environment_value(name);
  if (!file) return std::nullopt;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(file->front()) || blank(file->back())) {
    throw SettingError(std::string(name) + ": expected " + std::string(expected) +
                       ", without blanks around it, got " + quoted(*file, shown_limit));
  }
  return file;
}

}  // namespace host
