#include "machine/console.h"

#include "host/descriptor.h"
#include "machine/terminfo.h"

#include <iconv.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

namespace machine {
namespace {

constexpr std::string_view ANSI_CLEAR_SCREEN = "\x1b[H\x1b[2J";
constexpr std::string_view ANSI_REVERSE_ON = "\x1b[7m";
constexpr std::string_view ANSI_REVERSE_OFF = "\x1b[27m";
constexpr std::string_view ANSI_RESET = "\x1b[0m";
// xterm's window operations, which other terminals ignore: save the window and icon titles on
// the terminal's stack, put them back; and the operating-system command that sets both.
constexpr std::string_view SAVE_TITLE = "\x1b[22;0t";
constexpr std::string_view RESTORE_TITLE = "\x1b[23;0t";
constexpr std::string_view TITLE_START = "\x1b]0;";
constexpr char TITLE_END = '\a';
constexpr std::size_t TITLE_LIMIT = 200;
constexpr int NO_FD = -1;
constexpr char LINE_FEED = '\n';

// What a signal's handler puts back: the terminal of a console that sends it sequences, and
// the terminal whose title was replaced.
std::atomic<int> sequences_fd{NO_FD};
std::atomic<int> title_fd{NO_FD};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

// What the DOS screen shows for the control bytes 0x00-0x1F; 0x7F shows a house.
constexpr std::array<std::string_view, 32> CONTROL_GLYPHS = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼"};
constexpr std::string_view DELETE_GLYPH = "⌂";
constexpr std::string_view UNKNOWN_GLYPH = "?";

// The bytes that act on a terminal as they did on the DOS screen.
constexpr bool acts(unsigned char byte) {
  return byte == '\r' || byte == '\n' || byte == '\b' || byte == '\t' || byte == '\a';
}

// Each byte as the terminal must receive it to show what the DOS screen showed.
class ScreenGlyphs {
 public:
  ScreenGlyphs() {
    for (unsigned byte = 0; byte < 0x80; ++byte) {
      const char plain = static_cast<char>(byte);
      set(byte, byte < 0x20 && !acts(static_cast<unsigned char>(byte))
                    ? CONTROL_GLYPHS[byte]
                    : std::string_view(&plain, 1));
    }
    set(0x7F, DELETE_GLYPH);
    // The upper half from the C library's own code page 437.
    const iconv_t to_utf8 = ::iconv_open("UTF-8", "CP437");
    const bool converts = to_utf8 != reinterpret_cast<iconv_t>(-1);
    for (unsigned byte = 0x80; byte < 0x100; ++byte) {
      char in[1] = {static_cast<char>(byte)};
      char out[MAX_GLYPH] = {};
      char* in_cursor = in;
      char* out_cursor = out;
      std::size_t in_left = sizeof in;
      std::size_t out_left = sizeof out;
      const bool converted = converts && ::iconv(to_utf8, &in_cursor, &in_left, &out_cursor,
                                                 &out_left) != static_cast<std::size_t>(-1);
      set(byte, converted ? std::string_view(out, sizeof out - out_left) : UNKNOWN_GLYPH);
    }
    if (converts) ::iconv_close(to_utf8);
  }

  std::string_view operator[](char byte) const {
    const Glyph& glyph = glyphs_[static_cast<unsigned char>(byte)];
    return std::string_view(glyph.bytes.data(), glyph.length);
  }

 private:
  static constexpr std::size_t MAX_GLYPH = 4;  // bytes of one character in UTF-8
  struct Glyph {
    std::array<char, MAX_GLYPH> bytes{};
    std::size_t length = 0;
  };
  void set(unsigned byte, std::string_view utf8) {
    Glyph& glyph = glyphs_[byte];
    glyph.length = std::min(utf8.size(), MAX_GLYPH);
    std::copy_n(utf8.begin(), glyph.length, glyph.bytes.begin());
  }

