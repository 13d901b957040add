// The console: standard output, line-buffered.
//
// On a terminal it shows what the DOS screen showed. The programs' three control sequences
// (ESC E, ESC p, ESC q) become their ANSI equivalents, and the attributes are reset when the
// console closes; carriage return, line feed, backspace, tab and bell act; every other control
// byte and every byte from 0x80 up is shown as its code page 437 glyph, in UTF-8. Message and
// file text, written with write_text, has no sequences at all: an ESC in it is shown as its
// glyph, so no byte of it reaches the terminal as a control sequence. A terminal that cannot
// clear its screen or show reverse video (TERM unset, `dumb`, or so described) gets the same
// glyphs with the three sequences left out, and no sequence of the console's own.
//
// Anywhere else every byte passes through unchanged, so redirected output is byte-exact.
#pragma once

#include <memory>
#include <mutex>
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

// What the output shows, and so what reaches it.
enum class Display {
  bytes,          // not a terminal (a file, a pipe): every byte as it stands
  dumb_terminal,  // a terminal that cannot clear or show reverse video: the glyphs alone
  terminal,       // the glyphs, and the program's three sequences as their ANSI equivalents
};

// How the output on `fd` shows text: bytes unless it is a terminal; a dumb terminal unless the
// terminal's description (TERM) says it clears the screen and shows reverse video.
Display display_of(int fd);

// The terminal's title, where a long wait shows how far it has come: off the screen, so the
// screen's bytes stay as the program wrote them. The first title saves the terminal's own on
// its stack of titles, and restore() puts it back. Safe from any thread: each change is one
// write of its own, never inside a line of the screen.
class TerminalTitle {
 public:
  explicit TerminalTitle(int fd) : fd_(fd) {}
  ~TerminalTitle() { restore(); }
  TerminalTitle(const TerminalTitle&) = delete;
  TerminalTitle& operator=(const TerminalTitle&) = delete;

  // Printable ASCII is shown as it stands, any other byte as '?'; a long text is cut short.
  void show(std::string_view text);
  // The terminal's own title again, when this one had replaced it.
  void restore();

 private:
  std::mutex mutex_;
  int fd_;
  bool saved_ = false;
};

// For a stop signal, before the program dies of it: resets the attributes and puts the title
// back on a terminal whose console may have changed them. Async-signal-safe, so that a signal's
// handler may call it too.
void restore_terminal_at_signal() noexcept;

class Console {
 public:
  // Writes to a file descriptor, showing the bytes as its display does.
  explicit Console(int fd);
  // Keeps the bytes in memory, for tests; translating as `display` would.
  static Console capture(Display display = Display::bytes);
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

  Display display() const { return display_; }
  // The title of a terminal that can show one; null for any other output.
  TerminalTitle* title() { return title_.get(); }

  // From now on every byte written is shown to `reader` as well; nullptr for none.
  void observe(ConsoleReader* reader) { reader_ = reader; }

 private:
  Console(int fd, Display display);
  void put(std::string_view bytes, bool own);
  // An ESC of the program's that no sequence byte followed: shown as a glyph after all.
  void settle_escape();
  void emit(std::string_view bytes);

  int fd_;
  Display display_;
  bool escape_pending_ = false;
  bool attributes_changed_ = false;
  std::string line_;  // the current line, as it will reach the output
  std::string captured_;
  ConsoleReader* reader_ = nullptr;
  std::unique_ptr<TerminalTitle> title_;
};

}  // namespace machine
