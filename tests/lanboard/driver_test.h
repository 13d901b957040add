// The fixture of the driver's unit tests: a test machine with the scripted board plugged in,
// the driver's state as at program start, and helpers that render what the board saw.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lanboard/lanboard.h"
#include "scripted_board.h"
#include "support/test_machine.h"

namespace lanboard_test {

// run_command's deadline in ticks: 3 seconds at the machine's 18.2 ticks a second, rounded up,
// and the tick on which the wait starts, which may come at once.
inline constexpr std::uint32_t DEADLINE_TICKS = 56;
static_assert(RUN_COMMAND_DEADLINE_SECONDS == 3, "DEADLINE_TICKS counts a 3-second deadline");

// A value that no case here has the driver store, to see that something was left alone.
inline constexpr std::uint8_t UNTOUCHED = 0x5A;

// "in 122 FF" or "out 124 80", joined by ", ".
std::string trace(const std::vector<PortAccess>& accesses, std::size_t from = 0,
                  std::size_t to = SIZE_MAX);
// Bytes in upper-case hex, two digits each, joined by blanks.
std::string hex(const std::uint8_t* bytes, std::size_t count);
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return hex(bytes.data(), N);
}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest();

  machine::Machine& machine() { return test_.machine(); }
  // One timer tick before every `period`-th step from now on.
  void tick_every(std::uint64_t period);
  std::uint32_t ticks() { return machine().platform_ticks(); }
  // tick_counter now (a read of it, so a step).
  static std::uint16_t counter_now() { return tick_counter; }
  // Accesses of tick_counter so far (its loads, and the stores that start waits): every step
  // that was not a port access.
  std::uint64_t counter_reads();
  // With a tick before every step, the ticks the main line spent between one port access and
  // the next without touching a port (each access brings one tick of its own), and after the
  // last access up to now. Pauses show as the non-zero entries.
  std::vector<std::uint32_t> waits_between_accesses();
  // Port accesses of the given direction and port.
  std::size_t count(bool write, std::uint16_t port) const;

  // The timer ticks on the interrupt that the program's driver takes over.
  testing_support::TestMachine test_{TICK_INTERRUPT};
  ScriptedBoard board_{test_.machine()};
};

}  // namespace lanboard_test
