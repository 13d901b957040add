// Plugs the emulated board into a program binary's machine. Compiled into each program with
// EMUBOARD_DEFAULT_STATION, the station number its board has unless told otherwise.
#include <memory>

#include "emuboard/board.h"
#include "emuboard/frame_key.h"
#include "emuboard/memory.h"
#include "emuboard/settings.h"
#include "emuboard/transporter.h"
#include "emuboard/station_link.h"
#include "emuboard/udp_datagrams.h"
#include "machine/program.h"

#ifndef EMUBOARD_DEFAULT_STATION
#error "EMUBOARD_DEFAULT_STATION names the board's default station number"
#endif

namespace {

// Everything of one board, in the order it is built and the reverse order it is taken down.
class PluggedBoard : public machine::Peripheral {
 public:
  PluggedBoard(machine::Machine& machine, const emuboard::BoardSettings& settings,
               const emuboard::FrameKey& key)
      : memory_(settings.faults.stuck_bits),
        link_(std::make_unique<emuboard::UdpDatagrams>(emuboard::UdpSettings::from_board(settings)),
              key),
        transporter_(memory_, link_, settings.faults, settings.station),
        board_(machine, memory_, &transporter_, settings.faults) {}
  // The program has ended; the board still answers what its last messages bring back.
  ~PluggedBoard() override { link_.finish(); }
  PluggedBoard(const PluggedBoard&) = delete;
  PluggedBoard& operator=(const PluggedBoard&) = delete;

 private:
  emuboard::BoardMemory memory_;
  emuboard::StationLink link_;
  emuboard::Transporter transporter_;
  emuboard::LanBoard board_;
};

class EmptySlot : public machine::Peripheral {};

}  // namespace

std::unique_ptr<machine::Peripheral> machine::plug_in_devices(machine::Machine& machine) {
  const emuboard::BoardSettings settings =
      emuboard::BoardSettings::from_environment(EMUBOARD_DEFAULT_STATION);
  if (settings.faults.no_board) return std::make_unique<EmptySlot>();
  return std::make_unique<PluggedBoard>(machine, settings, emuboard::key_from_environment());
}
