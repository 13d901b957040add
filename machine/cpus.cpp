/*
 * Tests whether the calling thread's affinity mask allows several CPUs.
 */
#include "machine/cpus.h"

#include <sched.h>

namespace machine {

bool several_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // A failed query gives false, as one CPU does.
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
}

}  // namespace machine
