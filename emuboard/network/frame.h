// The wire format of the emulated network: one UDP datagram carries one frame, a fixed header,
// at most the board's data area of message bytes, sealed under the network's shared key
// (frame_seal.h): the data encrypted, header and data authenticated. Multi-byte fields travel
// most significant byte first (network byte order).
//
//   offset  size  field
//        0     4  magic, "LANB"
//        4     1  version, 4
//        5     1  kind (FrameKind)
//        6     1  source station, 0-63
//        7     1  destination station, 0-63
//        8     1  socket
//        9     1  reserved, 0
//       10     2  length of the data that follows the header
//       12     8  boot: in a request the sender's boot identifier, in an answer that of the
//                 request it answers
//       20     4  sequence number: in an answer that of the request it answers
//       24     8  peer boot: in a data frame the destination's boot as the sender last heard it
//                 (0: not yet heard); in an answer the answering station's own boot; 0 in an
//                 echo request and a verdict_seen
//       32     8  ticket: in a data frame the ticket the destination gave the sender's boot
//                 (0: none); in verdict_other_boot and echo_reply a ticket the answering
//                 station gives the request's boot; in verdict_accepted and
//                 verdict_not_listening the sequence number of a message of the answering
//                 station's own boot (its peer boot) whose "accepted" verdict it confirms, as
//                 a verdict_seen would (0: none); else 0
//       40     4  time: the sender's clock when the frame went, in microseconds, modulo 2^32;
//                 never 0
//       44     4  echoed: the time of the frame the sender last took from the destination (0:
//                 none), so that whatever answers any frame measures the path, as TCP's
//                 timestamps do
//       48     4  held: the microseconds from that frame's arrival to this frame's going
//       52     4  pause: in a data frame, the longest its sender's driver may wait, in
//                 milliseconds, before it sends the message again when it met no reply; else 0
//       56    24  nonce of the seal
//       80     -  data, `length` bytes (data frames only), encrypted
//   80+len    16  tag: XChaCha20-Poly1305 (IETF) under the shared key, of the data with the
//                 header (bytes 0-55, as they stand) as associated data
//
// A data frame is answered by a verdict, and an "accepted" verdict by the sender's
// verdict_seen, which carries the data frame's boot and sequence, or by the ticket of the
// sender's next verdict to that station. A data frame that the
// destination cannot tell from a replay (it names another boot of the destination, or comes
// from a boot of its sender that the destination does not know, without a ticket) is answered
// by verdict_other_boot, which tells the sender the destination's boot and a ticket for its
// own (replay_guard.h says why). Version 3 replaced the wall-clock epochs of version 2 by
// random boots and tickets: a station of version 2 would order boots by their numbers. Version
// 4 added the times, so that an answer to a frame sent again measures the path too, and the
// pause, so that a receiver knows how long its sender may still try a message again; and it
// seals the data, where versions 2 and 3 carried it in the clear, with an HMAC code after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lanboard/board_map.h"

