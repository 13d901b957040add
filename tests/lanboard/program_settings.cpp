// The settings that each program supplies to the driver. The tests change the three variable
// ones to the values of the case at hand; the fixture puts them back before each test.
#include "lanboard/lanboard.h"

const std::uint8_t TICK_INTERRUPT = 0x56;
std::uint16_t receive_timeout = 200;
std::int16_t send_attempts = 2;
std::uint16_t retry_delay = 1;
