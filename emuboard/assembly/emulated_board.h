// The one assembly of an emulated board, shared by the program binaries, the echo station, the
// benchmarks, the fuzz targets and the tests' rigs.
//
// EmulatedBoard is the board itself on a machine's bus, over whatever network link it is
// given; BoardRecorders are the trace and capture a run's settings ask for; NetworkedBoard is
// a board as a program binary plugs it in, on the UDP network of its settings; EchoStation is
// a station with no board that only answers on that network.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emuboard/assembly/board_settings.h"
#include "emuboard/assembly/key_mismatch.h"
#include "emuboard/assembly/network_on_demand.h"
#include "emuboard/device/board_ports.h"
#include "emuboard/device/device_clock.h"
#include "emuboard/device/memory.h"
#include "emuboard/device/network_link.h"
#include "emuboard/device/transporter.h"
#include "emuboard/network/frame_key.h"
#include "emuboard/network/station_link.h"
#include "emuboard/recorders/capture.h"
#include "emuboard/recorders/datagram_recorder.h"
#include "emuboard/recorders/record_file.h"
#include "emuboard/recorders/send_progress.h"
#include "emuboard/recorders/trace.h"
#include "machine/machine.h"
#include "machine/peripheral.h"
#include "run/program.h"

namespace emuboard {

// The board on the machine's bus: its memory, its transporter over `link`, and its ports. The
// link, the clock and the events (if any) must outlive the board; the faults are copied.
class EmulatedBoard {
 public:
  EmulatedBoard(machine::Machine& machine, NetworkLink& link, const Faults& faults,
                std::uint8_t station, DeviceClock& clock = real_clock(),
                BoardEvents* events = nullptr);

  BoardMemory& memory() { return memory_; }
  Transporter& transporter() { return transporter_; }
  const Transporter& transporter() const { return transporter_; }
  BoardPorts& ports() { return ports_; }

 private:
  BoardMemory memory_;
  Transporter transporter_;
  BoardPorts ports_;
};

// The longest pause that either program's driver makes before it sends a message again that met
// no reply: the Test Station's delay(3), 150 ticks.
inline constexpr unsigned LONGEST_DRIVER_PAUSE_TICKS = 150;
// That pause at the machine's tick rate, in whole milliseconds: what a board's messages tell,
// so that their destination keeps its verdict for as long as a message may come again.
DeviceClock::Duration driver_pause(double tick_hz);

// The files that nothing a run writes may be: the key (LANBOARD_KEY_FILE, or the user's own
// key when it is unset), the station table (LANBOARD_NETWORK), and every LAN.TXT of the
// current folder, as DOS would find it whatever its letter case. Start-up gives them to the
// results file and the recorders, which add their own files as they open them.
host::ProtectedFiles protected_files();

// What a board or station records of a run: its trace (LANBOARD_TRACE) and its frame capture
// (LANBOARD_CAPTURE), each off unless set, each bounded by LANBOARD_RECORD_LIMIT and opened the
// guarded way (host/guarded_file.h), away from the `protect` files (protected_files() when
// null) and each other. With a machine, the trace hears of the machine's ticks and interrupts
// while the recorders are there.
class BoardRecorders {
 public:
  // Throws host::SettingError naming the variable when a file cannot be used.
  explicit BoardRecorders(machine::Machine* machine = nullptr,
                          host::ProtectedFiles* protect = nullptr);
  ~BoardRecorders();
  BoardRecorders(const BoardRecorders&) = delete;
  BoardRecorders& operator=(const BoardRecorders&) = delete;

  Trace* trace() const { return trace_.get(); }
  Capture* capture() const { return capture_.get(); }
  // The recorders of the datagram layer and its faults; null when neither records.
  DatagramRecorder* datagrams() { return trace_ || capture_ ? &datagrams_ : nullptr; }

  // The counters of the link (and of its datagram layer, if given) at the end of the trace.
  void write_counters(const StationLink& link, const UdpDatagrams* datagrams);
  // Each test's start, as the trace marks it.
  void test_begun(int number, std::string_view title) {
    if (trace_) trace_->test_begun(number, title);
  }

 private:
  machine::Machine* machine_;
  std::uint64_t limit_;                 // of each file
  host::ProtectedFiles own_protected_;  // when none are given
  host::ProtectedFiles& protect_;
  std::unique_ptr<Trace> trace_;
  std::unique_ptr<Capture> capture_;
  DatagramRecorder datagrams_;
};

// A board of the given settings on the UDP network, its recorders from the environment: what a
// program binary plugs into its machine. Taken down in the reverse order it is built.
class NetworkedBoard final : public machine::Peripheral {
 public:
  // The network starts, and `key` is asked for, at the first command that needs it. A
  // network that could not start is told at the end, in one line on standard error that
  // begins with `program`. A station that seems to have another key is a notice of the run
  // on the machine. With a long wait, on a terminal that shows a title, the title follows the
  // wait's sends (SendProgress).
  NetworkedBoard(machine::Machine& machine, const BoardSettings& settings,
                 NetworkOnDemand::KeySource key, std::string program,
                 host::ProtectedFiles* protect = nullptr, const run::LongWait* long_wait = nullptr);
  // The program has ended; the board still answers what its last messages bring back.
  ~NetworkedBoard() override;
  NetworkedBoard(const NetworkedBoard&) = delete;
  NetworkedBoard& operator=(const NetworkedBoard&) = delete;

  void test_begun(int number, std::string_view title) override {
    recorders_.test_begun(number, title);
  }

 private:
  BoardRecorders recorders_;
  std::unique_ptr<SendProgress> progress_;  // in front of the trace
  UdpDatagrams* datagrams_ = nullptr;       // the link's
  KeyMismatchNotices mismatches_;
  NetworkOnDemand link_;
  EmulatedBoard board_;
  std::string program_;
};

// What a program binary plugs in: the board of the environment's settings, with
// `default_station` unless LANBOARD_STATION names another; with the no-board fault, nothing
// that answers (a trace says so). Its recorders stay away from `protect` (as BoardRecorders).
// Throws host::SettingError. A key file that LANBOARD_KEY_FILE names is read now, as every
// setting is; the user's own key is read, or made, only when the network starts, and one that
// cannot be had is told in one line on standard error, beginning with `program`, when the
// program has ended.
std::unique_ptr<machine::Peripheral> plug_in_board(machine::Machine& machine,
                                                   std::uint8_t default_station,
                                                   const char* program,
                                                   host::ProtectedFiles* protect = nullptr,
                                                   const run::LongWait* long_wait = nullptr);

// A station with no board: it joins the UDP network of its settings, answers echoes and
// refuses messages as not listening, and records like a board (LANBOARD_TRACE,
// LANBOARD_CAPTURE) until it goes. A station that seems to have another key is told on
// standard error, in a line that begins with `program`, when it first happens and then at
// most once a minute.
class EchoStation {
 public:
  EchoStation(const BoardSettings& settings, const FrameKey& key, std::string program = "station");
  ~EchoStation();  // the counters end the trace
  EchoStation(const EchoStation&) = delete;
  EchoStation& operator=(const EchoStation&) = delete;

  std::uint8_t station() const { return link_->station(); }
  // The address and port the station is bound to, as messages show it.
  const std::string& address() const { return address_; }

 private:
  void key_mismatch(std::uint8_t station, std::uint64_t frames, std::uint8_t version);

  BoardRecorders recorders_;
  std::string address_;
  std::string program_;
  UdpDatagrams* datagrams_ = nullptr;  // the link's
  KeyMismatchReminder reminder_;
  std::unique_ptr<StationLink> link_;
};

}  // namespace emuboard
