// The emulated board's settings and injected faults, read from the environment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "emuboard/device/faults.h"
#include "emuboard/network/station_table.h"
#include "emuboard/network/udp_datagrams.h"
#include "lanboard/board_map.h"

namespace emuboard {

// Parses a comma-separated list of faults; throws host::SettingError naming LANBOARD_FAULTS
// and the accepted forms when one is unknown, malformed or out of range.
Faults parse_faults(std::string_view text);

struct BoardSettings {
  std::uint8_t station = 0;
  std::uint16_t port_base = DEFAULT_PORT_BASE;
  Faults faults;
  StationTable network = StationTable::loopback(DEFAULT_PORT_BASE);

  // LANBOARD_STATION (unless `station` is given), LANBOARD_PORT_BASE, LANBOARD_FAULTS and the
  // station table of LANBOARD_NETWORK; throws host::SettingError.
  static BoardSettings from_environment(std::uint8_t default_station,
                                        std::optional<std::uint8_t> station = std::nullopt);
};

// The station table LANBOARD_NETWORK names, or StationTable::loopback(port_base) when it is
// unset; throws host::SettingError "LANBOARD_NETWORK: " and what StationTable::read_file
// refuses (TableRefused).
StationTable station_table_from_environment(std::uint16_t port_base, std::uint8_t own_station);

// The UDP layer's settings of a board: its station and station table.
UdpSettings udp_settings(const BoardSettings& board);

// The board's UDP layer, bound to its station's entry: a station or an entry that cannot be
// bound (BindRefused) is a bad setting, host::SettingError naming LANBOARD_STATION or
// LANBOARD_NETWORK. An `observer`, if any, must outlive the layer.
std::unique_ptr<UdpDatagrams> bound_datagrams(const UdpSettings& settings,
                                              DatagramObserver* observer = nullptr);

}  // namespace emuboard
