// The cost of an emulated port access: one access by the program through the machine's bus
// into the board, the board's own share of it (the device called directly), and a whole
// memory-test stage of the Test Station (4096 writes and 4096 reads of the data port, plus
// setting the address twice). Aim: at most 4 ns a port read.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "emuboard/assembly/emulated_board.h"
#include "emuboard/device/faults.h"
#include "lanboard/lanboard.h"
#include "loopback_link.h"
#include "machine/console.h"
#include "machine/machine.h"
#include "machine/pc.h"
#include "teststation/teststation.h"

namespace {

constexpr std::uint8_t STATION = 1;
constexpr std::uint16_t UNCLAIMED_PORT = 0x300;
// test_memory's accesses: two address settings of two writes each, then a word per two
// accesses of the data port, written and read back.
constexpr std::int64_t MEMORY_STAGE_ACCESSES = 2 * 2 + 2 * 2 * MEMORY_WORDS;

// The Test Station's machine with the board plugged in as in the program binary, time from
// the test clock.
class BoardOnMachine {
 public:
  BoardOnMachine()
      : machine_(TICK_INTERRUPT, machine::Console::capture()),
        link_(STATION),
        board_(machine_, link_, emuboard::Faults{}, STATION) {
    machine_.use_test_clock();
  }

  machine::PortDevice& device() { return board_.ports(); }

 private:
  machine::Machine machine_;
  transporter_test::LoopbackLink link_;
  emuboard::EmulatedBoard board_;
};

void per_access(benchmark::State& state, std::int64_t accesses_per_iteration) {
  state.SetItemsProcessed(state.iterations() * accesses_per_iteration);
  state.counters["per_access"] = benchmark::Counter(
      static_cast<double>(accesses_per_iteration),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A read of one port: the address port, the status port (which asks the transporter whether it
// is ready) or the data port (which moves the address counter); and one that no device claims,
// the machine's own share of every access.
template <std::uint16_t PORT>
void BM_PortRead(benchmark::State& state) {
  const BoardOnMachine board;
  for (auto _ : state) benchmark::DoNotOptimize(pc::inp(PORT));
  per_access(state, 1);
}
BENCHMARK_TEMPLATE(BM_PortRead, LAN_ADDRESS_PORT);
BENCHMARK_TEMPLATE(BM_PortRead, LAN_STATUS_PORT);
BENCHMARK_TEMPLATE(BM_PortRead, LAN_DATA_PORT);
BENCHMARK_TEMPLATE(BM_PortRead, UNCLAIMED_PORT);

// The board alone: the same reads as the bus hands them to the device.
template <std::uint16_t PORT>
void BM_BoardRead(benchmark::State& state) {
  BoardOnMachine board;
  machine::PortDevice& device = board.device();
  benchmark::DoNotOptimize(&device);
  for (auto _ : state) benchmark::DoNotOptimize(device.read(PORT));
  per_access(state, 1);
}
BENCHMARK_TEMPLATE(BM_BoardRead, LAN_ADDRESS_PORT);
BENCHMARK_TEMPLATE(BM_BoardRead, LAN_STATUS_PORT);
BENCHMARK_TEMPLATE(BM_BoardRead, LAN_DATA_PORT);
BENCHMARK_TEMPLATE(BM_BoardRead, LAN_COMMAND_PORT);

void BM_DataPortWrite(benchmark::State& state) {
  const BoardOnMachine board;
  std::uint8_t value = 0;
  for (auto _ : state) pc::outp(LAN_DATA_PORT, value++);
  per_access(state, 1);
}
BENCHMARK(BM_DataPortWrite);

void BM_MemoryTestStage(benchmark::State& state) {
  const BoardOnMachine board;
  for (auto _ : state) test_memory(MEMORY_STAGE_1_START, MEMORY_WORDS);  // prints PASSED
  per_access(state, MEMORY_STAGE_ACCESSES);
}
BENCHMARK(BM_MemoryTestStage);

}  // namespace
