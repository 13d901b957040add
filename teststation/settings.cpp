// The driver's settings in the Test Station.
#include "lanboard/lanboard.h"

const std::uint8_t TICK_INTERRUPT = 0x56;
std::uint16_t receive_timeout = 3000;
std::int16_t send_attempts = 1000;
std::uint16_t retry_delay = 3;
