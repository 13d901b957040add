#include "emuboard/network/frame_key.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace emuboard {
namespace {

static_assert(FRAME_KEY_SIZE == crypto_auth_KEYBYTES);
static_assert(FRAME_TAG_SIZE == crypto_auth_BYTES);

void start_sodium() {
  if (::sodium_init() < 0) throw std::runtime_error("the cryptography library cannot start");
}

}  // namespace

FrameKey::FrameKey(std::span<const std::uint8_t, FRAME_KEY_SIZE> bytes) {
  start_sodium();
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

FrameKey::~FrameKey() { ::sodium_memzero(bytes_.data(), bytes_.size()); }

FrameKey::FrameKey(const FrameKey& other) : bytes_(other.bytes_) {}

FrameKey& FrameKey::operator=(const FrameKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

FrameKey FrameKey::generate() {
  start_sodium();
  std::array<std::uint8_t, FRAME_KEY_SIZE> bytes{};
  ::crypto_auth_keygen(bytes.data());
  const FrameKey key(bytes);
  ::sodium_memzero(bytes.data(), bytes.size());
  return key;
}

FrameTag FrameKey::seal(std::span<const std::uint8_t> covered) const {
  FrameTag tag{};
  ::crypto_auth(tag.data(), covered.data(), covered.size(), bytes_.data());
  return tag;
}

bool FrameKey::verify(std::span<const std::uint8_t> covered,
                      std::span<const std::uint8_t> tag) const {
  if (tag.size() != FRAME_TAG_SIZE) return false;
  return ::crypto_auth_verify(tag.data(), covered.data(), covered.size(), bytes_.data()) == 0;
}

}  // namespace emuboard
