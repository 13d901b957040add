// A file descriptor with one owner, and writing all of a buffer to one.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace host {

// A file descriptor with one owner, closed when the owner goes.
class Descriptor {
 public:
  Descriptor() = default;
  // Takes `fd`; a negative one owns nothing.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  // Gives up the descriptor unclosed; this owns nothing after.
  int release();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after a signal. False, with errno telling why, when
// the file takes no more.
bool write_all(int fd, std::string_view bytes);
bool write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace host
