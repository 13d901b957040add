/*
 * Turns raw bytes and codes into one-line texts by looking them up in constant tables. Command
 * blocks and results share the OPERATIONS table through operation(), and results go on to
 * MEANINGS, where the order of the rows decides. Datagrams go through decode_frame first, and then
 * either its error or the decoded header is put into words. A value that no table knows still
 * gives a text, made of a general word or its number. No state is kept between calls.
 */
#include "emuboard/recorders/describe.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "emuboard/device/big_endian.h"
#include "emuboard/device/board_ports.h"
#include "emuboard/device/command_block.h"
#include "emuboard/device/result_codes.h"
#include "emuboard/network/frame.h"
#include "lanboard/board_map.h"

namespace emuboard {
namespace {

// The names of the board's ports, operations and result codes, from the hardware map.
struct PortName {
  std::uint16_t port;
  const char* name;
};
constexpr PortName PORT_NAMES[] = {
    {LAN_STATUS_PORT, "LAN_STATUS_PORT"},   {LAN_COMMAND_PORT, "LAN_COMMAND_PORT"},
    {LAN_ADDRESS_PORT, "LAN_ADDRESS_PORT"}, {LAN_DATA_PORT, "LAN_DATA_PORT"},
    {SYSTEM_PORT, "SYSTEM_PORT"},  // not the board's; reaches it only without the wire mod
};
// As wide as LAN_COMMAND_PORT, 16 characters, so that the port numbers after the names line up
// from line to line.
constexpr std::size_t PORT_NAME_WIDTH = 16;

// Which fields of the block an operation reads.
enum class Target { none, station, socket, raw };
// Steers describe_command: `target` picks how the target byte is worded, while `data` and
// `destination` switch on further fields. A false flag keeps bytes the operation does not use out
// of the words, though they still show among the raw bytes at the end.
struct Operation {
  std::uint8_t code;
  const char* name;
  Target target;
  bool data;           // data address and length
  // Not read when `data` is false, so those rows leave it empty.
  const char* length;  // what the length counts
  bool destination;    // the station a send goes to
};
constexpr Operation OPERATIONS[] = {
    {LAN_CMD_ECHO, "echo", Target::station, false, "", false},
    {LAN_CMD_VERSION, "version", Target::raw, false, "", false},
    {LAN_CMD_END_RECEIVE, "end receive", Target::socket, false, "", false},
    {LAN_CMD_INITIALISE, "initialise", Target::none, false, "", false},
    {LAN_CMD_SEND, "send", Target::socket, true, "length", true},
    {LAN_CMD_RECEIVE, "receive", Target::socket, true, "size", false},
};

constexpr int ANY_COMMAND = -1;
// Codes above RESULT_SENT up to this one also read as sent; the failures begin at RESULT_FAILED.
constexpr std::uint8_t LAST_SENT_CODE = RESULT_FAILED - 1;
// Stops one short of RESULT_PENDING, so that the wide ranges below do not cover a result that has
// not come yet.
constexpr std::uint8_t LAST_CODE = RESULT_PENDING - 1;
// What a result code means; the first entry that matches the command and the code applies.
struct Meaning {
  // An int, wider than the 8-bit commands it is compared with, so that ANY_COMMAND (-1) cannot
  // equal a real command from 0 to 255.
  int command;
  // Both ends belong to the range; a single code has `low` equal to `high`.
  std::uint8_t low;
  std::uint8_t high;
  const char* text;
  bool shows_value;  // the code itself is the answer, shown in decimal
};
// Exact codes have to stand before the ranges that contain them. An echo answered with
// RESULT_ECHO_PRESENT stops at "station present"; if the echo row from 0x00 to LAST_CODE came
// first, it would read as absent. The specific failures of a send stand ahead of its broad
// "failed" row in the same way.
constexpr Meaning MEANINGS[] = {
    {ANY_COMMAND, RESULT_PENDING, RESULT_PENDING,
     "no result yet (never written by the transporter)", false},
    {LAN_CMD_INITIALISE, 0x00, LAST_CODE, "this board's station number", true},
    {LAN_CMD_VERSION, 0x00, LAST_CODE, "the transporter's version number", false},
    {LAN_CMD_SEND, RESULT_SENT, RESULT_SENT, "sent: the destination took the message", false},
    {LAN_CMD_SEND, RESULT_SENT + 1, LAST_SENT_CODE, "sent", false},
    {LAN_CMD_SEND, RESULT_NOT_LISTENING, RESULT_NOT_LISTENING,
     "refused, not listening (the driver retries)", false},
    {LAN_CMD_SEND, RESULT_NO_REPLY, RESULT_NO_REPLY, "refused, no reply (the driver retries)",
     false},
    {LAN_CMD_SEND, RESULT_BAD_STATION, RESULT_BAD_STATION, "failed: not a station number", false},
    {LAN_CMD_RECEIVE, RESULT_RECEIVED, RESULT_RECEIVED, "a message has arrived", false},
    {LAN_CMD_RECEIVE, RESULT_WAITING, RESULT_WAITING, "waiting for a message", false},
    {LAN_CMD_RECEIVE, RESULT_ALREADY_RECEIVING, RESULT_ALREADY_RECEIVING,
     "failed: a receive is already pending on the socket", false},
    {LAN_CMD_SEND, RESULT_BAD_RANGE, RESULT_BAD_RANGE, "failed: the data lies outside board memory",
     false},
    {LAN_CMD_RECEIVE, RESULT_BAD_RANGE, RESULT_BAD_RANGE,
     "failed: the buffer lies outside board memory", false},
    {LAN_CMD_SEND, RESULT_TOO_LONG, RESULT_TOO_LONG, "failed: longer than the data area", false},
    {LAN_CMD_RECEIVE, RESULT_TOO_LONG, RESULT_TOO_LONG, "failed: larger than the data area", false},
    {LAN_CMD_SEND, RESULT_FAILED, LAST_CODE, "failed", false},
    {LAN_CMD_RECEIVE, RESULT_RECEIVED + 1, RESULT_WAITING - 1, "failed", false},
    {LAN_CMD_ECHO, RESULT_ECHO_PRESENT, RESULT_ECHO_PRESENT, "station present", false},
    {LAN_CMD_ECHO, RESULT_ECHO_ABSENT, RESULT_ECHO_ABSENT, "station absent", false},
    {LAN_CMD_ECHO, 0x00, LAST_CODE, "station absent (any code but 0xC0)", false},
    {LAN_CMD_END_RECEIVE, RESULT_ENDED, RESULT_ENDED, "the pending receive has ended", false},
    {LAN_CMD_END_RECEIVE, RESULT_NOTHING_TO_END, RESULT_NOTHING_TO_END, "no receive was pending",
     false},
};

struct KindName {
  FrameKind kind;
  const char* name;
};
// A kind without a row here is shown by describe_frame as "kind" and its number.
constexpr KindName FRAME_KINDS[] = {
    {FrameKind::data, "data"},
    {FrameKind::verdict_accepted, "verdict accepted"},
    {FrameKind::verdict_not_listening, "verdict not listening"},
    {FrameKind::echo_request, "echo request"},
    {FrameKind::echo_reply, "echo reply"},
    {FrameKind::verdict_seen, "verdict seen"},
    {FrameKind::verdict_other_boot, "verdict other boot"},
};

struct ErrorName {
  FrameError error;
  const char* name;
};
constexpr ErrorName FRAME_ERRORS[] = {
    {FrameError::too_short, "shorter than the header"},
    {FrameError::too_long, "longer than the largest frame"},
    {FrameError::bad_magic, "not \"LANB\""},
    {FrameError::unknown_version, "unknown version"},
    {FrameError::unknown_kind, "unknown kind"},
    {FrameError::bad_station, "station out of range"},
    {FrameError::reserved_set, "reserved byte not 0"},
    {FrameError::length_mismatch, "length field disagrees with the datagram"},
    {FrameError::data_not_allowed, "data in an answer or echo"},
};

// Narrows the field to unsigned, so with a 32-bit unsigned up to four bytes come through whole.
// The caller makes sure the field lies within the bytes; describe_command does so by checking the
// block's size first.
unsigned get(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size) {
  return static_cast<unsigned>(get_big_endian(bytes, offset, size));
}

// Null stands for a command without a row, and both callers test for it before reading the fields.
// The pointer leads into a constant table, so it stays valid for the whole run.
const Operation* operation(std::uint8_t code) {
  for (const Operation& op : OPERATIONS) {
    if (op.code == code) return &op;
  }
  return nullptr;
}

// The bytes 0x01 and 0xFF give "[01 FF]"; an empty span gives "[]".
std::string raw_bytes(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ' ';
    // substr(2) cuts off the "0x" that hex_text puts in front.
    text += hex_text(bytes[i], 2).substr(2);
  }
  return text + "]";
}

}  // namespace

