// Plugs the emulated board into a program binary's machine. Compiled into each program with
// EMUBOARD_DEFAULT_STATION, the station number its board has unless told otherwise.
#include <memory>

#include "emuboard/board.h"
#include "emuboard/capture.h"
#include "emuboard/device_clock.h"
#include "emuboard/frame_key.h"
#include "emuboard/memory.h"
#include "emuboard/settings.h"
#include "emuboard/station_link.h"
#include "emuboard/trace.h"
#include "emuboard/transporter.h"
#include "emuboard/udp_datagrams.h"
#include "machine/program.h"

#ifndef EMUBOARD_DEFAULT_STATION
#error "EMUBOARD_DEFAULT_STATION names the board's default station number"
#endif

namespace {

// What the board records of a run: its trace (LANBOARD_TRACE) and its frame capture
// (LANBOARD_CAPTURE), each off unless set. The trace hears of the machine's ticks and
// interrupts while it is here.
class Recorders {
 public:
  explicit Recorders(machine::Machine& machine)
      : machine_(machine),
        trace_(emuboard::Trace::from_environment()),
        capture_(emuboard::Capture::from_environment()) {
    if (trace_) machine_.interrupts().observe(trace_.get());
  }
  ~Recorders() {
    if (trace_) machine_.interrupts().observe(nullptr);
  }
  Recorders(const Recorders&) = delete;
  Recorders& operator=(const Recorders&) = delete;

  emuboard::Trace* trace() const { return trace_.get(); }
  emuboard::DatagramRecorders datagrams() const { return {trace_.get(), capture_.get()}; }

 private:
  machine::Machine& machine_;
  std::unique_ptr<emuboard::Trace> trace_;
  std::unique_ptr<emuboard::Capture> capture_;
};

// Everything of one board, in the order it is built and the reverse order it is taken down.
class PluggedBoard : public machine::Peripheral {
 public:
  PluggedBoard(machine::Machine& machine, const emuboard::BoardSettings& settings,
               const emuboard::FrameKey& key)
      : recorders_(machine),
        memory_(settings.faults.stuck_bits),
        link_(std::make_unique<emuboard::UdpDatagrams>(emuboard::UdpSettings::from_board(settings),
                                                       recorders_.datagrams()),
              key),
        transporter_(memory_, link_, settings.faults, settings.station, emuboard::real_clock(),
                     recorders_.trace()),
        board_(machine, memory_, &transporter_, settings.faults, recorders_.trace()) {}
  // The program has ended; the board still answers what its last messages bring back.
  ~PluggedBoard() override { link_.finish(); }
  PluggedBoard(const PluggedBoard&) = delete;
  PluggedBoard& operator=(const PluggedBoard&) = delete;

 private:
  Recorders recorders_;
  emuboard::BoardMemory memory_;
  emuboard::StationLink link_;
  emuboard::Transporter transporter_;
  emuboard::LanBoard board_;
};

// No board: its ports float. A trace says so, and a capture stays empty.
class EmptySlot : public machine::Peripheral {
 public:
  explicit EmptySlot(machine::Machine& machine) : recorders_(machine) {
    if (emuboard::Trace* trace = recorders_.trace()) {
      trace->note("no board (fault): nothing answers at the board's ports");
    }
  }

 private:
  Recorders recorders_;
};

}  // namespace

std::unique_ptr<machine::Peripheral> machine::plug_in_devices(machine::Machine& machine) {
  const emuboard::BoardSettings settings =
      emuboard::BoardSettings::from_environment(EMUBOARD_DEFAULT_STATION);
  if (settings.faults.no_board) return std::make_unique<EmptySlot>(machine);
  return std::make_unique<PluggedBoard>(machine, settings, emuboard::key_from_environment());
}
