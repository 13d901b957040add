// The board's events in words, from raw bytes: its ports, command blocks, result codes and the
// network's frames. The trace writes its lines with these, and the tests read traces by them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "emuboard/network/datagrams.h"
#include "emuboard/network/station_link.h"
#include "emuboard/network/udp_datagrams.h"

namespace emuboard {

// "0x0A5": `value` in upper-case hexadecimal with at least `digits` digits.
std::string hex_text(unsigned value, int digits);

// "LAN_DATA_PORT 0x126", or the number alone for a port without a name.
std::string describe_port(std::uint16_t port);
// A 12-byte command block: its operation and the fields that operation uses.
std::string describe_command(std::span<const std::uint8_t> block);
// What a result code means in answer to a command.
std::string describe_result(std::uint8_t command, std::uint8_t code);
// A datagram of the network: its kind, stations, socket, length, boots, sequence and ticket,
// or why it is not a frame.
std::string describe_frame(std::span<const std::uint8_t> datagram);

// Why a frame was dropped, in words ("bad code"); "taken" for one that was not.
const char* fate_name(Fate fate);

// The station protocol's counters (and the datagram layer's, when there is one) as the lines
// that end a trace: frames taken, dropped per reason, retransmissions, refusals.
std::string describe_counters(const LinkCounters& link, const DatagramCounters* datagrams);

}  // namespace emuboard
