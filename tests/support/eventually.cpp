/*
 * Checks the condition first, then sleeps briefly between further checks.
 */
#include "support/eventually.h"

#include <thread>

namespace testing_support {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  constexpr std::chrono::microseconds POLL_STEP{100};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // One last check, as the condition may have become true since the loop tested it.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(POLL_STEP);
  }
  return true;
}

}  // namespace testing_support
