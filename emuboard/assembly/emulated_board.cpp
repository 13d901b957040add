#include "emuboard/assembly/emulated_board.h"

#include <optional>
#include <utility>
#include <vector>

#include "emuboard/assembly/key_file.h"
#include "emuboard/network/faulty_datagrams.h"
#include "emuboard/network/udp_datagrams.h"
#include "emuboard/recorders/describe.h"
#include "machine/files.h"
#include "run/settings.h"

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
                                            BoardRecorders& recorders, UdpDatagrams*& kept) {
  auto datagrams = std::make_unique<UdpDatagrams>(udp_settings(settings), recorders.datagrams());
  kept = datagrams.get();
  return datagrams;
}

void add_guarded(std::vector<GuardedFile>& files, const std::string& path, std::string what) {
  if (std::optional<GuardedFile> file = guarded_file(path, std::move(what))) {
    files.push_back(std::move(*file));
  }
}

// The files a recorder must never write over: the key, the station table, the results file,
// and every LAN.TXT of the current folder, as DOS would find it whatever its letter case.
std::vector<GuardedFile> run_files() {
  std::vector<GuardedFile> files;
  const auto setting = [](const char* name) {
    return machine::environment_value(name).value_or(std::string());
  };
  std::string key = setting("LANBOARD_KEY_FILE");
  if (key.empty()) {
    try {
      key = default_key_path();
    } catch (const machine::SettingError&) {
      // No home folder: no default key either.
    }
  }
  add_guarded(files, key, "the key file");
  add_guarded(files, setting("LANBOARD_NETWORK"), "the station table (LANBOARD_NETWORK)");
  add_guarded(files, setting("LANBOARD_RESULTS"), "the results file (LANBOARD_RESULTS)");
  for (const std::string& name : machine::names_ignoring_case("LAN.TXT")) {
    add_guarded(files, name, "the program's text file " + name);
  }
  return files;
}

std::unique_ptr<Capture> capture_beside(const Trace* trace, std::vector<GuardedFile> guarded,
                                        std::uint64_t limit) {
  if (trace != nullptr)
    guarded.push_back(GuardedFile{trace->identity().device, trace->identity().inode,
                                  "the trace's file (LANBOARD_TRACE)"});
  return Capture::from_environment(guarded, limit);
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

// The title of a program's long wait, where the program has one and the console's terminal
// shows titles: "teststation: test 9", the sends counted after it.
std::unique_ptr<SendProgress> send_progress(machine::Machine& machine,
                                            const machine::Program* program, BoardEvents* next) {
  if (program == nullptr || program->long_wait == nullptr) return nullptr;
  machine::TerminalTitle* const title = machine.console().title();
  if (title == nullptr) return nullptr;
  return std::make_unique<SendProgress>(
      *title,
      std::string(program->command.name) + ": test " + std::to_string(program->long_wait->test),
      program->long_wait->attempts, next);
}

}  // namespace

EmulatedBoard::EmulatedBoard(machine::Machine& machine, NetworkLink& link, const Faults& faults,
                             std::uint8_t station, DeviceClock& clock, BoardEvents* events)
    : memory_(faults.stuck_bits),
      transporter_(memory_, link, faults, station, clock, events),
      ports_(machine, memory_, &transporter_, faults, events) {}

BoardRecorders::BoardRecorders(machine::Machine* machine)
    : machine_(machine),
      limit_(record_limit_from_environment()),
      guarded_(run_files()),
      trace_(Trace::from_environment(guarded_, limit_)),
      capture_(capture_beside(trace_.get(), guarded_, limit_)),
      datagrams_(trace_.get(), capture_.get()) {
  if (trace_ && machine_ != nullptr) machine_->interrupts().observe(trace_.get());
}

BoardRecorders::~BoardRecorders() {
  if (trace_ && machine_ != nullptr) machine_->interrupts().observe(nullptr);
}

void BoardRecorders::write_counters(const StationLink& link, const UdpDatagrams* datagrams) {
  if (!trace_) return;
  const DatagramCounters* carried = nullptr;
  DatagramCounters counters;
  if (datagrams != nullptr) {
    counters = datagrams->counters();
    carried = &counters;
  }
  trace_->note(describe_counters(link.counters(), carried));
}

NetworkedBoard::NetworkedBoard(machine::Machine& machine, const BoardSettings& settings,
                               const FrameKey& key, const machine::Program* program)
    : recorders_(&machine),
      progress_(send_progress(machine, program, recorders_.trace())),
      link_(with_faults(udp_datagrams(settings, recorders_, datagrams_), settings, recorders_),
            key),
      board_(machine, link_, settings.faults, settings.station, real_clock(),
             progress_ ? static_cast<BoardEvents*>(progress_.get()) : recorders_.trace()) {}

NetworkedBoard::~NetworkedBoard() {
  link_.finish();
  recorders_.write_counters(link_, datagrams_);
}

std::unique_ptr<machine::Peripheral> plug_in_board(machine::Machine& machine,
                                                   std::uint8_t default_station,
                                                   const machine::Program* program) {
  const BoardSettings settings = BoardSettings::from_environment(default_station);
  if (settings.faults.no_board) return std::make_unique<EmptySlot>(machine);
  return std::make_unique<NetworkedBoard>(machine, settings, key_from_environment(), program);
}

EchoStation::EchoStation(const BoardSettings& settings, const FrameKey& key) : recorders_(nullptr) {
  std::unique_ptr<UdpDatagrams> datagrams = udp_datagrams(settings, recorders_, datagrams_);
  address_ = datagrams->address().text();
  link_ =
      std::make_unique<StationLink>(with_faults(std::move(datagrams), settings, recorders_), key);
}

EchoStation::~EchoStation() { recorders_.write_counters(*link_, datagrams_); }

}  // namespace emuboard
