/*
 * Writes straight to the driver's globals. The two functions are independent: a reset leaves the
 * three settings as last set.
 */
#include "support/driver_state.h"

#include "lanboard/lanboard.h"

namespace testing_support {

void reset_driver_state() {
  command_block = CommandBlock{};
  last_result = 0;
  tick_counter.preset(0);
  station_number = 0;
  received_length = 0;
}

void use_driver_settings(const DriverSettings& settings) {
  receive_timeout = settings.receive_timeout;
  send_attempts = settings.send_attempts;
  retry_delay = settings.retry_delay;
}

}  // namespace testing_support
