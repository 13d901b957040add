/*
 * Seals outgoing frames in place and opens received ones, both under one key. Each sealing joins
 * the random prefix drawn in the constructor with the next count to form the nonce; opening reads
 * the nonce from the datagram, so it needs neither.
 */
#include "emuboard/network/frame_seal.h"

#include <sodium.h>

#include "emuboard/device/big_endian.h"

namespace emuboard {
namespace {

static_assert(FRAME_NONCE_SIZE == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(FRAME_TAG_SIZE == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(FRAME_NONCE_PREFIX_SIZE + sizeof(std::uint64_t) == FRAME_NONCE_SIZE);

}  // namespace

FrameSeal::FrameSeal(const FrameKey& key) : key_(key) {
  ::randombytes_buf(prefix_.data(), prefix_.size());
}

std::size_t FrameSeal::seal(std::span<std::uint8_t> buffer, std::size_t size) const {
  // `size` must be at least 80, as encode_frame's result is; a smaller one would wrap.
  const std::size_t length = size - FRAME_DATA_OFFSET;
  std::uint8_t* const nonce = buffer.data() + FRAME_NONCE_OFFSET;
  std::copy(prefix_.begin(), prefix_.end(), nonce);
  // The atomic add gives each calling thread a count of its own, and relaxed order is enough
  // because no other data is published through it.
  put_be64(buffer, FRAME_NONCE_OFFSET + FRAME_NONCE_PREFIX_SIZE,
           sealed_.fetch_add(1, std::memory_order_relaxed));
  std::uint8_t* const data = buffer.data() + FRAME_DATA_OFFSET;
  ::crypto_aead_xchacha20poly1305_ietf_encrypt_detached(data, data + length, nullptr, data, length,
                                                        buffer.data(), FRAME_HEADER_SIZE, nullptr,
                                                        nonce, key_.bytes().data());
  return size + FRAME_TAG_SIZE;
}

bool FrameSeal::open(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> data) const {
  if (datagram.size() < FRAME_DATA_OFFSET + FRAME_TAG_SIZE) return false;
  const std::size_t length = datagram.size() - FRAME_DATA_OFFSET - FRAME_TAG_SIZE;
  if (data.size() < length) return false;
  const std::uint8_t* const sealed = datagram.data() + FRAME_DATA_OFFSET;
  // The header goes in as associated data, so a changed header byte fails the tag check just as
  // changed data does.
  return ::crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
             data.data(), nullptr, sealed, length, sealed + length, datagram.data(),
             FRAME_HEADER_SIZE, datagram.data() + FRAME_NONCE_OFFSET, key_.bytes().data()) == 0;
}

}  // namespace emuboard
