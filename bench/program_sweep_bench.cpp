// The Test Station's echo sweep (test 8) through the whole stand-in: the driver's commands on
// the machine's ports, the transporter's thread and the UDP link, with the real timer ticking,
// two stations present. Run with the machine's idle detection on and off: a poll that sleeps
// must not make the sweep slower than one that spins. Wall time, not CPU time.
#include <benchmark/benchmark.h>

#include <memory>

#include "emuboard/assembly/emulated_board.h"
#include "emuboard/device/faults.h"
#include "emuboard/network/frame_key.h"
#include "emuboard/network/station_link.h"
#include "emuboard/network/udp_datagrams.h"
#include "lanboard/lanboard.h"
#include "machine/console.h"
#include "machine/machine.h"
#include "support/port_range.h"
#include "teststation/teststation.h"

namespace {

constexpr std::uint8_t GOOD_STATION = 0;
constexpr std::uint8_t TEST_STATION = 1;

std::unique_ptr<emuboard::Datagrams> datagrams(std::uint8_t station, std::uint16_t port_base) {
  emuboard::UdpSettings settings;
  settings.station = station;
  settings.network = emuboard::StationTable::loopback(port_base);
  return std::make_unique<emuboard::UdpDatagrams>(settings);
}

// A Test Station's machine with its board on the network, and a second station that answers.
class TestStationOnNetwork {
 public:
  TestStationOnNetwork()
      : machine_(TICK_INTERRUPT, machine::Console::capture()),
        good_(datagrams(GOOD_STATION, ports_.base()), key_),
        link_(datagrams(TEST_STATION, ports_.base()), key_),
        board_(machine_, link_, emuboard::Faults{}, TEST_STATION) {}

  machine::Machine& machine() { return machine_; }

 private:
  testing_support::PortRange ports_;
  const emuboard::FrameKey key_ = emuboard::FrameKey::generate();
  machine::Machine machine_;
  emuboard::StationLink good_;
  emuboard::StationLink link_;
  emuboard::EmulatedBoard board_;
};

void BM_TestStationEchoSweep(benchmark::State& state) {
  const bool idle_detection = state.range(0) != 0;
  TestStationOnNetwork station;
  station.machine().set_idle_detection(idle_detection);
  station.machine().start_timer(machine::DEFAULT_TICK_HZ);
  for (auto _ : state) test_echo_sweep();
  state.counters["idle_waits_per_sweep"] = benchmark::Counter(
      static_cast<double>(station.machine().idle_waits()), benchmark::Counter::kAvgIterations);
  state.SetLabel(idle_detection ? "idle detection on" : "idle detection off");
}
BENCHMARK(BM_TestStationEchoSweep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
