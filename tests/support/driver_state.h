// The board driver's state for tests that run driver code many times in one process: put back
// as at program start, and the three settings each program supplies, set per test.
#pragma once

#include <cstdint>

namespace testing_support {

struct DriverSettings {
  std::uint16_t receive_timeout;
  std::int16_t send_attempts;
  std::uint16_t retry_delay;
};

// The programs' own values.
inline constexpr DriverSettings TEST_STATION_SETTINGS{3000, 1000, 3};
inline constexpr DriverSettings GOOD_STATION_SETTINGS{200, 2, 1};

// command_block, last_result, tick_counter, station_number and received_length as at program
// start.
void reset_driver_state();
void use_driver_settings(const DriverSettings& settings);

}  // namespace testing_support
