/*
 * Assembles an emulated board from its layers and takes it down in a set order. Datagrams pass
 * between the UDP layer, a fault layer when one is asked for, and the station link, which serves
 * the board's transporter; the recorders are handed to these layers as observers. plug_in_board
 * chooses between an empty slot and a networked board, while EchoStation uses the same network
 * layers without a machine. The order of the members matters throughout: the recorders are built
 * first and destroyed last, because later members keep pointers to them.
 */
#include "emuboard/assembly/emulated_board.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "emuboard/assembly/key_file.h"
#include "emuboard/network/faulty_datagrams.h"
#include "emuboard/network/udp_datagrams.h"
#include "emuboard/recorders/describe.h"
#include "host/settings.h"
#include "machine/files.h"
#include "run/settings.h"

namespace emuboard {
namespace {

// A recorder made without a bound has the default bound of every record of the run.
static_assert(RECORD_LIMIT_DEFAULT == run::RECORD_LIMIT_DEFAULT);

// No board: its ports float. A trace says so, and a capture stays empty.
class EmptySlot final : public machine::Peripheral {
 public:
  // The recorders are opened even with no board, so an unusable trace or capture setting is still
  // refused at start-up.
  EmptySlot(machine::Machine& machine, host::ProtectedFiles* protect)
      : recorders_(&machine, protect) {
    if (Trace* trace = recorders_.trace()) {
      trace->note("no board (fault): nothing answers at the board's ports");
    }
  }
  void test_begun(int number, std::string_view title) override {
    recorders_.test_begun(number, title);
  }

