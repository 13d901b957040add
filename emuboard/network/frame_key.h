// The shared secret key that seals the frames of the emulated network (frame_seal.h). The file
// that holds it is read by assembly/key_file.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace emuboard {

inline constexpr std::size_t FRAME_KEY_SIZE = 32;

// A key in memory, wiped when it goes.
class FrameKey {
 public:
  explicit FrameKey(std::span<const std::uint8_t, FRAME_KEY_SIZE> bytes);
  ~FrameKey();
  FrameKey(const FrameKey& other) = default;
  FrameKey& operator=(const FrameKey& other) = default;

  static FrameKey generate();  // fresh random bytes

  std::span<const std::uint8_t, FRAME_KEY_SIZE> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, FRAME_KEY_SIZE> bytes_;
};

}  // namespace emuboard
