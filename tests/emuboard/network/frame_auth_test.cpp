// The frames' codes: HMAC-SHA-512-256 over header and data under the shared key, appended to
// the frame; a datagram is believed only with the authenticated version and its right code,
// and everything else is dropped and counted by why.
#include "emuboard/network/frame_auth.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "emuboard/network/frame.h"
#include "support/named_case.h"

namespace {

using emuboard::AuthError;
using emuboard::FRAME_KEY_SIZE;
using emuboard::FRAME_TAG_SIZE;
using emuboard::FrameAuthenticator;
using emuboard::FrameKey;
using testing_support::PrintTo;
using Bytes = std::vector<std::uint8_t>;

// Neighbouring values of first give keys that differ in every byte: from 0 the key begins 00 01
// 02, from 1 it begins 01 02 03. The cast wraps past 0xFF back to 0.
FrameKey key_counting_from(std::uint8_t first) {
  std::array<std::uint8_t, FRAME_KEY_SIZE> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return FrameKey(bytes);
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A frame of the authenticated version: magic, version 2, then any header and data.
Bytes frame_body(std::size_t data_size) {
  // The filler is not a valid header and need not be. Its first byte is 0, a kind that
  // decode_frame refuses, yet the authenticator opens such a frame: it looks at the magic, the
  // version and the code, and leaves the rest to the decoder.
  Bytes frame = bytes_of("LANB");
  frame.push_back(emuboard::FRAME_VERSION);
  for (std::size_t i = 0; i < 27 + data_size; ++i)
    frame.push_back(static_cast<std::uint8_t>(i * 13));
  return frame;
}

// Takes the frame by value and returns it with its code appended. The buffer has to be enlarged
// first, because seal writes the code into the room behind the first size bytes and returns the
// total, which is checked against the enlarged size.
Bytes sealed(const FrameAuthenticator& authenticator, Bytes frame) {
  const std::size_t size = frame.size();
  frame.resize(size + FRAME_TAG_SIZE);
  EXPECT_EQ(authenticator.seal(frame, size), frame.size());
  return frame;
}

TEST(emuboard_frame_auth, TheCodeIsHmacSha512Cut) {
  // HMAC-SHA-512 of "LANB\x02frame" under the key 00 01 ... 1F, its first 32 bytes.
  const std::array<std::uint8_t, FRAME_TAG_SIZE> expected{
      0x93, 0xbb, 0x66, 0x67, 0x47, 0xfc, 0xec, 0x42, 0x21, 0x93, 0xb8,
      0x01, 0x72, 0x9d, 0xda, 0x99, 0x94, 0x7d, 0x64, 0x85, 0x7c, 0xb2,
      0xd6, 0xc9, 0x81, 0x6a, 0xba, 0xae, 0xe6, 0x6e, 0xe1, 0x62};
  const FrameKey key = key_counting_from(0);
  // The literal is in two pieces because a hex escape takes in every hex digit that follows it: in
  // one piece, the f of "frame" would become part of \x02. The message is 4 + 1 + 5 = 10 bytes
  // long.
  const Bytes message = bytes_of(
      "LANB\x02"
      "frame");
  EXPECT_EQ(key.seal(message), expected);
  EXPECT_TRUE(key.verify(message, expected));
  // A matching prefix must not be enough, so a code one byte short is refused although each byte
  // it has is right.
  EXPECT_FALSE(key.verify(message, std::span(expected).first(FRAME_TAG_SIZE - 1)))
      << "a code cut short";
  EXPECT_FALSE(key_counting_from(1).verify(message, expected)) << "another key";
}

// Each code is the same from the key's state kept between frames: one of several blocks, one
// of nothing, and one under a key assigned another's.
TEST(emuboard_frame_auth, EveryCodeOfAKeyIsHmacSha512CutWhateverCameBefore) {
  const std::array<std::uint8_t, FRAME_TAG_SIZE> of_300_bytes{
      0xca, 0x57, 0x8c, 0x21, 0xcd, 0x5b, 0xd0, 0x4a, 0x71, 0x5a, 0x17,
      0x2a, 0x12, 0x74, 0xb0, 0xe8, 0x45, 0xb0, 0x04, 0x1b, 0xb8, 0x7b,
      0xf2, 0x80, 0x5b, 0x03, 0xc4, 0x1c, 0xbc, 0xc1, 0x70, 0x9b};
  const std::array<std::uint8_t, FRAME_TAG_SIZE> of_nothing{
      0xb0, 0x4a, 0x70, 0xf4, 0x5e, 0x95, 0x29, 0x96, 0x80, 0x60, 0xf0,
      0x02, 0x63, 0x44, 0xd5, 0xf4, 0xda, 0x59, 0xf1, 0xc3, 0xce, 0x22,
      0x82, 0x45, 0xf6, 0xbb, 0x08, 0x8d, 0x7b, 0x8a, 0xa9, 0xfc};
  // SHA-512 works on blocks of 128 bytes, so 300 bytes fill two blocks and run 44 bytes into a
  // third. The pattern repeats after 251 bytes, out of step with the blocks, so no two blocks are
  // alike.
  Bytes long_message(300);
  for (std::size_t i = 0; i < long_message.size(); ++i) {
    long_message[i] = static_cast<std::uint8_t>(i % 251);
  }
  const FrameKey key = key_counting_from(0);
  // Starts out with a different key, so that an assignment which left any of the old state behind
  // would give other codes.
  FrameKey copy = key_counting_from(1);
  copy = key;  // takes the other key's state too
  // The second round repeats the first after the key has sealed long and empty messages and has
  // refused a wrong code. Anything left over from one of these would change a later code.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(key.seal(long_message), of_300_bytes);
    EXPECT_EQ(key.seal({}), of_nothing);
    EXPECT_EQ(copy.seal(long_message), of_300_bytes);
    EXPECT_TRUE(key.verify(long_message, of_300_bytes));
    EXPECT_FALSE(key.verify(long_message, of_nothing));
  }
}

TEST(emuboard_frame_auth, ASealedFrameOpensToItsHeaderAndData) {
  FrameAuthenticator authenticator(key_counting_from(7));
  // No data, the least data and the most a frame may carry; in each case the covered part has to
  // end exactly where the code begins.
  for (const std::size_t data_size : {std::size_t{0}, std::size_t{1}, emuboard::FRAME_MAX_DATA}) {
    SCOPED_TRACE(data_size);
    const Bytes frame = frame_body(data_size);
    const Bytes datagram = sealed(authenticator, frame);
    ASSERT_EQ(datagram.size(), frame.size() + FRAME_TAG_SIZE);
    const emuboard::OpenedFrame opened = authenticator.open(datagram);
    EXPECT_EQ(opened.error, AuthError::none);
    EXPECT_EQ(Bytes(opened.covered.begin(), opened.covered.end()), frame);
    // The result is a view, so the datagram has to outlive it and stay unchanged while it is in
    // use.
    EXPECT_EQ(opened.covered.data(), datagram.data()) << "inside the datagram, not a copy";
  }
}

TEST(emuboard_frame_auth, AFrameWithoutItsRightCodeIsDroppedWithWhy) {
  const FrameKey key = key_counting_from(7);
  const FrameAuthenticator sealer(key);
  const Bytes good = sealed(sealer, frame_body(16));
  // The index of the code's first byte, which makes tag_at - 1 the last byte of the data. With 5 +
  // 27 + 16 bytes in the body it is 48.
  const std::size_t tag_at = good.size() - FRAME_TAG_SIZE;

  emuboard::FrameBuffer old_buffer{};
  const std::size_t old_size = emuboard::encode_frame({emuboard::FrameKind::data, 1, 0, 0xA0, 5, 6},
                                                      bytes_of("hello, station 0"), old_buffer);
  // The version before had no code: its header and data alone, version 1.
  Bytes old_frame(old_buffer.begin(), old_buffer.begin() + static_cast<std::ptrdiff_t>(old_size));
  // The version is read ahead of the code, so this frame is refused for its version and not for a
  // missing code.
  old_frame[emuboard::FRAME_VERSION_OFFSET] = 1;

  struct Case {
    const char* name;
    std::function<Bytes()> make;
    AuthError expected;
  };
  // Returns a maker that copies the good frame and flips the given bits at one place. XOR with a
  // value other than 0 is certain to change the byte, whatever it held. The frame is captured by
  // reference, so the makers may only run while good exists.
  const auto changed = [&good](std::size_t at, std::uint8_t bits) {
    return [&good, at, bits] {
      Bytes bytes = good;
      bytes[at] ^= bits;
      return bytes;
    };
  };
  // The expected reasons fix the order of the checks: length, magic, version, then code. The least
  // length is 5 bytes of magic and version plus the code, so one byte less is too_short. A body
  // without a code is longer than that, so its last bytes are taken for the code and it ends as
  // bad_code. Flipping 0x20 turns the L of the magic into a small l.
  const Case cases[] = {
      {"a bit of the header changed", changed(6, 0x01), AuthError::bad_code},
      {"a bit of the data changed", changed(tag_at - 1, 0x80), AuthError::bad_code},
      {"a bit of the code changed", changed(tag_at, 0x01), AuthError::bad_code},
      {"the last bit of the code changed", changed(good.size() - 1, 0x80), AuthError::bad_code},
      {"sealed under another key",
       [&] { return sealed(FrameAuthenticator(key_counting_from(8)), frame_body(16)); },
       AuthError::bad_code},
      {"cut short by one byte", [&] { return Bytes(good.begin(), good.end() - 1); },
       AuthError::bad_code},
      {"one byte more",
       [&] {
         Bytes bytes = good;
         bytes.push_back(0);
         return bytes;
       },
       AuthError::bad_code},
      {"no code at all", [&] { return frame_body(16); }, AuthError::bad_code},
      {"the code of nothing",
       [&] {
         // This datagram has exactly the least length that is accepted, and its code is a real one
         // under the right key, but made over an empty message. It fails because the code has to
         // cover the magic and version too.
         Bytes bytes = bytes_of("LANB");
         bytes.push_back(emuboard::FRAME_VERSION);
         const emuboard::FrameTag tag = key.seal({});
         bytes.insert(bytes.end(), tag.begin(), tag.end());
         return bytes;
       },
       AuthError::bad_code},
      {"a version 1 frame", [&] { return old_frame; }, AuthError::other_version},
      {"version 1 with a right code",
       [&] {
         Bytes frame = frame_body(16);
         // The version is changed before sealing, so the code is right and the version is the sole
         // reason to refuse it.
         frame[4] = 1;
         return sealed(sealer, frame);
       },
       AuthError::other_version},
      {"a later version", changed(4, 0x01), AuthError::other_version},
      {"no magic", changed(0, 0x20), AuthError::not_a_frame},
      {"too short for a code",
       [&] { return Bytes(good.begin(), good.begin() + 5 + FRAME_TAG_SIZE - 1); },
       AuthError::too_short},
      {"empty", [] { return Bytes{}; }, AuthError::too_short},
  };
  // What is dropped is counted per reason by the station protocol (station_link_test).
  const FrameAuthenticator receiver(key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes datagram = c.make();
    const emuboard::OpenedFrame opened = receiver.open(datagram);
    EXPECT_EQ(opened.error, c.expected);
    // A refused datagram gives no view of its bytes, so a caller that overlooks the error finds
    // nothing to read.
    EXPECT_TRUE(opened.covered.empty());
  }
  // Opened last, this shows that the refusals came from the changes and not from the key or the
  // frame they started from.
  EXPECT_EQ(receiver.open(good).error, AuthError::none) << "the good frame itself";
}

}  // namespace
