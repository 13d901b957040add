// How a device tells the machine that something the main line can read has changed (the value
// a port answers, a byte of memory behind a port, an interrupt line). Safe from any thread. The
// machine uses it to wake a main line that sleeps in an idle poll.
#pragma once

namespace machine {

void device_changed() noexcept;

}  // namespace machine
