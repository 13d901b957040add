// Authenticated frames: every frame ends in the code (FRAME_TAG_SIZE bytes) of everything
// before it, its header and data, under the network's shared key. A datagram is believed only
// when it is of the authenticated version and its code is right; anything else is dropped, and
// the station protocol counts it by why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "emuboard/network/frame.h"
#include "emuboard/network/frame_key.h"

namespace emuboard {

// Frames of any version but FRAME_VERSION carry no code we know: they are dropped. The magic
// and the version sit where they sit in every version.

enum class AuthError {
  none,
  too_short,      // no room for the magic and the version, or for a code after them
  not_a_frame,    // no magic
  other_version,  // a frame of another version, which carries no code we know
  bad_code,       // the code is not that of the frame under our key
};

struct OpenedFrame {
  AuthError error = AuthError::none;
  std::span<const std::uint8_t> covered;  // header and data, inside the datagram; empty on error
};

class FrameAuthenticator {
 public:
  explicit FrameAuthenticator(const FrameKey& key) : key_(key) {}

  // Appends the code of `buffer`'s first `size` bytes (a whole encoded frame) right after them and
  // returns the datagram's size. The caller keeps FRAME_TAG_SIZE bytes of room after the frame.
  // Safe from any thread.
  std::size_t seal(std::span<std::uint8_t> buffer, std::size_t size) const;

  // Checks a received datagram and gives the frame it authenticates, to be decoded. What is
  // dropped is counted by the station protocol (LinkCounters). Safe from any thread.
  OpenedFrame open(std::span<const std::uint8_t> datagram) const;
  // Whether a datagram at least a code long ends in the code of the rest under our key: the
  // dearest check, for a datagram whose form is checked already (decode_frame). Safe from any
  // thread.
  bool has_right_code(std::span<const std::uint8_t> datagram) const;

 private:
  const FrameKey key_;
};

}  // namespace emuboard
