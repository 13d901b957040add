/*
 * Translates between a frame header with its message bytes and the bytes of a datagram, most
 * significant byte first. Encoding fills the caller's buffer and returns the size of header and
 * data only, with no tag written. Decoding runs in two stages: decode_frame checks the total size,
 * lets decode_frame_header check and read the fixed part, then holds the length field against the
 * bytes that are there. A refused input comes back as an error value, not an exception, and no
 * state is kept between calls.
 */
#include "emuboard/frame.h"

#include <algorithm>

namespace emuboard {
namespace {

void put16(FrameBuffer& out, std::size_t offset, std::uint16_t value) {
  // The cast keeps the low eight bits, so 0x1234 is stored as 0x12 and then 0x34, whatever the
  // host's byte order.
  out[offset] = static_cast<std::uint8_t>(value >> 8);
  out[offset + 1] = static_cast<std::uint8_t>(value);
}

void put32(FrameBuffer& out, std::size_t offset, std::uint32_t value) {
  put16(out, offset, static_cast<std::uint16_t>(value >> 16));
  put16(out, offset + 2, static_cast<std::uint16_t>(value));
}

void put64(FrameBuffer& out, std::size_t offset, std::uint64_t value) {
  put32(out, offset, static_cast<std::uint32_t>(value >> 32));
  put32(out, offset + 4, static_cast<std::uint32_t>(value));
}

std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // The bytes are promoted to int before the shift, so none of their bits are lost: 0x12 and 0x34
  // give 0x1200 | 0x34 = 0x1234. The offset is not checked, so the decoders test the size first.
  return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // The high half is widened before the shift; otherwise it would be promoted to a signed int, and
  // a half of 0x8000 or more would be shifted into the sign bit.
  return static_cast<std::uint32_t>(get16(bytes, offset)) << 16 | get16(bytes, offset + 2);
}

std::uint64_t get64(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint64_t>(get32(bytes, offset)) << 32 | get32(bytes, offset + 4);
}

bool known_kind(std::uint8_t kind) {
  // A range test, right only while the kinds between these two are numbered without gaps.
  return kind >= static_cast<std::uint8_t>(FrameKind::data) &&
         kind <= static_cast<std::uint8_t>(FrameKind::verdict_other_boot);
}

DecodedFrame failed(FrameError error) { return DecodedFrame{error, {}, {}}; }

}  // namespace

std::size_t encode_frame(const FrameHeader& header, std::span<const std::uint8_t> data,
                         FrameBuffer& out) {
  put32(out, FRAME_MAGIC_OFFSET, FRAME_MAGIC);
  out[FRAME_VERSION_OFFSET] = FRAME_VERSION;
  out[FRAME_KIND_OFFSET] = static_cast<std::uint8_t>(header.kind);
  out[FRAME_SOURCE_OFFSET] = header.source;
  out[FRAME_DESTINATION_OFFSET] = header.destination;
  out[FRAME_SOCKET_OFFSET] = header.socket;
  out[FRAME_RESERVED_OFFSET] = 0;
  // Longer data is cut to the limit, and the returned size is the caller's only sign of it. The
  // length field and the copy below both use the cut length, so they agree.
  const std::size_t length = std::min(data.size(), FRAME_MAX_DATA);
  put16(out, FRAME_LENGTH_OFFSET, static_cast<std::uint16_t>(length));
  put64(out, FRAME_BOOT_OFFSET, header.boot);
  put32(out, FRAME_SEQUENCE_OFFSET, header.sequence);
  put64(out, FRAME_PEER_BOOT_OFFSET, header.peer_boot);
  put64(out, FRAME_TICKET_OFFSET, header.ticket);
  std::copy_n(data.begin(), length, out.begin() + FRAME_HEADER_SIZE);
  return FRAME_HEADER_SIZE + length;
}

DecodedFrame decode_frame_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < FRAME_HEADER_SIZE) return failed(FrameError::too_short);
  if (get32(bytes, FRAME_MAGIC_OFFSET) != FRAME_MAGIC) return failed(FrameError::bad_magic);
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
  frame.header.boot = get64(bytes, FRAME_BOOT_OFFSET);
  frame.header.sequence = get32(bytes, FRAME_SEQUENCE_OFFSET);
  frame.header.peer_boot = get64(bytes, FRAME_PEER_BOOT_OFFSET);
  frame.header.ticket = get64(bytes, FRAME_TICKET_OFFSET);
  return frame;
}

DecodedFrame decode_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > FRAME_MAX_SIZE) return failed(FrameError::too_long);
  // Besides refusing short input, this keeps the unsigned subtraction in the length comparison
  // below from wrapping around.
  if (bytes.size() < FRAME_HEADER_SIZE + FRAME_TAG_SIZE) return failed(FrameError::too_short);
  DecodedFrame frame = decode_frame_header(bytes);
  if (frame.error != FrameError::none) return frame;
  const std::size_t length = get16(bytes, FRAME_LENGTH_OFFSET);
  if (length != bytes.size() - FRAME_HEADER_SIZE - FRAME_TAG_SIZE) {
    return failed(FrameError::length_mismatch);
  }
  if (length != 0 && frame.header.kind != FrameKind::data) {
    return failed(FrameError::data_not_allowed);
  }
  // A view into the caller's bytes, not a copy: it is valid only as long as they are.
  frame.data = bytes.subspan(FRAME_HEADER_SIZE, length);
  return frame;
}

}  // namespace emuboard