// `digits` is a minimum, not a limit: 0x12345 with 3 digits keeps all five. The 16-byte buffer has
// room for the prefix, 13 digits and the ending null; snprintf would cut anything longer.
std::string hex_text(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// Pads the name before adding the number: "LAN_DATA_PORT" has 13 characters, so it gets 3 spaces
// and then the separating one. A port without a row goes under the word "port", padded the same
// way.
std::string describe_port(std::uint16_t port) {
  std::string text;
  for (const PortName& known : PORT_NAMES) {
    if (known.port == port) text = known.name;
  }
  if (text.empty()) text = "port";
  // The max keeps resize from cutting a name longer than the common width.
  text.resize(std::max(text.size(), PORT_NAME_WIDTH), ' ');
  return text + " " + hex_text(port, 3);
}

std::string describe_command(std::span<const std::uint8_t> block) {
  // The fixed offsets below are read without further checks, so a block of another size must leave
  // here, with just its length and bytes.
  if (block.size() != sizeof(CommandBlock)) {
    return "block of " + std::to_string(block.size()) + " bytes " + raw_bytes(block);
  }
  const Operation* op = operation(block[BLOCK_COMMAND]);
  std::string text =
      op != nullptr ? op->name : "unknown command " + hex_text(block[BLOCK_COMMAND], 2);
  const unsigned target = block[BLOCK_TARGET];
  if (op != nullptr) {
    switch (op->target) {
      case Target::none:
        break;
      case Target::station:
        text += " station " + std::to_string(target);
        break;
      case Target::socket:
        text += " socket " + hex_text(target, 2);
        break;
      case Target::raw:
        text += " target " + hex_text(target, 2);
        break;
    }
    if (op->destination) text += " to station " + std::to_string(block[BLOCK_DESTINATION]);
    if (op->data) {
      text += ", data " + hex_text(get(block, BLOCK_DATA_ADDRESS, BLOCK_ADDRESS_SIZE), 6) + " " +
              op->length + " " + std::to_string(get(block, BLOCK_DATA_LENGTH, BLOCK_LENGTH_SIZE));
      // Mentioned only when it is not 0, and only for operations with data; otherwise it shows in
      // the raw bytes alone.
      if (block[BLOCK_RESERVED] != 0) text += ", reserved " + hex_text(block[BLOCK_RESERVED], 2);
    }
  }
  text += ", result at " + hex_text(get(block, BLOCK_RESULT_ADDRESS, BLOCK_ADDRESS_SIZE), 6);
  return text + "  " + raw_bytes(block);
}

// Takes the first row of MEANINGS whose command and range both fit. An unknown command can match
// only the RESULT_PENDING row, since the other rows name commands listed in OPERATIONS. That is
// why RESULT_BAD_COMMAND is handled ahead of the table.
std::string describe_result(std::uint8_t command, std::uint8_t code) {
  const Operation* op = operation(command);
  const std::string name = op != nullptr ? op->name : "command " + hex_text(command, 2);
  if (op == nullptr && code == RESULT_BAD_COMMAND) return name + ": unknown command";
  for (const Meaning& meaning : MEANINGS) {
    if ((meaning.command == ANY_COMMAND || meaning.command == command) && code >= meaning.low &&
        code <= meaning.high) {
      std::string text = name + ": " + meaning.text;
      // An initialise answered with code 5 reads "initialise: this board's station number 5".
      if (meaning.shows_value) text.append(" ").append(std::to_string(code));
      return text;
    }
  }
  return name + ": no meaning known";
}

std::string describe_frame(std::span<const std::uint8_t> datagram) {
  const DecodedFrame frame = decode_frame(datagram);
  if (frame.error != FrameError::none) {
    // Stands when the error has no row in FRAME_ERRORS.
    std::string why = "not a frame";
    for (const ErrorName& known : FRAME_ERRORS) {
      if (known.error == frame.error) why = known.name;
    }
    return "malformed (" + why + "), " + std::to_string(datagram.size()) + " bytes";
  }
  const FrameHeader& header = frame.header;
  std::string text = "kind " + std::to_string(static_cast<unsigned>(header.kind));
  for (const KindName& known : FRAME_KINDS) {
    if (known.kind == header.kind) text = known.name;
  }
  text += " " + std::to_string(header.source) + " -> " + std::to_string(header.destination) +
          " socket " + hex_text(header.socket, 2);
  if (header.kind == FrameKind::data) text += " length " + std::to_string(frame.data.size());
  // hex_text takes an unsigned, too narrow for these 64-bit values. Sixteen digits, the prefix and
  // the ending null fill 19 of the 24 bytes, and the cast matches %llX whatever type std::uint64_t
  // is.
  const auto boot = [](std::uint64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "0x%016llX", static_cast<unsigned long long>(value));
    return std::string(digits);
  };
  text += " boot " + boot(header.boot) + " sequence " + std::to_string(header.sequence) +
          " peer boot " + boot(header.peer_boot) + " ticket " + std::to_string(header.ticket) +
          " time " + std::to_string(header.time);
  // What is 0 (none) is left out.
  if (header.echoed != 0) {
    // `held` is tied to `echoed`: when `echoed` is 0, neither is shown.
    text += " echoed " + std::to_string(header.echoed) + " held " + std::to_string(header.held);
  }
  if (header.pause != 0) text += " pause " + std::to_string(header.pause);
  return text;
}