  std::array<Glyph, 256> glyphs_;
};

const ScreenGlyphs& screen_glyphs() {
  static const ScreenGlyphs glyphs;
  return glyphs;
}

}  // namespace

Display display_of(int fd) {
  if (::isatty(fd) != 1) return Display::bytes;
  return terminal_clears_and_reverses(fd) ? Display::terminal : Display::dumb_terminal;
}

Console::Console(int fd) : Console(fd, display_of(fd)) {}

void TerminalTitle::show(std::string_view text) {
  std::string sequence;
  const std::lock_guard lock(mutex_);
  if (!saved_) sequence += SAVE_TITLE;
  sequence += TITLE_START;
  for (const char byte : text.substr(0, TITLE_LIMIT)) {
    sequence += byte >= ' ' && byte < '\x7f' ? byte : '?';
  }
  sequence += TITLE_END;
  saved_ = true;
  title_fd.store(fd_);
  static_cast<void>(host::write_all(fd_, sequence));
}

void TerminalTitle::restore() {
  const std::lock_guard lock(mutex_);
  if (!saved_) return;
  saved_ = false;
  title_fd.store(NO_FD);
  static_cast<void>(host::write_all(fd_, RESTORE_TITLE));
}

// A signal is ending the program: one try each, nothing to do should it fail.
void restore_terminal_at_signal() noexcept {
  const int titled = title_fd.exchange(NO_FD);
  if (titled != NO_FD) {
    [[maybe_unused]] const ssize_t written =
        ::write(titled, RESTORE_TITLE.data(), RESTORE_TITLE.size());
  }
  const int reset = sequences_fd.load();
  if (reset != NO_FD) {
    [[maybe_unused]] const ssize_t written = ::write(reset, ANSI_RESET.data(), ANSI_RESET.size());
  }
}

Console::Console(int fd, Display display) : fd_(fd), display_(display) {
  // The glyphs are built once, before the program runs.
  if (display_ != Display::bytes) static_cast<void>(screen_glyphs());
  if (display_ == Display::terminal && fd_ != NO_FD) {
    sequences_fd.store(fd_);
    title_ = std::make_unique<TerminalTitle>(fd_);
  }
}

Console Console::capture(Display display) { return Console(NO_FD, display); }

Console::Console(Console&& other) noexcept
    : fd_(other.fd_),
      display_(other.display_),
      escape_pending_(other.escape_pending_),
      attributes_changed_(other.attributes_changed_),
      line_(std::move(other.line_)),
      captured_(std::move(other.captured_)),
      reader_(other.reader_),
      title_(std::move(other.title_)) {
  other.fd_ = NO_FD;
  other.reader_ = nullptr;
  other.display_ = Display::bytes;
  other.escape_pending_ = false;
  other.attributes_changed_ = false;
  other.line_.clear();
}

Console::~Console() { close(); }

void Console::write(std::string_view bytes) { put(bytes, true); }

void Console::write_text(std::string_view bytes) { put(bytes, false); }

// Line-buffered: what ends with the last line feed of the bytes goes out in one write, the rest
// waits for its line's end.
void Console::put(std::string_view bytes, bool own) {
  if (reader_ != nullptr) reader_->read(bytes, own);
  const bool sequences = display_ == Display::terminal;
  std::size_t lines_end = 0;  // in line_, after the last line feed so far
  for (const char byte : bytes) {
    if (display_ == Display::bytes) {
      line_ += byte;
    } else if (own && escape_pending_) {
      escape_pending_ = false;
      // A dumb terminal shows nothing for the three: their ANSI forms would show as text.
      switch (byte) {
        case 'E':
          if (sequences) line_ += ANSI_CLEAR_SCREEN;
          break;
        case 'p':
          if (sequences) {
            line_ += ANSI_REVERSE_ON;
            attributes_changed_ = true;
          }
          break;
        case 'q':
          if (sequences) line_ += ANSI_REVERSE_OFF;
          break;
        default:
          // Not one of the three: the ESC is a glyph, and this byte stands on its own.
          line_ += screen_glyphs()[ESC];
          if (byte == ESC) {
            escape_pending_ = true;
          } else {
            line_ += screen_glyphs()[byte];
          }
          break;
      }
    } else if (own && byte == ESC) {
      escape_pending_ = true;
    } else {
      settle_escape();
      line_ += screen_glyphs()[byte];
    }
    if (byte == LINE_FEED) lines_end = line_.size();
  }
  if (lines_end == 0) return;
  if (lines_end == line_.size()) return flush();
  const std::string rest = line_.substr(lines_end);
  line_.resize(lines_end);
  flush();
  line_ = rest;
}

void Console::settle_escape() {
  if (!escape_pending_) return;
  escape_pending_ = false;
  line_ += screen_glyphs()[ESC];
}

void Console::flush() {
  if (line_.empty()) return;
  std::string pending;
  pending.swap(line_);
  emit(pending);
}

void Console::close() {
  if (display_ != Display::bytes) settle_escape();
  flush();
  if (title_) title_->restore();
  if (attributes_changed_) {
    emit(ANSI_RESET);
    attributes_changed_ = false;
  }
}

void Console::emit(std::string_view bytes) {
  if (fd_ == NO_FD) {
    captured_.append(bytes);
  } else {
    // A closed or broken output loses the text, never the program.
    static_cast<void>(host::write_all(fd_, bytes));
  }
}

}  // namespace machine
