// Frames of the emulated network: their layout on the wire, the round trip through encode and
// decode, and the rejection of every datagram that is not a well-formed frame.
#include "emuboard/network/frame.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "emuboard/network/frame_seal.h"
#include "network_support.h"

namespace {

using emuboard::decode_frame;
using emuboard::decode_frame_header;
using emuboard::FRAME_DATA_OFFSET;
using emuboard::FRAME_HEADER_SIZE;
using emuboard::FRAME_MAX_DATA;
using emuboard::FRAME_MAX_SIZE;
using emuboard::FrameError;
using emuboard::FrameHeader;
using emuboard::FrameKind;
using network_testing::encoded;
using Bytes = std::vector<std::uint8_t>;

// Gives 3, 10, 17 and so on, wrapping at a byte: index 37 gives 262, stored as 6. Since 7 is odd,
// no value repeats within 256 bytes, so shifted data shows up in a comparison.
Bytes filled(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// The wide fields are made of differing bytes, so a swapped byte order or two exchanged fields
// changes the encoded header.
const FrameHeader SAMPLE{FrameKind::data,
                         5,
                         0,
                         0xA0,
                         0x0102030405060708,
                         0xA1B2C3D4,
                         0x1112131415161718,
                         0x2122232425262728,
                         0x31323334,
                         0x41424344,
                         0x51525354,
                         0x61626364};

// The header, as it travels in the clear.
Bytes header_bytes(const Bytes& datagram) {
  // The datagram must hold at least a whole header; the size is not checked here.
  return Bytes(datagram.begin(), datagram.begin() + FRAME_HEADER_SIZE);
}

// The frame's data, opened under the test key; "(does not open)" when it does not.
Bytes opened(const Bytes& datagram) {
  const emuboard::FrameSeal seal(network_testing::test_key());
  Bytes data(FRAME_MAX_DATA);
  // The marker text makes a failed opening show up as a readable mismatch in the caller's
  // comparison.
  if (!seal.open(datagram, data)) return network_testing::bytes_of("(does not open)");
  // A frame that opened contains at least the nonce and tag as well as the header, so this
  // subtraction cannot wrap below zero.
  data.resize(datagram.size() - FRAME_DATA_OFFSET - emuboard::FRAME_TAG_SIZE);
  return data;
}

// The header travels in the clear, most significant byte first; the nonce follows it, then the
// data encrypted and the tag: libsodium's XChaCha20-Poly1305 (IETF) of the data with the
// header as associated data, as any implementation of it opens it (the dissector's too).
TEST(network_frame, TheHeaderTravelsInTheClearAndTheDataSealedBehindIt) {
  // Written out by hand, so a layout change made alike in encoding and decoding still fails here.
  // The 0, 2 that ends the first row is the length of "Hi", high byte first.
  const Bytes expected{'L',  'A',  'N',  'B',  4,    1,    5,    0,    0xA0, 0,    0,    2,
                       1,    2,    3,    4,    5,    6,    7,    8,    0xA1, 0xB2, 0xC3, 0xD4,
                       0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 0x23, 0x24,
                       0x25, 0x26, 0x27, 0x28, 0x31, 0x32, 0x33, 0x34, 0x41, 0x42, 0x43, 0x44,
                       0x51, 0x52, 0x53, 0x54, 0x61, 0x62, 0x63, 0x64};
  const Bytes datagram = encoded(SAMPLE, network_testing::bytes_of("Hi"));
  // The 2 is the plain size of "Hi": encryption adds no padding, only the nonce before the data
  // and the tag after it.
  ASSERT_EQ(datagram.size(),
            FRAME_HEADER_SIZE + emuboard::FRAME_NONCE_SIZE + 2 + emuboard::FRAME_TAG_SIZE);
  EXPECT_EQ(header_bytes(datagram), expected);
  EXPECT_NE(Bytes(datagram.begin() + FRAME_DATA_OFFSET, datagram.begin() + FRAME_DATA_OFFSET + 2),
            network_testing::bytes_of("Hi"))
      << "the data is not in the clear";
  std::array<std::uint8_t, 2> data{};
  // Decrypting with libsodium itself, not FrameSeal, checks the format independently of the code
  // that sealed it. The result is 0 only if the tag matches both the data and the header.
  ASSERT_EQ(::crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                data.data(), nullptr, datagram.data() + FRAME_DATA_OFFSET, data.size(),
                datagram.data() + FRAME_DATA_OFFSET + data.size(), datagram.data(),
                FRAME_HEADER_SIZE, datagram.data() + emuboard::FRAME_NONCE_OFFSET,
                network_testing::test_key().bytes().data()),
            0);
  EXPECT_EQ(Bytes(data.begin(), data.end()), network_testing::bytes_of("Hi"));
}

TEST(network_frame, DecodeGivesBackWhatWasEncoded) {
  struct Case {
    FrameHeader header;
    std::size_t data_size;
  };
  // The values sit at the edges: stations 0 and 63, numbers with all bits or only the top bit set,
  // which would expose a lost byte or a sign extension. A data size of 256 needs the length's high
  // byte, being encoded as 1, 0.
  const Case cases[] = {
      {{FrameKind::data, 1, 0, 0xA0, 7, 1, 9}, 0},
      {{FrameKind::data, 63, 62, 0xFF, UINT64_MAX, 0xFFFFFFFF, UINT64_MAX}, 1},
      {{FrameKind::data, 0, 63, 0, 0, 0, 0}, 256},
      {{FrameKind::data, 12, 34, 0x5A, 0x8000000000000000, 0x7FFFFFFF, 1}, FRAME_MAX_DATA},
      {{FrameKind::verdict_accepted, 0, 1, 0xA0, 99, 3, 1'700'000'000'000'000}, 0},
      {{FrameKind::verdict_not_listening, 2, 3, 0xA0, 99, 4, 5}, 0},
      {{FrameKind::echo_request, 4, 4, 0, 123456, 5, 0}, 0},
      {{FrameKind::echo_reply, 4, 5, 0, 123456, 6, 7, 1}, 0},
      {{FrameKind::verdict_seen, 5, 4, 0xA0, 123456, 7, 0}, 0},
      {{FrameKind::verdict_other_boot, 5, 4, 0xA0, 123456, 8, 654321, UINT64_MAX}, 0},
      {{FrameKind::data, 3, 4, 0xA0, 0x0BAD, 9, 0xCAFE, 0x8000000000000001}, 3},
      {{FrameKind::data, 3, 4, 0xA0, 0x0BAD, 10, 0xCAFE, 2, 1, UINT32_MAX, 0x80000000, 8241}, 9},
      {{FrameKind::verdict_accepted, 4, 3, 0xA0, 0x0BAD, 10, 0xCAFE, 0, UINT32_MAX, 1, 17}, 0},
      {{FrameKind::verdict_seen, 3, 4, 0xA0, 0x0BAD, 10, 0, 0, 5, 0x12345678, 0x7FFFFFFF}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.header.kind)) + " with " +
                 std::to_string(c.data_size) + " bytes");
    const Bytes data = filled(c.data_size);
    const Bytes frame = encoded(c.header, data);
    ASSERT_EQ(frame.size(), FRAME_DATA_OFFSET + c.data_size + emuboard::FRAME_TAG_SIZE);
    const emuboard::DecodedFrame decoded = decode_frame(frame);
    ASSERT_EQ(decoded.error, FrameError::none);
    EXPECT_EQ(decoded.header, c.header);
    // decoded.data is still encrypted, so only its size can be compared here; the content is
    // checked by opening the frame.
    EXPECT_EQ(decoded.data.size(), data.size());
    EXPECT_EQ(opened(frame), data);
  }
}

// Each case damages a frame that decoded without error a moment before, so the error comes from
// that one change. The frames are not sealed again afterwards: decode_frame judges the layout and
// leaves the seal to FrameSeal::open.
TEST(network_frame, DatagramsThatAreNotFramesAreRejected) {
  using Change = std::function<void(Bytes&)>;
  const auto set = [](std::size_t offset, std::uint8_t value) {
    // Captured by value, because the returned function runs after set's parameters are gone.
    return Change([=](Bytes& frame) { frame[offset] = value; });
  };
  struct Case {
    const char* name;
    FrameKind kind;
    std::size_t data_size;
    Change change;
    FrameError expected;
  };
  // A case that aims at a later check has to pass the others. Where only the length or only the
  // size changes, the two disagree: setting the high byte to 1 on 10 bytes of data claims 266.
  const Case cases[] = {
      {"empty", FrameKind::data, 0, [](Bytes& f) { f.clear(); }, FrameError::too_short},
      {"one byte short of a header and a code", FrameKind::data, 0, [](Bytes& f) { f.pop_back(); },
       FrameError::too_short},
      {"one byte more than the largest data", FrameKind::data, FRAME_MAX_DATA,
       [](Bytes& f) {
         // The length is raised along with the size, so the two agree and only the limit on data
         // is broken.
         f.push_back(0);
         f[emuboard::FRAME_LENGTH_OFFSET] = (FRAME_MAX_DATA + 1) >> 8;
         f[emuboard::FRAME_LENGTH_OFFSET + 1] = (FRAME_MAX_DATA + 1) & 0xFF;
       },
       FrameError::too_long},
      {"wrong magic", FrameKind::data, 4, set(3, 'C'), FrameError::bad_magic},
      {"version 0", FrameKind::data, 4, set(emuboard::FRAME_VERSION_OFFSET, 0),
       FrameError::unknown_version},
      {"version 1", FrameKind::data, 4, set(emuboard::FRAME_VERSION_OFFSET, 1),
       FrameError::unknown_version},
      {"version 2", FrameKind::data, 4, set(emuboard::FRAME_VERSION_OFFSET, 2),
       FrameError::unknown_version},
      {"version 3", FrameKind::data, 4, set(emuboard::FRAME_VERSION_OFFSET, 3),
       FrameError::unknown_version},
      {"version 5", FrameKind::data, 4, set(emuboard::FRAME_VERSION_OFFSET, 5),
       FrameError::unknown_version},
      {"kind 0", FrameKind::data, 0, set(emuboard::FRAME_KIND_OFFSET, 0), FrameError::unknown_kind},
      {"kind 8", FrameKind::data, 0, set(emuboard::FRAME_KIND_OFFSET, 8), FrameError::unknown_kind},
      {"kind 0xFF", FrameKind::data, 0, set(emuboard::FRAME_KIND_OFFSET, 0xFF),
       FrameError::unknown_kind},
      {"source 64", FrameKind::data, 0, set(emuboard::FRAME_SOURCE_OFFSET, 64),
       FrameError::bad_station},
      {"destination 0xFF", FrameKind::data, 0, set(emuboard::FRAME_DESTINATION_OFFSET, 0xFF),
       FrameError::bad_station},
      {"reserved byte set", FrameKind::data, 0, set(emuboard::FRAME_RESERVED_OFFSET, 1),
       FrameError::reserved_set},
      {"length one more than the data", FrameKind::data, 10,
       set(emuboard::FRAME_LENGTH_OFFSET + 1, 11), FrameError::length_mismatch},
      {"length one less than the data", FrameKind::data, 10,
       set(emuboard::FRAME_LENGTH_OFFSET + 1, 9), FrameError::length_mismatch},
      {"a byte after the code", FrameKind::data, 10, [](Bytes& f) { f.push_back(0); },
       FrameError::length_mismatch},
      {"no code", FrameKind::data, 40,
       [](Bytes& f) { f.resize(f.size() - emuboard::FRAME_TAG_SIZE); },
       FrameError::length_mismatch},
      {"length high byte set", FrameKind::data, 10, set(emuboard::FRAME_LENGTH_OFFSET, 1),
       FrameError::length_mismatch},
      {"data on an echo request", FrameKind::echo_request, 0,
       [](Bytes& f) {
         // The added byte is matched by a length of 1, so the frame is consistent and the kind
         // alone makes it wrong.
         f.push_back('x');
         f[emuboard::FRAME_LENGTH_OFFSET + 1] = 1;
       },
       FrameError::data_not_allowed},
      {"data on a verdict", FrameKind::verdict_accepted, 0,
       [](Bytes& f) {
         f.push_back('x');
         f[emuboard::FRAME_LENGTH_OFFSET + 1] = 1;
       },
       FrameError::data_not_allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameHeader header = SAMPLE;
    header.kind = c.kind;
    Bytes frame = encoded(header, filled(c.data_size));
    // Without this check, a frame that was already malformed could make a case pass for the wrong
    // reason.
    ASSERT_EQ(decode_frame(frame).error, FrameError::none);
    c.change(frame);
    EXPECT_EQ(decode_frame(frame).error, c.expected);
  }
}

TEST(network_frame, EveryCutShortFrameIsRejected) {
  const Bytes frame = encoded(SAMPLE, filled(40));
  // The length field keeps claiming 40 bytes, so even a cut that leaves room for header, nonce and
  // tag is a mismatch. The error differs with the size, so the test asks only that there is one.
  for (std::size_t size = 0; size < frame.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_NE(decode_frame(std::span(frame.data(), size)).error, FrameError::none);
  }
}

TEST(network_frame, HeaderOfACutShortFrameIsReadWithoutItsData) {
  // More than a header but less than the whole frame, so the header is complete and its data is
  // cut.
  constexpr std::size_t RETURNED_WITH_AN_ERROR = 548;
  const Bytes frame = encoded(SAMPLE, filled(1000));
  const std::span start(frame.data(), RETURNED_WITH_AN_ERROR);
  EXPECT_EQ(decode_frame(start).error, FrameError::length_mismatch);
  // Unlike decode_frame, this does not hold the length field against the bytes present, but it
  // still needs the full header, as the last check shows.
  const emuboard::DecodedFrame header = decode_frame_header(start);
  ASSERT_EQ(header.error, FrameError::none);
  EXPECT_EQ(header.header, SAMPLE);
  EXPECT_NE(decode_frame_header(std::span(frame.data(), FRAME_HEADER_SIZE - 1)).error,
            FrameError::none);
}

// Random datagrams, half of them starting like a frame: decoding never reads outside them, and
// whatever it accepts encodes back to the same header and data.
TEST(network_frame, RandomDatagramsAreRejectedOrDecodedExactly) {
  // The fixed seed makes a failing round come up again on the next run with the same standard
  // library.
  std::mt19937 random(20240611);
  // The sizes go 8 past the largest frame, so datagrams that are too long occur too.
  std::uniform_int_distribution<std::size_t> size_of(0, FRAME_MAX_SIZE + 8);
  // Drawn as int because the standard does not allow std::uint8_t as the type of this
  // distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    // Every fourth round draws from the full range, the others stay below 64 bytes. Header, nonce
    // and tag take 56 + 24 + 16 = 96 bytes, so only the full-range rounds can produce an accepted
    // frame.
    Bytes datagram(round % 4 == 0 ? size_of(random) : size_of(random) % 64);
    for (std::uint8_t& b : datagram) b = static_cast<std::uint8_t>(byte(random));
    if (round % 2 == 0 && datagram.size() >= FRAME_HEADER_SIZE) {
      const Bytes start = encoded(SAMPLE);
      // Copies what stands before the kind, the magic and version included; the lines below force
      // the kind into 1 to 7, both stations below 64 and the reserved byte to 0.
      std::copy_n(start.begin(), emuboard::FRAME_KIND_OFFSET, datagram.begin());
      datagram[emuboard::FRAME_KIND_OFFSET] = static_cast<std::uint8_t>(1 + byte(random) % 7);
      datagram[emuboard::FRAME_SOURCE_OFFSET] %= 64;
      datagram[emuboard::FRAME_DESTINATION_OFFSET] %= 64;
      datagram[emuboard::FRAME_RESERVED_OFFSET] = 0;
      // The min keeps the unsigned subtraction from wrapping: a datagram of 100 bytes gives a
      // length of 4, one of 60 bytes gives 0.
      const std::size_t length =
          datagram.size() - std::min(datagram.size(), FRAME_DATA_OFFSET + emuboard::FRAME_TAG_SIZE);
      // Half of these get the matching length; the rest keep random length bytes, which exercises
      // the mismatch check behind an otherwise valid header.
      if (byte(random) % 2 == 0) {
        datagram[emuboard::FRAME_LENGTH_OFFSET] = static_cast<std::uint8_t>(length >> 8);
        datagram[emuboard::FRAME_LENGTH_OFFSET + 1] = static_cast<std::uint8_t>(length);
      }
    }
    const emuboard::DecodedFrame decoded = decode_frame(datagram);
    if (decoded.error != FrameError::none) continue;
    ++accepted;
    emuboard::FrameBuffer again;
    const std::size_t size = emuboard::encode_frame(decoded.header, decoded.data, again);
    // encode_frame's size stops before the tag, which sealing would add, so the tag is counted
    // separately.
    EXPECT_EQ(size + emuboard::FRAME_TAG_SIZE, datagram.size());
    EXPECT_EQ(Bytes(again.begin(), again.begin() + FRAME_HEADER_SIZE), header_bytes(datagram));
    // Header and data are compared separately because the nonce between them is passed to
    // encode_frame in neither. The data goes in as received, still encrypted, and must come out
    // unchanged.
    EXPECT_TRUE(std::equal(again.begin() + FRAME_DATA_OFFSET,
                           again.begin() + static_cast<std::ptrdiff_t>(size),
                           datagram.begin() + FRAME_DATA_OFFSET));
  }
  EXPECT_GT(accepted, 0);  // the well-formed share was exercised too
}

}  // namespace
