#include "machine/console.h"

#include <cerrno>
#include <unistd.h>

namespace machine {
namespace {

constexpr std::string_view ANSI_CLEAR_SCREEN = "\x1b[H\x1b[2J";
constexpr std::string_view ANSI_REVERSE_ON = "\x1b[7m";
constexpr std::string_view ANSI_REVERSE_OFF = "\x1b[27m";
constexpr std::string_view ANSI_RESET = "\x1b[0m";
constexpr int NO_FD = -1;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken output loses the text, never the program
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

Console::Console(int fd) : Console(fd, ::isatty(fd) == 1) {}

Console::Console(int fd, bool translate) : fd_(fd), translate_(translate) {}

Console Console::capture(bool translate) { return Console(NO_FD, translate); }

Console::Console(Console&& other) noexcept
    : fd_(other.fd_),
      translate_(other.translate_),
      escape_pending_(other.escape_pending_),
      attributes_changed_(other.attributes_changed_),
      line_(std::move(other.line_)),
      captured_(std::move(other.captured_)) {
  other.fd_ = NO_FD;
  other.translate_ = false;
  other.line_.clear();
}

Console::~Console() { close(); }

void Console::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      line_.append(bytes);
      return;
    }
    line_.append(bytes.substr(0, newline + 1));
    bytes.remove_prefix(newline + 1);
    flush();
  }
}

void Console::flush() {
  if (line_.empty()) return;
  std::string pending;
  pending.swap(line_);
  if (!translate_) {
    emit(pending);
    return;
  }
  std::string out;
  for (const char byte : pending) {
    if (escape_pending_) {
      escape_pending_ = false;
      switch (byte) {
        case 'E': out += ANSI_CLEAR_SCREEN; continue;
        case 'p': out += ANSI_REVERSE_ON; attributes_changed_ = true; continue;
        case 'q': out += ANSI_REVERSE_OFF; continue;
        default: out += ESC; break;  // not ours: both bytes pass through
      }
    }
    if (byte == ESC) {
      escape_pending_ = true;
      continue;
    }
    out += byte;
  }
  emit(out);
}

void Console::close() {
  flush();
  if (escape_pending_) {
    escape_pending_ = false;
    emit(std::string_view(&ESC, 1));
  }
  if (translate_ && attributes_changed_) {
    emit(ANSI_RESET);
    attributes_changed_ = false;
  }
}

void Console::emit(std::string_view bytes) {
  if (fd_ == NO_FD) {
    captured_.append(bytes);
  } else {
    write_all(fd_, bytes);
  }
}

}  // namespace machine