namespace emuboard {

inline constexpr std::uint32_t FRAME_MAGIC = 0x4C414E42;  // "LANB"
inline constexpr std::uint8_t FRAME_VERSION = 4;

inline constexpr std::size_t FRAME_MAGIC_OFFSET = 0;
inline constexpr std::size_t FRAME_VERSION_OFFSET = 4;
inline constexpr std::size_t FRAME_KIND_OFFSET = 5;
inline constexpr std::size_t FRAME_SOURCE_OFFSET = 6;
inline constexpr std::size_t FRAME_DESTINATION_OFFSET = 7;
inline constexpr std::size_t FRAME_SOCKET_OFFSET = 8;
inline constexpr std::size_t FRAME_RESERVED_OFFSET = 9;
inline constexpr std::size_t FRAME_LENGTH_OFFSET = 10;
inline constexpr std::size_t FRAME_BOOT_OFFSET = 12;
inline constexpr std::size_t FRAME_SEQUENCE_OFFSET = 20;
inline constexpr std::size_t FRAME_PEER_BOOT_OFFSET = 24;
inline constexpr std::size_t FRAME_TICKET_OFFSET = 32;
inline constexpr std::size_t FRAME_TIME_OFFSET = 40;
inline constexpr std::size_t FRAME_ECHOED_OFFSET = 44;
inline constexpr std::size_t FRAME_HELD_OFFSET = 48;
inline constexpr std::size_t FRAME_PAUSE_OFFSET = 52;
inline constexpr std::size_t FRAME_HEADER_SIZE = 56;
inline constexpr std::size_t FRAME_NONCE_OFFSET = FRAME_HEADER_SIZE;
inline constexpr std::size_t FRAME_NONCE_SIZE = 24;
inline constexpr std::size_t FRAME_NONCE_PREFIX_SIZE = 16;  // random; then a count of 8 bytes
inline constexpr std::size_t FRAME_DATA_OFFSET = FRAME_NONCE_OFFSET + FRAME_NONCE_SIZE;
inline constexpr std::size_t FRAME_TAG_SIZE = 16;
inline constexpr std::size_t FRAME_MAX_DATA = BOARD_DATA_AREA_SIZE;  // a whole data area
// What a frame carries besides its header and data.
inline constexpr std::size_t FRAME_SEAL_SIZE = FRAME_NONCE_SIZE + FRAME_TAG_SIZE;
inline constexpr std::size_t FRAME_MAX_SIZE = FRAME_DATA_OFFSET + FRAME_MAX_DATA + FRAME_TAG_SIZE;

static_assert(FRAME_VERSION_OFFSET == FRAME_MAGIC_OFFSET + sizeof(std::uint32_t));
static_assert(FRAME_LENGTH_OFFSET == FRAME_RESERVED_OFFSET + 1);
static_assert(FRAME_BOOT_OFFSET == FRAME_LENGTH_OFFSET + sizeof(std::uint16_t));
static_assert(FRAME_SEQUENCE_OFFSET == FRAME_BOOT_OFFSET + sizeof(std::uint64_t));
static_assert(FRAME_PEER_BOOT_OFFSET == FRAME_SEQUENCE_OFFSET + sizeof(std::uint32_t));
static_assert(FRAME_TICKET_OFFSET == FRAME_PEER_BOOT_OFFSET + sizeof(std::uint64_t));
static_assert(FRAME_TIME_OFFSET == FRAME_TICKET_OFFSET + sizeof(std::uint64_t));
static_assert(FRAME_ECHOED_OFFSET == FRAME_TIME_OFFSET + sizeof(std::uint32_t));
static_assert(FRAME_HELD_OFFSET == FRAME_ECHOED_OFFSET + sizeof(std::uint32_t));
static_assert(FRAME_PAUSE_OFFSET == FRAME_HELD_OFFSET + sizeof(std::uint32_t));
static_assert(FRAME_HEADER_SIZE == FRAME_PAUSE_OFFSET + sizeof(std::uint32_t));
static_assert(FRAME_MAX_DATA <= UINT16_MAX, "the length field holds every data length");

enum class FrameKind : std::uint8_t {
  data = 1,                   // a message for the destination's socket
  verdict_accepted = 2,       // answer to data: a receive was pending and took the message
  verdict_not_listening = 3,  // answer to data: no receive pending on the socket
  echo_request = 4,
  echo_reply = 5,          // answer to an echo request
  verdict_seen = 6,        // from the sender of data: its "accepted" verdict has arrived
  verdict_other_boot = 7,  // answer to data its destination could not take as new: not taken
};

struct FrameHeader {
  FrameKind kind = FrameKind::data;
  std::uint8_t source = 0;
  std::uint8_t destination = 0;
  std::uint8_t socket = 0;
  std::uint64_t boot = 0;
  std::uint32_t sequence = 0;
  std::uint64_t peer_boot = 0;
  std::uint64_t ticket = 0;
  std::uint32_t time = 0;
  std::uint32_t echoed = 0;
  std::uint32_t held = 0;
  std::uint32_t pause = 0;

  bool operator==(const FrameHeader&) const = default;
};

// Why a datagram is not a frame.
enum class FrameError {
  none,
  too_short,  // shorter than the header and the seal
  too_long,   // longer than the header, the largest data and the seal
  bad_magic,
  unknown_version,
  unknown_kind,
  bad_station,       // source or destination outside 0-63
  reserved_set,      // the reserved byte is not 0
  length_mismatch,   // the length field disagrees with the datagram's size
  data_not_allowed,  // an answer or echo that carries data
};

struct DecodedFrame {
  FrameError error = FrameError::none;
  FrameHeader header;
  std::span<const std::uint8_t> data;  // inside the decoded bytes: sealed, as it came
};

using FrameBuffer = std::array<std::uint8_t, FRAME_MAX_SIZE>;

// Writes the frame's header, and its data at FRAME_DATA_OFFSET, into `out` and returns the size
// up to the data's end; FrameSeal::seal then writes the nonce, encrypts the data and puts the
// tag after it, for which `out` keeps room. `data` holds at most FRAME_MAX_DATA bytes and is
// empty for every kind but data; the caller guarantees both.
std::size_t encode_frame(const FrameHeader& header, std::span<const std::uint8_t> data,
                         FrameBuffer& out);

// Checks the form of a whole received datagram, seal included: size, magic, version, kind,
// stations, reserved byte, and that the length field matches the data between the nonce and
// the tag. The seal itself is opened by FrameSeal::open.
DecodedFrame decode_frame(std::span<const std::uint8_t> datagram);

// Whether a datagram begins as a frame of another version would: our magic, another version.
bool of_other_version(std::span<const std::uint8_t> datagram);

// Checks and reads only the header of a frame that may be cut short after it (the start of one
// of our own frames returned with a network error); the length field is not compared.
DecodedFrame decode_frame_header(std::span<const std::uint8_t> bytes);

}  // namespace emuboard
