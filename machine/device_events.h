// How a device tells the machine that something the main line can read has changed, and how
// the machine sleeps until that happens.
//
// A device calls device_changed() after each change that a read of the main line could see
// and that the main line's own accesses did not bring about: the value a port answers, a byte
// of memory behind a port, a ready bit, an interrupt line; also after a write of the main line
// that sets work going inside the device (a command handed over). It is safe from any thread
// and from a signal handler, and cheap when nobody sleeps. A change made without it is seen
// by a sleeping main line only at the next timer tick.
#pragma once

#include <cstdint>

namespace machine {

void device_changed() noexcept;

// The machine's side. The number of changes so far (it wraps); reading it orders every later
// read of the main line after the changes it counts.
std::uint32_t change_count() noexcept;
// Sleeps until the count differs from `seen`: returns at once when it does already, so no
// change made after `seen` was read is missed.
void wait_for_change(std::uint32_t seen) noexcept;

}  // namespace machine
