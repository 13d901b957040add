// The console: standard output, line-buffered. On a terminal the three control sequences of
// the programs (ESC E, ESC p, ESC q) become their ANSI equivalents and the attributes are reset
// when the console closes; anywhere else every byte passes through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace machine {

inline constexpr char ESC = '\x1b';

class Console {
 public:
  // Writes to a file descriptor, translating when it is a terminal.
  explicit Console(int fd);
  // Keeps the bytes in memory, for tests; translating as a terminal would when asked.
  static Console capture(bool translate = false);
  ~Console();

  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  Console(Console&&) noexcept;
  Console& operator=(Console&&) = delete;

  void write(std::string_view bytes);
  void flush();
  // Flushes, and on a terminal resets the attributes. Writing after it starts afresh.
  void close();

  // The bytes written so far (a capturing console only).
  const std::string& captured() const { return captured_; }

  bool translating() const { return translate_; }

 private:
  Console(int fd, bool translate);
  void emit(std::string_view bytes);

  int fd_;
  bool translate_;
  bool escape_pending_ = false;
  bool attributes_changed_ = false;
  std::string line_;
  std::string captured_;
};

}  // namespace machine
