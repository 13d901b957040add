#include "machine/dos.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "machine/files.h"
#include "machine/machine.h"

namespace dos {
namespace {

// One conversion of a format: its flags, width, precision and length, and its letter.
struct Conversion {
  std::string flags;
  bool left = false;
  std::size_t width = 0;
  int precision = -1;  // none
  bool is_long = false;
  char letter = '\0';
};

std::size_t read_digits(const char*& cursor) {
  std::size_t value = 0;
  while (*cursor >= '0' && *cursor <= '9') {
    value = value * 10 + static_cast<std::size_t>(*cursor++ - '0');
  }
  return value;
}

// Reads the conversion that follows a '%', taking '*' width and precision from the arguments.
Conversion read_conversion(const char*& cursor, va_list& arguments) {
  Conversion conversion;
  while (*cursor != '\0' && std::strchr("-+ #0", *cursor) != nullptr) {
    conversion.left = conversion.left || *cursor == '-';
    conversion.flags += *cursor++;
  }
  if (*cursor == '*') {
    const int width = va_arg(arguments, int);
    ++cursor;
    conversion.left = conversion.left || width < 0;
    conversion.width = static_cast<std::size_t>(width < 0 ? -static_cast<long>(width) : width);
  } else {
    conversion.width = read_digits(cursor);
  }
  if (*cursor == '.') {
    ++cursor;
    if (*cursor == '*') {
      conversion.precision = va_arg(arguments, int);
      ++cursor;
    } else {
      conversion.precision = static_cast<int>(std::min<std::size_t>(read_digits(cursor), INT_MAX));
    }
  }
  while (*cursor == 'l' || *cursor == 'h') {
    conversion.is_long = conversion.is_long || *cursor++ == 'l';
  }
  conversion.letter = *cursor;
  if (*cursor != '\0') ++cursor;
  return conversion;
}

// A "%s": at most PRINTF_STRING_LIMIT characters of the string (fewer with a precision),
// padded with blanks to the width.
std::string format_string(const Conversion& conversion, const char* text) {
  if (text == nullptr) text = "(null)";
  std::size_t shown = strnlen(text, PRINTF_STRING_LIMIT);
  if (conversion.precision >= 0) {
    shown = std::min(shown, static_cast<std::size_t>(conversion.precision));
  }
  const std::size_t pad = conversion.width > shown ? conversion.width - shown : 0;
  std::string out;
  if (!conversion.left) out.append(pad, ' ');
  out.append(text, shown);
  if (conversion.left) out.append(pad, ' ');
  return out;
}

// Any other conversion the programs use, through the C library with the DOS library's rules:
// hexadecimal in upper case for either spelling. Nothing for a conversion they do not use.
std::string format_other(const Conversion& conversion, va_list& arguments) {
  if (conversion.letter == '%') return "%";
  std::string spec = "%";
  spec += conversion.flags;
  // A negative width taken from the arguments asks for left adjustment, as the '-' flag does.
  if (conversion.left && conversion.flags.find('-') == std::string::npos) spec += '-';
  spec += std::to_string(conversion.width);
  if (conversion.precision >= 0) {
    spec += '.';
    spec += std::to_string(conversion.precision);
  }
  char piece[128] = {};
  switch (conversion.letter) {
    case 'd':
    case 'i':
      if (conversion.is_long) {
        spec += "ld";
        std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(arguments, long));
      } else {
        spec += 'd';
        std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(arguments, int));
      }
      break;
    case 'u':
    case 'x':
    case 'X': {
      const char letter = conversion.letter == 'u' ? 'u' : 'X';
      if (conversion.is_long) {
        spec += 'l';
        spec += letter;
        std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(arguments, unsigned long));
      } else {
        spec += letter;
        std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(arguments, unsigned));
      }
      break;
    }
    case 'c':
      spec += 'c';
      std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(arguments, int));
      break;
    default:
      break;
  }
  return piece;
}

// Formats and writes to the console. The strings of "%s" conversions are the program's own
// texts, or with `strings_are_text` a message's text, which the console shows as it stands.
void print(bool strings_are_text, const char* format, va_list& arguments) {
  machine::Console& console = machine::Machine::current().console();
  std::string own;
  for (const char* cursor = format; *cursor != '\0';) {
    if (*cursor != '%') {
      own += *cursor++;
      continue;
    }
    ++cursor;
    const Conversion conversion = read_conversion(cursor, arguments);
    if (conversion.letter != 's') {
      own += format_other(conversion, arguments);
      continue;
    }
    const std::string shown = format_string(conversion, va_arg(arguments, const char*));
    console.write(own);
    own.clear();
    if (strings_are_text) {
      console.write_text(shown);
    } else {
      console.write(shown);
    }
  }
  console.write(own);
}

void print_strings_as_text(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print(true, format, arguments);
  va_end(arguments);
}

}  // namespace

void printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print(false, format, arguments);
  va_end(arguments);
}

void print_text(const char* format, const std::uint8_t* text, std::uint16_t length) {
  // No more than the shown characters are needed; the copy ends at the first zero byte.
  char shown[PRINTF_STRING_LIMIT + 1] = {};
  const std::size_t count = std::min<std::size_t>(length, PRINTF_STRING_LIMIT);
  std::memcpy(shown, text, count);
  print_strings_as_text(format, shown);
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
