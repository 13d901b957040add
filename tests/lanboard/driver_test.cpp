/*
 * Turns the board's recorded port accesses into text, counts and waits, so that a test can compare
 * a whole driver run with literals. The constructor resets the driver's state, applies the
 * settings and arms a step limit that ends a hung wait with an exception. A test then scripts the
 * board, chooses a tick rate, runs driver code and reads the access list through these helpers.
 * The waits are meaningful only if a tick came before every step of the run.
 */
#include "driver_test.h"

#include <cstdio>
#include <stdexcept>

#include "support/driver_state.h"

namespace lanboard_test {

namespace {

// A driver that waits without end would hang the test run; no test here needs this many steps.
constexpr std::uint64_t RUNAWAY_STEPS = 5'000'000;

}  // namespace

std::string trace(const std::vector<PortAccess>& accesses, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < accesses.size() && i < to; ++i) {
    char entry[16];
    std::snprintf(entry, sizeof entry, "%s %03X %02X", accesses[i].write ? "out" : "in",
                  accesses[i].port, accesses[i].value);
    if (!text.empty()) text += ", ";
    text += entry;
  }
  return text;
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    if (!text.empty()) text += ' ';
    text += digits;
  }
  return text;
}

DriverTest::DriverTest() {
  // The driver's state as the program starts, and the Good Station's settings, small enough
  // to count.
  testing_support::reset_driver_state();
  testing_support::use_driver_settings(testing_support::GOOD_STATION_SETTINGS);
  test_.clock().after_steps(RUNAWAY_STEPS, [] {
    throw std::runtime_error("the driver is still waiting after the runaway limit of steps");
  });
}

void DriverTest::tick_every(std::uint64_t period) {
  test_.clock().every_steps(period, [this] { machine().tick(); });
}

std::uint64_t DriverTest::counter_reads() {
  return test_.clock().steps() - board_.accesses().size();
}

std::vector<std::uint32_t> DriverTest::waits_between_accesses() {
  const std::vector<PortAccess>& accesses = board_.accesses();
  std::vector<std::uint32_t> waits;
  for (std::size_t i = 1; i < accesses.size(); ++i) {
    // An access brings one tick itself, so a gap of 1 is no wait and a gap of 50 is reported as
    // 49.
    const std::uint32_t gap = accesses[i].ticks - accesses[i - 1].ticks;
    if (gap > 1) waits.push_back(gap - 1);
  }
  // No later access exists to subtract a tick for, so these ticks count whole. This gives the
  // pause after a last refused attempt its entry.
  if (!accesses.empty() && ticks() != accesses.back().ticks) {
    waits.push_back(ticks() - accesses.back().ticks);
  }
  return waits;
}

std::size_t DriverTest::count(bool write, std::uint16_t port) const {
  std::size_t n = 0;
  for (const PortAccess& access : board_.accesses()) {
    if (access.write == write && access.port == port) ++n;
  }
  return n;
}

}  // namespace lanboard_test
