/*
 * Puts the code after an encoded frame and, on arrival, checks it before giving back the bytes it
 * covers, with the cheap tests of size, magic and version ahead of the keyed one.
 */
#include "emuboard/network/frame_auth.h"

#include <algorithm>

#include "emuboard/device/big_endian.h"

namespace emuboard {
namespace {

constexpr std::size_t VERSION_END = FRAME_VERSION_OFFSET + 1;

std::uint32_t magic_of(std::span<const std::uint8_t> bytes) {
  return get_be32(bytes, FRAME_MAGIC_OFFSET);
}

}  // namespace

std::size_t FrameAuthenticator::seal(std::span<std::uint8_t> buffer, std::size_t size) const {
  // Computed over the first `size` bytes alone, so the code never covers itself.
  const FrameTag tag = key_.seal(buffer.first(size));
  std::copy(tag.begin(), tag.end(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
  return size + FRAME_TAG_SIZE;
}

OpenedFrame FrameAuthenticator::open(std::span<const std::uint8_t> datagram) const {
  if (datagram.size() < VERSION_END) {
    return {AuthError::too_short, {}};
  }
  if (magic_of(datagram) != FRAME_MAGIC) {
    return {AuthError::not_a_frame, {}};
  }
  // Tested before the room for a code, so that even a five-byte datagram of another version is
  // reported as other_version, not too_short.
  if (datagram[FRAME_VERSION_OFFSET] != FRAME_VERSION) {
    return {AuthError::other_version, {}};
  }
  if (datagram.size() < VERSION_END + FRAME_TAG_SIZE) {
    return {AuthError::too_short, {}};
  }
  if (!has_right_code(datagram)) return {AuthError::bad_code, {}};
  return {AuthError::none, datagram.first(datagram.size() - FRAME_TAG_SIZE)};
}

bool FrameAuthenticator::has_right_code(std::span<const std::uint8_t> datagram) const {
  if (datagram.size() < FRAME_TAG_SIZE) return false;
  // Of 72 bytes, the first 40 are covered and the last 32 are the code.
  const std::size_t covered = datagram.size() - FRAME_TAG_SIZE;
  return key_.verify(datagram.first(covered), datagram.subspan(covered));
}

}  // namespace emuboard
