/*
 * Holds a key together with an HMAC state already primed with it, so that each code starts from a
 * copy of that state instead of keying afresh. Checking a code means computing it again and
 * comparing the two.
 */
#include "emuboard/network/frame_key.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace emuboard {
namespace {

static_assert(FRAME_KEY_SIZE == crypto_auth_KEYBYTES);
static_assert(FRAME_TAG_SIZE == crypto_auth_BYTES);
static_assert(FRAME_TAG_SIZE == crypto_verify_32_BYTES);

void start_sodium() {
  // sodium_init may be called repeatedly: it returns 1 when the library is already started, and
  // only a negative result is a failure.
  if (::sodium_init() < 0) throw std::runtime_error("the cryptography library cannot start");
}

}  // namespace

FrameKey::FrameKey(std::span<const std::uint8_t, FRAME_KEY_SIZE> bytes) {
  start_sodium();
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  ::crypto_auth_hmacsha512256_init(&keyed_, bytes_.data(), bytes_.size());
}

// sodium_memzero is used because a compiler may drop a plain memset of memory that is about to go
// away.
FrameKey::~FrameKey() {
  ::sodium_memzero(bytes_.data(), bytes_.size());
  ::sodium_memzero(&keyed_, sizeof keyed_);
}

FrameKey::FrameKey(const FrameKey& other) : bytes_(other.bytes_), keyed_(other.keyed_) {}

FrameKey& FrameKey::operator=(const FrameKey& other) {
  bytes_ = other.bytes_;
  keyed_ = other.keyed_;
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

// crypto_auth's code (HMAC-SHA-512-256), from the keyed state.
FrameTag FrameKey::seal(std::span<const std::uint8_t> covered) const {
  // Update and final change the state they work on, so they get a copy and keyed_ stays ready for
  // the next code.
  crypto_auth_hmacsha512_state state = keyed_;
  ::crypto_auth_hmacsha512256_update(&state, covered.data(), covered.size());
  FrameTag tag{};
  ::crypto_auth_hmacsha512256_final(&state, tag.data());
  ::sodium_memzero(&state, sizeof state);
  return tag;
}

bool FrameKey::verify(std::span<const std::uint8_t> covered,
                      std::span<const std::uint8_t> tag) const {
  if (tag.size() != FRAME_TAG_SIZE) return false;
  const FrameTag expected = seal(covered);
  // Compares in constant time, so the duration does not tell how many bytes matched. It reads 32
  // bytes from each side, hence the size test above.
  return ::crypto_verify_32(expected.data(), tag.data()) == 0;
}

}  // namespace emuboard
