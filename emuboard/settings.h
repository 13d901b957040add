// The emulated board's settings and injected faults, read from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "emuboard/station_table.h"
#include "lanboard/board_map.h"

namespace emuboard {

inline constexpr std::uint16_t DEFAULT_PORT_BASE = 30100;  // UDP port of station 0

// One bit of one byte of board memory that always reads the same value.
struct StuckBit {
  std::uint16_t address;
  std::uint8_t bit;
  bool value;
};

struct Faults {
  bool no_board = false;                    // nothing answers at the board's ports
  std::optional<std::uint8_t> counter_bit;  // that bit of the address counter stays 0
  std::vector<StuckBit> stuck_bits;
  bool no_interrupt = false;      // the board never raises its interrupt
  bool no_wire_mod = false;       // a read of port 0x66 reaches the board's data port
  bool transporter_dead = false;  // never ready for a command byte
  bool transporter_mute = false;  // takes commands, never writes a result
  std::uint32_t refuse_sends = 0;               // the first N sends answer 0x80
  std::optional<std::uint8_t> send_error;       // every send answers this code
  std::optional<std::uint8_t> receive_error;    // every receive set-up answers this code
  std::uint8_t loss_percent = 0;       // outgoing frames dropped
  std::uint8_t duplicate_percent = 0;  // outgoing frames sent twice
};

// Parses a comma-separated list of faults; throws machine::SettingError naming LANBOARD_FAULTS
// and the accepted forms when one is unknown, malformed or out of range.
Faults parse_faults(std::string_view text);

struct BoardSettings {
  std::uint8_t station = 0;
  std::uint16_t port_base = DEFAULT_PORT_BASE;
  Faults faults;
  StationTable network = StationTable::loopback(DEFAULT_PORT_BASE);

  // LANBOARD_STATION (unless `station` is given), LANBOARD_PORT_BASE, LANBOARD_FAULTS and the
  // station table of LANBOARD_NETWORK; throws machine::SettingError.
  static BoardSettings from_environment(std::uint8_t default_station,
                                        std::optional<std::uint8_t> station = std::nullopt);
};

}  // namespace emuboard
