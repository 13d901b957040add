// Sealed frames: every frame's data is encrypted and its header and data authenticated under
// the network's shared key, with libsodium's XChaCha20-Poly1305 (IETF): the header, in the
// clear, is the associated data; the nonce follows it, then the data encrypted, then the tag
// (frame.h). A datagram is believed only when it is of this version and opens under our key;
// anything else is dropped, and the station protocol counts it by why.
//
// The nonce is never used twice under the key: each seal draws 16 random bytes once, when it
// is made (one a station's boot), and counts its frames in the last 8, so that a frame sent
// again, or two frames with the same header, still take nonces of their own. Two seals meet
// on a prefix with a chance of about n^2 / 2^129 for n of them; the count never wraps. A
// random nonce for every frame would be as safe with 24 bytes, but asks the host for random
// bytes each time; one derived from the header would repeat where a header does.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "emuboard/network/frame.h"
#include "emuboard/network/frame_key.h"

namespace emuboard {

class FrameSeal {
 public:
  explicit FrameSeal(const FrameKey& key);
  FrameSeal(const FrameSeal&) = delete;
  FrameSeal& operator=(const FrameSeal&) = delete;

  // Seals the frame that encode_frame wrote into `buffer` (`size` its result): its nonce, its
  // data encrypted in place, and the tag right after the data; returns the datagram's size.
  // The caller keeps FRAME_TAG_SIZE bytes of room after the frame. Safe from any thread.
  std::size_t seal(std::span<std::uint8_t> buffer, std::size_t size) const;

  // Opens a received datagram whose form decode_frame has checked: true when it is sealed
  // under our key, its data then decrypted into `data` (at least its length of room). Nothing
  // of it is given otherwise: `data` is left as it was, or zeros. Safe from any thread.
  bool open(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> data) const;

 private:
  const FrameKey key_;
  std::array<std::uint8_t, FRAME_NONCE_PREFIX_SIZE> prefix_{};
  mutable std::atomic<std::uint64_t> sealed_{0};  // frames sealed so far: the nonce's count
};

}  // namespace emuboard