// The switch has no default, so a compiler that warns of unhandled enumerators points out a new
// Fate; the return after it covers a value that matches no case.
const char* fate_name(Fate fate) {
  switch (fate) {
    case Fate::taken:
      return "taken";
    case Fate::malformed:
      return "malformed";
    case Fate::bad_code:
      return "bad code";
    case Fate::other_version:
      return "other version";
    case Fate::misaddressed:
      return "misaddressed";
    case Fate::spoofed:
      return "spoofed";
    case Fate::replayed:
      return "replayed";
  }
  return "dropped";
}

// Gives a single line without a newline. The link's counters are written even when they are 0; a
// null `datagrams` leaves out the part from "; datagrams sent" on.
std::string describe_counters(const LinkCounters& link, const DatagramCounters* datagrams) {
  const auto n = [](std::uint64_t value) { return std::to_string(value); };
  std::string text = "counters: frames taken " + n(link.frames_taken) + ", dropped " +
                     n(link.frames_dropped()) + " (malformed " + n(link.frames_malformed) +
                     ", bad code " + n(link.frames_unauthentic) + ", other version " +
                     n(link.frames_other_version) + ", misaddressed " +
                     n(link.frames_misaddressed) + ", spoofed " + n(link.frames_spoofed) +
                     ", replayed " + n(link.frames_replayed) + "); retransmissions " +
                     n(link.retransmissions) + ", refusals " + n(link.refusals);
  if (datagrams != nullptr) {
    text += "; datagrams sent " + n(datagrams->sent) + ", received " + n(datagrams->received) +
            ", oversized " + n(datagrams->oversized) + ", unreachable reports " +
            n(datagrams->unreachable);
  }
  return text;
}

}  // namespace emuboard
