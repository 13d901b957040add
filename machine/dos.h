// DOS and its C library as the programs use them: formatted console output, text-mode reading
// of a file by name, and the program's end.
#pragma once

#include <cstdint>

namespace dos {

// Formatted output to the console with the DOS library's conventions: "%x" writes upper-case
// digits, and a "%s" shows at most PRINTF_STRING_LIMIT characters of its string.
inline constexpr int PRINTF_STRING_LIMIT = 200;
void printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints a message text through `format`, whose one conversion is a "%s" (as in "%-256s\n"):
// the text is the first `length` bytes, cut short at a zero byte.
void print_text(const char* format, const std::uint8_t* text, std::uint16_t length);

// Files, in text mode: CR LF is delivered as LF and the first 0x1A ends the text. A name that
// is missing is looked up again ignoring letter case. Each call reports failure as -1.
inline constexpr int SEEK_FROM_START = 0;
int open_text(const char* name);
std::int32_t lseek(int handle, std::int32_t offset, int origin);
int read(int handle, std::uint8_t* buffer, std::uint16_t count);
int close(int handle);

// Ends the program: output is flushed and the machine restores what the program took over.
// The exit status is 0 on every path, unless the user asked for one that tells the outcome.
[[noreturn]] void exit();

// What exit() throws to unwind to the program's start-up (or to a test).
struct ProgramEnded {};

}  // namespace dos
