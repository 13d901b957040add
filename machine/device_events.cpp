#include "machine/device_events.h"

namespace machine {

void device_changed() noexcept {}

}  // namespace machine
