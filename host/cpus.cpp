#include "host/cpus.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace host {

// The system call itself, not its C library wrapper: the wrapper sits among code that nothing
// else of the programs uses, and reading it would keep 64 KiB more of the library resident.
bool several_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return ::syscall(SYS_sched_getaffinity, 0, sizeof cpus, &cpus) > 0 && CPU_COUNT(&cpus) > 1;
}

}  // namespace host
