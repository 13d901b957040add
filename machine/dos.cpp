#include "machine/dos.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "machine/files.h"
#include "machine/machine.h"

namespace dos {
namespace {

// Formats one conversion with the DOS library's rules into `out`.
void format_conversion(std::string& out, const char*& cursor, va_list& arguments) {
  std::string conversion_format = "%";
  bool left = false;
  while (std::strchr("-+ #0", *cursor) != nullptr && *cursor != '\0') {
    left = left || *cursor == '-';
    conversion_format += *cursor++;
  }
  int width = 0;
  if (*cursor == '*') {
    width = va_arg(arguments, int);
    ++cursor;
  } else {
    while (*cursor >= '0' && *cursor <= '9') width = width * 10 + (*cursor++ - '0');
  }
  if (width < 0) {
    left = true;
    width = -width;
  }
  int precision = -1;
  if (*cursor == '.') {
    ++cursor;
    precision = 0;
    if (*cursor == '*') {
      precision = va_arg(arguments, int);
      ++cursor;
    } else {
      while (*cursor >= '0' && *cursor <= '9') precision = precision * 10 + (*cursor++ - '0');
    }
  }
  bool is_long = false;
  while (*cursor == 'l' || *cursor == 'h') is_long = is_long || *cursor++ == 'l';
  const char conversion = *cursor;
  if (conversion == '\0') return;
  ++cursor;

  if (conversion == 's') {
    const char* text = va_arg(arguments, const char*);
    if (text == nullptr) text = "(null)";
    std::size_t shown = strnlen(text, PRINTF_STRING_LIMIT);
    if (precision >= 0) shown = std::min(shown, static_cast<std::size_t>(precision));
    const std::size_t wanted = static_cast<std::size_t>(width);
    const std::size_t pad = wanted > shown ? wanted - shown : 0;
    if (!left) out.append(pad, ' ');
    out.append(text, shown);
    if (left) out.append(pad, ' ');
    return;
  }
  if (conversion == '%') {
    out += '%';
    return;
  }

  // A negative width taken from the arguments asks for left adjustment, as the '-' flag does.
  if (left && conversion_format.find('-') == std::string::npos) conversion_format += '-';
  conversion_format += std::to_string(width);
  if (precision >= 0) {
    conversion_format += '.';
    conversion_format += std::to_string(precision);
  }
  char piece[128];
  switch (conversion) {
    case 'd':
    case 'i':
      conversion_format += is_long ? "ld" : "d";
      if (is_long) {
        std::snprintf(piece, sizeof piece, conversion_format.c_str(), va_arg(arguments, long));
      } else {
        std::snprintf(piece, sizeof piece, conversion_format.c_str(), va_arg(arguments, int));
      }
      break;
    case 'u':
    case 'x':
    case 'X':
      // The DOS library writes hexadecimal in upper case for either spelling.
      conversion_format += is_long ? "l" : "";
      conversion_format += conversion == 'u' ? 'u' : 'X';
      if (is_long) {
        std::snprintf(piece, sizeof piece, conversion_format.c_str(), va_arg(arguments, unsigned long));
      } else {
        std::snprintf(piece, sizeof piece, conversion_format.c_str(), va_arg(arguments, unsigned));
      }
      break;
    case 'c':
      conversion_format += 'c';
      std::snprintf(piece, sizeof piece, conversion_format.c_str(), va_arg(arguments, int));
      break;
    default:
      return;  // not a conversion the programs use: nothing is written
  }
  out += piece;
}

}  // namespace

void printf(const char* format, ...) {
  std::string out;
  va_list arguments;
  va_start(arguments, format);
  for (const char* cursor = format; *cursor != '\0';) {
    if (*cursor != '%') {
      out += *cursor++;
      continue;
    }
    ++cursor;
    format_conversion(out, cursor, arguments);
  }
  va_end(arguments);
  machine::Machine::current().console().write(out);
}

void print_text(const char* format, const std::uint8_t* text, std::uint16_t length) {
  // No more than the shown characters are needed; the copy ends at the first zero byte.
  char shown[PRINTF_STRING_LIMIT + 1] = {};
  const std::size_t count = std::min<std::size_t>(length, PRINTF_STRING_LIMIT);
  std::memcpy(shown, text, count);
  // The format is the caller's constant with one "%s".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  dos::printf(format, shown);
#pragma GCC diagnostic pop
}

int open_text(const char* name) { return machine::Machine::current().files().open_text(name); }

std::int32_t lseek(int handle, std::int32_t offset, int origin) {
  return machine::Machine::current().files().seek(handle, offset, origin);
}

int read(int handle, std::uint8_t* buffer, std::uint16_t count) {
  return machine::Machine::current().files().read_text(handle, buffer, count);
}

int close(int handle) { return machine::Machine::current().files().close(handle); }

void exit() { throw ProgramEnded{}; }

}  // namespace dos
