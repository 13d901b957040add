// What the host lets this process run on.
#pragma once

namespace host {

// Whether the calling thread may run on more than one CPU. A thread that spins for what another
// thread is about to do helps only where that other thread can run beside it.
bool several_cpus();

}  // namespace host
