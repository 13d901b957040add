#include "emuboard/assembly/emulated_board.h"

#include <utility>

#include "emuboard/assembly/key_file.h"
#include "emuboard/network/faulty_datagrams.h"
#include "emuboard/network/udp_datagrams.h"

namespace emuboard {
namespace {

// No board: its ports float. A trace says so, and a capture stays empty.
class EmptySlot final : public machine::Peripheral {
 public:
  explicit EmptySlot(machine::Machine& machine) : recorders_(&machine) {
    if (Trace* trace = recorders_.trace()) {
      trace->note("no board (fault): nothing answers at the board's ports");
    }
  }

 private:
  BoardRecorders recorders_;
};

std::unique_ptr<UdpDatagrams> udp_datagrams(const BoardSettings& settings,
                                            BoardRecorders& recorders) {
  return std::make_unique<UdpDatagrams>(udp_settings(settings), recorders.datagrams());
}

// The UDP layer as the station protocol uses it: behind the loss and duplication faults when
// the settings ask for either.
std::unique_ptr<Datagrams> with_faults(std::unique_ptr<UdpDatagrams> udp,
                                       const BoardSettings& settings, BoardRecorders& recorders) {
  const DatagramFaults faults{settings.faults.loss_percent, settings.faults.duplicate_percent};
  if (!faults.any()) return udp;
  return std::make_unique<FaultyDatagrams>(std::move(udp), faults, FaultyDatagrams::random_draw(),
                                           recorders.datagrams());
}

}  // namespace

EmulatedBoard::EmulatedBoard(machine::Machine& machine, NetworkLink& link, const Faults& faults,
                             std::uint8_t station, DeviceClock& clock, BoardEvents* events)
    : memory_(faults.stuck_bits),
      transporter_(memory_, link, faults, station, clock, events),
      ports_(machine, memory_, &transporter_, faults, events) {}

BoardRecorders::BoardRecorders(machine::Machine* machine)
    : machine_(machine),
      trace_(Trace::from_environment()),
      capture_(Capture::from_environment()),
      datagrams_(trace_.get(), capture_.get()) {
  if (trace_ && machine_ != nullptr) machine_->interrupts().observe(trace_.get());
}

BoardRecorders::~BoardRecorders() {
  if (trace_ && machine_ != nullptr) machine_->interrupts().observe(nullptr);
}

NetworkedBoard::NetworkedBoard(machine::Machine& machine, const BoardSettings& settings,
                               const FrameKey& key)
    : recorders_(&machine),
      link_(with_faults(udp_datagrams(settings, recorders_), settings, recorders_), key),
      board_(machine, link_, settings.faults, settings.station, real_clock(), recorders_.trace()) {}

NetworkedBoard::~NetworkedBoard() { link_.finish(); }

std::unique_ptr<machine::Peripheral> plug_in_board(machine::Machine& machine,
                                                   std::uint8_t default_station) {
  const BoardSettings settings = BoardSettings::from_environment(default_station);
  if (settings.faults.no_board) return std::make_unique<EmptySlot>(machine);
  return std::make_unique<NetworkedBoard>(machine, settings, key_from_environment());
}

EchoStation::EchoStation(const BoardSettings& settings, const FrameKey& key) : recorders_(nullptr) {
  std::unique_ptr<UdpDatagrams> datagrams = udp_datagrams(settings, recorders_);
  address_ = datagrams->address().text();
  link_ =
      std::make_unique<StationLink>(with_faults(std::move(datagrams), settings, recorders_), key);
}

}  // namespace emuboard
