#include "emuboard/network/frame_auth.h"

#include <algorithm>

#include "emuboard/device/big_endian.h"

namespace emuboard {
namespace {

constexpr std::size_t VERSION_END = FRAME_VERSION_OFFSET + 1;

std::uint32_t magic_of(std::span<const std::uint8_t> bytes) {
  return get_be32(bytes, FRAME_MAGIC_OFFSET);
}

void count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::size_t FrameAuthenticator::seal(std::span<std::uint8_t> buffer, std::size_t size) const {
  const FrameTag tag = key_.seal(buffer.first(size));
  std::copy(tag.begin(), tag.end(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
  return size + FRAME_TAG_SIZE;
}

OpenedFrame FrameAuthenticator::open(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < VERSION_END) {
    count(too_short_);
    return {AuthError::too_short, {}};
  }
  if (magic_of(datagram) != FRAME_MAGIC) {
    count(not_a_frame_);
    return {AuthError::not_a_frame, {}};
  }
  if (datagram[FRAME_VERSION_OFFSET] != FRAME_VERSION) {
    count(other_version_);
    return {AuthError::other_version, {}};
  }
  if (datagram.size() < VERSION_END + FRAME_TAG_SIZE) {
    count(too_short_);
    return {AuthError::too_short, {}};
  }
  const std::size_t covered = datagram.size() - FRAME_TAG_SIZE;
  if (!key_.verify(datagram.first(covered), datagram.subspan(covered))) {
    count(bad_code_);
    return {AuthError::bad_code, {}};
  }
  count(opened_);
  return {AuthError::none, datagram.first(covered)};
}

AuthCounters FrameAuthenticator::counters() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  return AuthCounters{opened_.load(relaxed), too_short_.load(relaxed), not_a_frame_.load(relaxed),
                      other_version_.load(relaxed), bad_code_.load(relaxed)};
}

}  // namespace emuboard
