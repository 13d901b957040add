// The shared secret key that authenticates the frames of the emulated network. The file that
// holds it is read by assembly/key_file.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <sodium/crypto_auth_hmacsha512.h>

namespace emuboard {

inline constexpr std::size_t FRAME_KEY_SIZE = 32;
inline constexpr std::size_t FRAME_TAG_SIZE = 32;

using FrameTag = std::array<std::uint8_t, FRAME_TAG_SIZE>;

// A key in memory, wiped when it goes. It keeps the code's keyed state too, so that each code
// costs the hashing of the frame and not that of the key again.
class FrameKey {
 public:
  explicit FrameKey(std::span<const std::uint8_t, FRAME_KEY_SIZE> bytes);
  ~FrameKey();
  FrameKey(const FrameKey& other);
  FrameKey& operator=(const FrameKey& other);

  static FrameKey generate();  // fresh random bytes

  // The code of `covered` (a frame's header and data) under this key: HMAC-SHA-512-256.
  FrameTag seal(std::span<const std::uint8_t> covered) const;
  // Whether `tag` is that code, compared in constant time; false for a tag of another size.
  bool verify(std::span<const std::uint8_t> covered, std::span<const std::uint8_t> tag) const;

  std::span<const std::uint8_t, FRAME_KEY_SIZE> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, FRAME_KEY_SIZE> bytes_;
  crypto_auth_hmacsha512_state keyed_;  // HMAC's two hashes with the key's blocks taken in
};

}  // namespace emuboard
