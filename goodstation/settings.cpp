// The driver's settings in the Good Station.
#include "lanboard/lanboard.h"

const std::uint8_t TICK_INTERRUPT = 0x54;
std::uint16_t receive_timeout = 200;
std::int16_t send_attempts = 2;
std::uint16_t retry_delay = 1;