 private:
  BoardRecorders recorders_;
};

// Ownership goes to the caller and on into the link, while `kept` stays as a plain pointer to the
// same object. It is needed because the layers above see only a Datagrams, and the counters and
// the network are read from the UDP layer itself. It is valid only as long as the link lives.
std::unique_ptr<UdpDatagrams> udp_datagrams(const BoardSettings& settings,
                                            BoardRecorders& recorders, UdpDatagrams*& kept) {
  std::unique_ptr<UdpDatagrams> datagrams =
      bound_datagrams(udp_settings(settings), recorders.datagrams());
  kept = datagrams.get();
  return datagrams;
}

// The UDP layer as the station protocol uses it: behind the loss and duplication faults when
// the settings ask for either.
std::unique_ptr<Datagrams> with_faults(std::unique_ptr<UdpDatagrams> udp,
                                       const BoardSettings& settings, BoardRecorders& recorders) {
  const DatagramFaults faults{settings.faults.loss_percent, settings.faults.duplicate_percent};
  // Without loss or duplication the UDP layer is returned as it is, with no layer in between.
  if (!faults.any()) return udp;
  return std::make_unique<FaultyDatagrams>(std::move(udp), faults, FaultyDatagrams::random_draw(),
                                           recorders.datagrams());
}

// The title of a program's long wait, where the program has one and the console's terminal
// shows titles: "teststation: test 9", the sends counted after it.
std::unique_ptr<SendProgress> send_progress(machine::Machine& machine, const std::string& program,
                                            const run::LongWait* long_wait, BoardEvents* next) {
  // A null result tells NetworkedBoard to connect the board's events straight to the trace.
  // Otherwise SendProgress stands in front and is given the trace as `next`, which is null when no
  // trace is kept.
  if (long_wait == nullptr) return nullptr;
  machine::TerminalTitle* const title = machine.console().title();
  if (title == nullptr) return nullptr;
  return std::make_unique<SendProgress>(
      *title, program + ": test " + std::to_string(long_wait->test), long_wait->attempts, next);
}

}  // namespace

// Rounds up, so that the time told is never shorter than the pause itself: at 18.2 ticks a second,
// 150 ticks are 8241.76 ms and become 8242. The rate must be above zero.
DeviceClock::Duration driver_pause(double tick_hz) {
  const double pause = std::ceil(LONGEST_DRIVER_PAUSE_TICKS * 1000.0 / tick_hz);
  return std::chrono::milliseconds(static_cast<std::int64_t>(pause));
}

host::ProtectedFiles protected_files() {
  host::ProtectedFiles files;
  const auto setting = [](const char* name) {
    return host::environment_value(name).value_or(std::string());
  };
  std::string key = setting("LANBOARD_KEY_FILE");
  // An empty LANBOARD_KEY_FILE is treated here like an unset one.
  if (key.empty()) {
    try {
      key = default_key_path();
    } catch (const host::SettingError&) {
      // No home folder: no default key either.
    }
  }
  files.add(key, "the key file");
  files.add(setting("LANBOARD_NETWORK"), "the station table (LANBOARD_NETWORK)");
  using Names = host::ProtectedFiles::Names;
  using Role = host::ProtectedFiles::Role;
  // The loop adds each spelling found by its exact name, and the entry after it covers the
  // remaining letter cases.
  for (const std::string& name : machine::names_ignoring_case("LAN.TXT")) {
    files.add(name, "the program's text file " + name, Names::exact, Role::text);
  }
  files.add("LAN.TXT", "the program's text file (LAN.TXT in any letter case)", Names::any_case,
            Role::text);
  return files;
}

// The transporter and the ports work on the same memory_, so it has to be built before them. The
// stuck bits go to the memory, and the whole set of faults to the other two.
EmulatedBoard::EmulatedBoard(machine::Machine& machine, NetworkLink& link, const Faults& faults,
                             std::uint8_t station, DeviceClock& clock, BoardEvents* events)
    : memory_(faults.stuck_bits),
      transporter_(memory_, link, faults, station, clock, events),
      ports_(machine, memory_, &transporter_, faults, events) {}

// protect_ refers either to the caller's list or to own_protected_, which must therefore be built
// before it. The trace opens before the capture on that same list, so the capture is also kept
// away from the trace's file.
BoardRecorders::BoardRecorders(machine::Machine* machine, host::ProtectedFiles* protect)
    : machine_(machine),
      limit_(run::record_limit_from_environment()),
      own_protected_(protect != nullptr ? host::ProtectedFiles() : protected_files()),
      protect_(protect != nullptr ? *protect : own_protected_),
      trace_(Trace::from_environment(&protect_, limit_)),
      capture_(Capture::from_environment(&protect_, limit_)),
      datagrams_(trace_.get(), capture_.get()) {
  if (trace_ && machine_ != nullptr) machine_->interrupts().observe(trace_.get());
}

BoardRecorders::~BoardRecorders() {
  // The machine outlives these recorders and holds a plain pointer to the trace, so it has to let
  // go before trace_ is destroyed.
  if (trace_ && machine_ != nullptr) machine_->interrupts().observe(nullptr);
}

void BoardRecorders::write_counters(const StationLink& link, const UdpDatagrams* datagrams) {
  if (!trace_) return;
  const DatagramCounters* carried = nullptr;
  // Declared outside the if because `carried` points to it until the note is written. A null
  // `carried` means that no datagram layer was given.
  DatagramCounters counters;
  if (datagrams != nullptr) {
    counters = datagrams->counters();
    carried = &counters;
  }
  trace_->note(describe_counters(link.counters(), carried));
}

// The members are built in the order the class declares them. datagrams_ comes before link_, so
// its null initializer runs before udp_datagrams stores the real pointer in it. program_ comes
// last, since the title in progress_ needs the name before it is moved from. The socket is bound
// here, although the network starts only on demand, so a bad station or table entry fails at
// start-up.
NetworkedBoard::NetworkedBoard(machine::Machine& machine, const BoardSettings& settings,
                               NetworkOnDemand::KeySource key, std::string program,
                               host::ProtectedFiles* protect, const run::LongWait* long_wait)
    : recorders_(&machine, protect),
      progress_(send_progress(machine, program, long_wait, recorders_.trace())),
      mismatches_(machine.notices(), settings.network),
      link_(with_faults(udp_datagrams(settings, recorders_, datagrams_), settings, recorders_),
            std::move(key), mismatches_.listener(), driver_pause(machine.tick_hz())),
      board_(machine, link_, settings.faults, settings.station, real_clock(),
             progress_ ? static_cast<BoardEvents*>(progress_.get()) : recorders_.trace()),
      program_(std::move(program)) {}

NetworkedBoard::~NetworkedBoard() {
  // Null when no command ever needed the network, and then there are no counters to write.
  // finish() runs first, so that the counters include what happens during it.
  if (StationLink* started = link_.started()) {
    started->finish();
    recorders_.write_counters(*started, datagrams_);
  }
  if (const std::optional<std::string> failure = link_.failure()) {
    if (Trace* trace = recorders_.trace()) trace->note("the network did not start: " + *failure);
    std::fprintf(stderr, "%s: the network did not start, no other station was reached: %s\n",
                 program_.c_str(), failure->c_str());
  }
}

std::unique_ptr<machine::Peripheral> plug_in_board(machine::Machine& machine,
                                                   std::uint8_t default_station,
                                                   const char* program,
                                                   host::ProtectedFiles* protect,
                                                   const run::LongWait* long_wait) {
  // All settings are read and checked before the no-board fault is looked at, so a bad one throws
  // even when the slot stays empty.
  const BoardSettings settings = BoardSettings::from_environment(default_station);
  if (settings.faults.no_board) return std::make_unique<EmptySlot>(machine, protect);
  if (host::environment_value("LANBOARD_KEY_FILE")) {
    // The capture calls key_from_environment() right here, so an unusable key file is refused at
    // start-up and the source only hands out the copy. Below, the function itself is the source
    // and runs when the network asks for it.
    return std::make_unique<NetworkedBoard>(
        machine, settings, [key = key_from_environment()] { return key; }, program, protect,
        long_wait);
  }
  return std::make_unique<NetworkedBoard>(machine, settings, key_from_environment, program, protect,
                                          long_wait);
}

EchoStation::EchoStation(const BoardSettings& settings, const FrameKey& key, std::string program)
    : recorders_(nullptr), program_(std::move(program)) {
  std::unique_ptr<UdpDatagrams> datagrams = udp_datagrams(settings, recorders_, datagrams_);
  // The address is copied as text before the layer is moved into the link. The callback below uses
  // `this`, and link_ is declared last, so it is destroyed before the members that key_mismatch
  // reads.
  address_ = datagrams->address().text();
  link_ = std::make_unique<StationLink>(
      with_faults(std::move(datagrams), settings, recorders_), key, real_clock(), std::nullopt,
      nullptr, [this](std::uint8_t station, std::uint64_t frames, std::uint8_t version) {
        key_mismatch(station, frames, version);
      });
}

void EchoStation::key_mismatch(std::uint8_t station, std::uint64_t frames, std::uint8_t version) {
  // Calls that come before the next reminder is due are dropped without a line, so a long series
  // of mismatched frames does not flood standard error.
  if (!reminder_.due(real_clock().now())) return;
  std::fprintf(stderr, "%s: %s (%llu frames in a row)\n", program_.c_str(),
               key_mismatch_text(datagrams_->network(), station, version).c_str(),
               static_cast<unsigned long long>(frames));
}

// The body runs before any member is destroyed, so the link, its datagram layer and the trace all
// still exist here.
EchoStation::~EchoStation() { recorders_.write_counters(*link_, datagrams_); }

}  // namespace emuboard
