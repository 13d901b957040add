/*
 * Prints the failed check to stderr, then aborts without running destructors.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/input.h"

namespace fuzz {

void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz
