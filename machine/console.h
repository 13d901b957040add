// The console: standard output, line-buffered.
//
// On a terminal it shows what the DOS screen showed. The programs' three control sequences
// (ESC E, ESC p, ESC q) become their ANSI equivalents, and the attributes are reset when the
// console closes; carriage return, line feed, backspace, tab and bell act; every other control
// byte and every byte from 0x80 up is shown as its code page 437 glyph, in UTF-8. Message and
// file text, written with write_text, has no sequences at all: an ESC in it is shown as its
// glyph, so no byte of it reaches the terminal as a control sequence.
//
// Anywhere else every byte passes through unchanged, so redirected output is byte-exact.
#pragma once

#include <string>
#include <string_view>

namespace machine {

// Shown every byte the console is given, untranslated, with whether it is the program's own
// text (write) or text from outside it (write_text).
class ConsoleReader {
 public:
  virtual void read(std::string_view bytes, bool own) = 0;

 protected:
  ConsoleReader() = default;
  ConsoleReader(const ConsoleReader&) = default;
  ConsoleReader& operator=(const ConsoleReader&) = default;
  ~ConsoleReader() = default;
};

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

  // The program's own output: its texts, which may hold its control sequences.
  void write(std::string_view bytes);
  // Text from outside the program (a message, a file), shown as it stands.
  void write_text(std::string_view bytes);
  void flush();
  // Flushes, and on a terminal resets the attributes. Writing after it starts afresh.
  void close();

  // The bytes written so far (a capturing console only).
  const std::string& captured() const { return captured_; }

  bool translating() const { return translate_; }

  // From now on every byte written is shown to `reader` as well; nullptr for none.
  void observe(ConsoleReader* reader) { reader_ = reader; }

 private:
  Console(int fd, bool translate);
  void put(std::string_view bytes, bool own);
  // An ESC of the program's that no sequence byte followed: shown as a glyph after all.
  void settle_escape();
  void emit(std::string_view bytes);

  int fd_;
  bool translate_;
  bool escape_pending_ = false;
  bool attributes_changed_ = false;
  std::string line_;  // the current line, as it will reach the output
  std::string captured_;
  ConsoleReader* reader_ = nullptr;
};

}  // namespace machine
