// The frames' seal: the data encrypted and header and data authenticated under the shared key
// (XChaCha20-Poly1305, the header as associated data), a frame opened only as it was sealed,
// and a nonce never used twice under a key, from one seal or many, from any thread.
#include "emuboard/network/frame_seal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "emuboard/network/frame.h"
#include "support/named_case.h"

namespace {

using emuboard::FRAME_DATA_OFFSET;
using emuboard::FRAME_KEY_SIZE;
using emuboard::FRAME_MAX_DATA;
using emuboard::FRAME_NONCE_OFFSET;
using emuboard::FRAME_NONCE_SIZE;
using emuboard::FRAME_TAG_SIZE;
using emuboard::FrameKey;
using emuboard::FrameSeal;
using Bytes = std::vector<std::uint8_t>;

FrameKey key_counting_from(std::uint8_t first) {
  std::array<std::uint8_t, FRAME_KEY_SIZE> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return FrameKey(bytes);
}

Bytes text(std::string_view words) { return Bytes(words.begin(), words.end()); }

// A data frame of `data`, sealed.
Bytes sealed(const FrameSeal& seal, const Bytes& data) {
  emuboard::FrameBuffer buffer{};
  const emuboard::FrameHeader header{emuboard::FrameKind::data, 1, 0, 0xA0, 5, 6};
  const std::size_t size = seal.seal(buffer, emuboard::encode_frame(header, data, buffer));
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
}

// The data of a datagram that opens; nothing when it does not.
std::optional<Bytes> opened(const FrameSeal& seal, const Bytes& datagram) {
  Bytes data(FRAME_MAX_DATA, 0xEE);
  if (!seal.open(datagram, data)) {
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](std::uint8_t b) {
      return b == 0xEE || b == 0;
    })) << "nothing of a frame that does not open is given out";
    return std::nullopt;
  }
  data.resize(datagram.size() - FRAME_DATA_OFFSET - FRAME_TAG_SIZE);
  return data;
}

// Bytes as a string, to be kept in a set.
std::string as_text(Bytes::const_iterator begin, Bytes::const_iterator end) {
  return std::string(begin, end);
}

std::string nonce_of(const Bytes& datagram) {
  return as_text(datagram.begin() + FRAME_NONCE_OFFSET,
                 datagram.begin() + FRAME_NONCE_OFFSET + FRAME_NONCE_SIZE);
}

TEST(emuboard_frame_seal, ASealedFrameOpensToItsDataUnderItsKeyAlone) {
  const FrameSeal seal(key_counting_from(7));
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, FRAME_MAX_DATA}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    const Bytes datagram = sealed(seal, data);
    ASSERT_EQ(datagram.size(), FRAME_DATA_OFFSET + size + FRAME_TAG_SIZE);
    EXPECT_EQ(opened(seal, datagram), data);
    EXPECT_EQ(opened(FrameSeal(key_counting_from(7)), datagram), data) << "by any seal of the key";
    EXPECT_EQ(opened(FrameSeal(key_counting_from(8)), datagram), std::nullopt) << "another key";
  }
}

// Any change to header, nonce, data or tag, and any change of size, keeps a frame shut.
TEST(emuboard_frame_seal, AFrameChangedAnywhereDoesNotOpen) {
  const FrameSeal seal(key_counting_from(7));
  const Bytes good = sealed(seal, text("hello, station 0"));
  const auto tag_at = static_cast<std::ptrdiff_t>(good.size() - FRAME_TAG_SIZE);
  struct Case {
    const char* name;
    std::function<Bytes()> make;
  };
  const auto changed = [&good](std::ptrdiff_t at, std::uint8_t bits) {
    return [&good, at, bits] {
      Bytes bytes = good;
      bytes[static_cast<std::size_t>(at)] ^= bits;
      return bytes;
    };
  };
  const Case cases[] = {
      {"the first byte of the header", changed(0, 0x01)},
      {"the source station", changed(emuboard::FRAME_SOURCE_OFFSET, 0x01)},
      {"the last byte of the header", changed(emuboard::FRAME_HEADER_SIZE - 1, 0x80)},
      {"the nonce", changed(FRAME_NONCE_OFFSET, 0x01)},
      {"the nonce's count", changed(FRAME_DATA_OFFSET - 1, 0x01)},
      {"the data", changed(FRAME_DATA_OFFSET, 0x01)},
      {"the tag", changed(tag_at, 0x01)},
      {"the tag's last bit", changed(static_cast<std::ptrdiff_t>(good.size()) - 1, 0x80)},
      {"cut short by one byte", [&] { return Bytes(good.begin(), good.end() - 1); }},
      {"one byte more",
       [&] {
         Bytes bytes = good;
         bytes.push_back(0);
         return bytes;
       }},
      {"no tag", [&] { return Bytes(good.begin(), good.begin() + tag_at); }},
      {"too short for a seal",
       [&] { return Bytes(good.begin(), good.begin() + std::ptrdiff_t{FRAME_DATA_OFFSET}); }},
      {"empty", [] { return Bytes{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opened(seal, c.make()), std::nullopt);
  }
  EXPECT_EQ(opened(seal, good), text("hello, station 0")) << "the good frame itself";
  Bytes small(4);
  EXPECT_FALSE(seal.open(good, small)) << "no room for the data";
}

// No two frames take one nonce: not the same frame sealed again, not frames of two seals of one
// key (two boots, or two stations), not frames sealed at once on several threads.
TEST(emuboard_frame_seal, NoNonceIsUsedTwice) {
  const FrameKey key = key_counting_from(7);
  const FrameSeal first(key);
  const FrameSeal second(key);
  std::unordered_set<std::string> nonces;
  std::unordered_set<std::string> sealed_data;
  constexpr int FRAMES = 1000;
  for (int i = 0; i < FRAMES; ++i) {
    for (const FrameSeal* seal : {&first, &second}) {
      const Bytes datagram = sealed(*seal, text("the same message"));
      nonces.insert(nonce_of(datagram));
      sealed_data.insert(as_text(datagram.begin() + FRAME_DATA_OFFSET, datagram.end()));
    }
  }
  EXPECT_EQ(nonces.size(), 2U * FRAMES);
  EXPECT_EQ(sealed_data.size(), 2U * FRAMES) << "the same message never looks the same";

  constexpr std::size_t THREADS = 4;
  std::vector<std::vector<std::string>> per_thread(THREADS);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&first, &per_thread, t] {
      for (int i = 0; i < FRAMES; ++i) per_thread[t].push_back(nonce_of(sealed(first, {})));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::vector<std::string>& made : per_thread) nonces.insert(made.begin(), made.end());
  EXPECT_EQ(nonces.size(), std::size_t{2} * FRAMES + THREADS * FRAMES);
}

}  // namespace
