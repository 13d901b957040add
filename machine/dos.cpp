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
  std::string c_format = "%";
  c_format += conversion.flags;
  // A negative width taken from the arguments asks for left adjustment, as the '-' flag does.
  if (conversion.left && conversion.flags.find('-') == std::string::npos) c_format += '-';
  c_format += std::to_string(conversion.width);
  if (conversion.precision >= 0) {
    c_format += '.';
    c_format += std::to_string(conversion.precision);
  }
  char piece[128] = {};
  switch (conversion.letter) {
    case 'd':
    case 'i':
      if (conversion.is_long) {
        c_format += "ld";
        std::snprintf(piece, sizeof piece, c_format.c_str(), va_arg(arguments, long));
      } else {
        c_format += 'd';
        std::snprintf(piece, sizeof piece, c_format.c_str(), va_arg(arguments, int));
      }
      break;
    case 'u':
    case 'x':
    case 'X': {
      const char letter = conversion.letter == 'u' ? 'u' : 'X';
      if (conversion.is_long) {
        c_format += 'l';
        c_format += letter;
        std::snprintf(piece, sizeof piece, c_format.c_str(), va_arg(arguments, unsigned long));
      } else {
        c_format += letter;
        std::snprintf(piece, sizeof piece, c_format.c_str(), va_arg(arguments, unsigned));
      }
      break;
    }
    case 'c':
      c_format += 'c';
      std::snprintf(piece, sizeof piece, c_format.c_str(), va_arg(arguments, int));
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

// With a tap, a recording sees each answer and a replay gives its own: in a replay no file is
// opened at all.
int open_text(const char* name) {
  machine::Machine& machine = machine::Machine::current();
  machine::Tap* tap = machine.tap();
  if (tap == nullptr) [[likely]]
    return machine.files().open_text(name);
  const int result = tap->replaying() ? machine::DosFiles::FAILED : machine.files().open_text(name);
  return tap->file_answer(machine::FileCall::open, result, {});
}

std::int32_t lseek(int handle, std::int32_t offset, int origin) {
  machine::Machine& machine = machine::Machine::current();
  machine::Tap* tap = machine.tap();
  if (tap == nullptr) [[likely]]
    return machine.files().seek(handle, offset, origin);
  const std::int32_t result =
      tap->replaying() ? machine::DosFiles::FAILED : machine.files().seek(handle, offset, origin);
  return tap->file_answer(machine::FileCall::seek, result, {});
}

int read(int handle, std::uint8_t* buffer, std::uint16_t count) {
  machine::Machine& machine = machine::Machine::current();
  machine::Tap* tap = machine.tap();
  if (tap == nullptr) [[likely]]
    return machine.files().read_text(handle, buffer, count);
  const int result = tap->replaying() ? machine::DosFiles::FAILED
                                      : machine.files().read_text(handle, buffer, count);
  return tap->file_answer(machine::FileCall::read, result, std::span(buffer, count));
}

int close(int handle) {
  machine::Machine& machine = machine::Machine::current();
  machine::Tap* tap = machine.tap();
  if (tap == nullptr) [[likely]]
    return machine.files().close(handle);
  const int result = tap->replaying() ? machine::DosFiles::FAILED : machine.files().close(handle);
  return tap->file_answer(machine::FileCall::close, result, {});
}

void exit() { throw ProgramEnded{}; }

}  // namespace dos
