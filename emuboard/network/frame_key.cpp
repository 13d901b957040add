/*
 * Makes and wipes the shared key, starting libsodium before key bytes are drawn or stored.
 */
#include "emuboard/network/frame_key.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace emuboard {
namespace {

static_assert(FRAME_KEY_SIZE == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

void start_sodium() {
  // sodium_init returns 1 when the library has already started, so repeated calls are harmless and
  // only a negative result is a failure.
  if (::sodium_init() < 0) throw std::runtime_error("the cryptography library cannot start");
}

}  // namespace

FrameKey::FrameKey(std::span<const std::uint8_t, FRAME_KEY_SIZE> bytes) {
  start_sodium();
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

FrameKey::~FrameKey() { ::sodium_memzero(bytes_.data(), bytes_.size()); }

FrameKey FrameKey::generate() {
  start_sodium();
  std::array<std::uint8_t, FRAME_KEY_SIZE> bytes{};
  ::crypto_aead_xchacha20poly1305_ietf_keygen(bytes.data());
  // The key copies the bytes, so the local array can be wiped next.
  const FrameKey key(bytes);
  ::sodium_memzero(bytes.data(), bytes.size());
  return key;
}

}  // namespace emuboard
