// The settings that each program supplies to the driver, for a test program that links no
// program of its own. Their values are put in place per test with use_driver_settings.
#include "lanboard/lanboard.h"
#include "support/driver_state.h"

const std::uint8_t TICK_INTERRUPT = 0x56;
std::uint16_t receive_timeout = testing_support::GOOD_STATION_SETTINGS.receive_timeout;
std::int16_t send_attempts = testing_support::GOOD_STATION_SETTINGS.send_attempts;
std::uint16_t retry_delay = testing_support::GOOD_STATION_SETTINGS.retry_delay;
