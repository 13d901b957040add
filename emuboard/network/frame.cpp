/*
 * Turns frame headers into bytes and back and checks the form of what arrives, without using the
 * key. On the way out, encode_frame lays down the header and the plain data, and its result is the
 * size that the seal takes. On the way in, decode_frame checks the whole size, has
 * decode_frame_header check and read the fields, then compares the length; the first check that
 * fails decides the error.
 */
#include "emuboard/network/frame.h"

#include <algorithm>

#include "emuboard/device/big_endian.h"

namespace emuboard {
namespace {

// The range test holds only while the kinds are numbered without gaps from data to
// verdict_other_boot: 0 and 8 are refused, and a kind added past the end needs a new upper bound.
bool known_kind(std::uint8_t kind) {
  return kind >= static_cast<std::uint8_t>(FrameKind::data) &&
         kind <= static_cast<std::uint8_t>(FrameKind::verdict_other_boot);
}

DecodedFrame failed(FrameError error) { return DecodedFrame{error, {}, {}}; }

}  // namespace

std::size_t encode_frame(const FrameHeader& header, std::span<const std::uint8_t> data,
                         FrameBuffer& out) {
  put_be32(out, FRAME_MAGIC_OFFSET, FRAME_MAGIC);
  out[FRAME_VERSION_OFFSET] = FRAME_VERSION;
  out[FRAME_KIND_OFFSET] = static_cast<std::uint8_t>(header.kind);
  out[FRAME_SOURCE_OFFSET] = header.source;
  out[FRAME_DESTINATION_OFFSET] = header.destination;
  out[FRAME_SOCKET_OFFSET] = header.socket;
  out[FRAME_RESERVED_OFFSET] = 0;
  // Longer data is cut here, so that the copy below stays inside `out` and the length field, the
  // bytes copied and the returned size agree.
  const std::size_t length = std::min(data.size(), FRAME_MAX_DATA);
  put_be16(out, FRAME_LENGTH_OFFSET, static_cast<std::uint16_t>(length));
  put_be64(out, FRAME_BOOT_OFFSET, header.boot);
  put_be32(out, FRAME_SEQUENCE_OFFSET, header.sequence);
  put_be64(out, FRAME_PEER_BOOT_OFFSET, header.peer_boot);
  put_be64(out, FRAME_TICKET_OFFSET, header.ticket);
  put_be32(out, FRAME_TIME_OFFSET, header.time);
  put_be32(out, FRAME_ECHOED_OFFSET, header.echoed);
  put_be32(out, FRAME_HELD_OFFSET, header.held);
  put_be32(out, FRAME_PAUSE_OFFSET, header.pause);
  std::copy_n(data.begin(), length, out.begin() + FRAME_DATA_OFFSET);
  // With 10 bytes of data this is 90; the nonce's bytes 56 to 79 still hold whatever `out` held
  // before.
  return FRAME_DATA_OFFSET + length;
}

bool of_other_version(std::span<const std::uint8_t> datagram) {
  // The size is tested first, since reading the magic and the version needs five bytes.
  return datagram.size() > FRAME_VERSION_OFFSET &&
         get_be32(datagram, FRAME_MAGIC_OFFSET) == FRAME_MAGIC &&
         datagram[FRAME_VERSION_OFFSET] != FRAME_VERSION;
}

DecodedFrame decode_frame_header(std::span<const std::uint8_t> bytes) {
  // Every offset read below lies inside these 56 bytes, so this check has to come first.
  if (bytes.size() < FRAME_HEADER_SIZE) return failed(FrameError::too_short);
  if (get_be32(bytes, FRAME_MAGIC_OFFSET) != FRAME_MAGIC) return failed(FrameError::bad_magic);
  if (bytes[FRAME_VERSION_OFFSET] != FRAME_VERSION) return failed(FrameError::unknown_version);
  if (!known_kind(bytes[FRAME_KIND_OFFSET])) return failed(FrameError::unknown_kind);
  if (bytes[FRAME_SOURCE_OFFSET] >= LAN_STATION_COUNT ||
      bytes[FRAME_DESTINATION_OFFSET] >= LAN_STATION_COUNT) {
    return failed(FrameError::bad_station);
  }
  if (bytes[FRAME_RESERVED_OFFSET] != 0) return failed(FrameError::reserved_set);
  DecodedFrame frame;
  frame.header.kind = static_cast<FrameKind>(bytes[FRAME_KIND_OFFSET]);
  frame.header.source = bytes[FRAME_SOURCE_OFFSET];
  frame.header.destination = bytes[FRAME_DESTINATION_OFFSET];
  frame.header.socket = bytes[FRAME_SOCKET_OFFSET];
  frame.header.boot = get_be64(bytes, FRAME_BOOT_OFFSET);
  frame.header.sequence = get_be32(bytes, FRAME_SEQUENCE_OFFSET);
  frame.header.peer_boot = get_be64(bytes, FRAME_PEER_BOOT_OFFSET);
  frame.header.ticket = get_be64(bytes, FRAME_TICKET_OFFSET);
  frame.header.time = get_be32(bytes, FRAME_TIME_OFFSET);
  frame.header.echoed = get_be32(bytes, FRAME_ECHOED_OFFSET);
  frame.header.held = get_be32(bytes, FRAME_HELD_OFFSET);
  frame.header.pause = get_be32(bytes, FRAME_PAUSE_OFFSET);
  return frame;
}

DecodedFrame decode_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > FRAME_MAX_SIZE) return failed(FrameError::too_long);
  if (bytes.size() < FRAME_DATA_OFFSET + FRAME_TAG_SIZE) return failed(FrameError::too_short);
  DecodedFrame frame = decode_frame_header(bytes);
  if (frame.error != FrameError::none) return frame;
  const std::size_t length = get_be16(bytes, FRAME_LENGTH_OFFSET);
  // The minimum size checked above keeps this subtraction from wrapping; a datagram of 106 bytes
  // must state 106 - 80 - 16 = 10.
  if (length != bytes.size() - FRAME_DATA_OFFSET - FRAME_TAG_SIZE) {
    return failed(FrameError::length_mismatch);
  }
  if (length != 0 && frame.header.kind != FrameKind::data) {
    return failed(FrameError::data_not_allowed);
  }
  frame.data = bytes.subspan(FRAME_DATA_OFFSET, length);
  return frame;
}

}  // namespace emuboard
