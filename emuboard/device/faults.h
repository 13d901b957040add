// The faults a board can be made to have, for showing how the programs report a failing board.
// They are read from LANBOARD_FAULTS (assembly/board_settings.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace emuboard {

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
  bool no_interrupt = false;                  // the board never raises its interrupt
  bool no_wire_mod = false;                   // a read of port 0x66 reaches the board's data port
  bool transporter_dead = false;              // never ready for a command byte
  bool transporter_mute = false;              // takes commands, never writes a result
  std::uint32_t refuse_sends = 0;             // the first N sends answer 0x80
  std::optional<std::uint8_t> send_error;     // every send answers this code
  std::optional<std::uint8_t> receive_error;  // every receive set-up answers this code
  std::uint8_t loss_percent = 0;              // outgoing frames dropped
  std::uint8_t duplicate_percent = 0;         // outgoing frames sent twice
};

}  // namespace emuboard
