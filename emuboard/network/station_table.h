// The station table: which UDP address serves each station of the emulated network.
//
// The table is a text file named by LANBOARD_NETWORK, one entry a line:
//
//   # the Good Station on the lab's server
//   0       192.0.2.10
//   1-31    192.0.2.11:40001      # station 1 at 40001, 2 at 40002, ... 31 at 40031
//   32      [2001:db8::1]:40000
//   33      2001:db8::2
//
// A line names one station or a range of them (decimal or 0x hex, 0-63) and a numeric IPv4 or
// IPv6 address, with a port after a colon (an IPv6 address in brackets when a port follows).
// Without a port, station s is at port_base + s; on a range, the port is that of the range's
// first station and the next stations take the next ports. A '#' starts a comment; blank lines
// are ignored. Stations the table leaves out are not on the network. Every station has its own
// address and port, so a datagram's source names at most one station; all entries are of one
// address family, as a board sends from the one address it binds.
//
// Without LANBOARD_NETWORK (assembly/board_settings.h) the network is this host's loopback:
// station s at 127.0.0.1, port_base + s. The table knows nothing of the setting: the assembly
// reads it and words the table's refusals with its name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "emuboard/network/station_address.h"
#include "lanboard/board_map.h"

namespace emuboard {

inline constexpr std::uint16_t DEFAULT_PORT_BASE = 30100;  // UDP port of station 0

inline constexpr std::size_t STATION_TABLE_MAX_LINE = 200;  // characters, without the end
inline constexpr std::size_t STATION_TABLE_MAX_SIZE = std::size_t{64} * 1024;  // bytes of the file

// Why a station table cannot be used, in one line that names its file (as host::printable
// shows it) and, for a line that cannot be used, the line: "FILE:LINE: what", "FILE: what".
class TableRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StationTable {
 public:
  // Today's one-host network: every station on 127.0.0.1 at port_base + s.
  static StationTable loopback(std::uint16_t port_base);

  // Reads a table from `text`, whose file `file_name` names in messages. Throws TableRefused
  // "FILE:LINE: what" for a line it cannot use, and "FILE: ..." when `own_station` has no
  // entry.
  static StationTable parse(std::string_view text, std::string_view file_name,
                            std::uint16_t port_base, std::uint8_t own_station);

  // Reads the table file at `path`; only a regular file of at most STATION_TABLE_MAX_SIZE
  // bytes is read. Throws TableRefused as parse does, and "FILE: ..." when the file cannot be
  // read.
  static StationTable read_file(const std::string& path, std::uint16_t port_base,
                                std::uint8_t own_station);

  // The station's entry; nothing for a station the table leaves out or one outside 0-63.
  const std::optional<StationAddress>& address(std::uint8_t station) const;

  // Whether a datagram from `source` may speak for `station`: only its own entry may.
  bool is_station(std::uint8_t station, const sockaddr* source, socklen_t size) const;

  // Which station's entry `source` is, if any.
  std::optional<std::uint8_t> station_at(const sockaddr* source, socklen_t size) const;

  // The table file's name as messages show it; empty for the loopback network.
  const std::string& file() const { return file_; }
  // Where messages name the station's entry: "FILE:LINE", the line that gave it; the file
  // alone for a station without one.
  std::string place_of(std::uint8_t station) const;

 private:
  StationTable() = default;

  std::array<std::optional<StationAddress>, LAN_STATION_COUNT> entries_;
  std::array<std::size_t, LAN_STATION_COUNT> lines_{};  // of each entry; 0 without a table
  std::string file_;
};

}  // namespace emuboard
