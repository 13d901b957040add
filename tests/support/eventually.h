// Waiting in tests for something another thread does: the condition is polled until it holds
// or a generous time has passed, never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>

namespace testing_support {

inline constexpr std::chrono::seconds EVENTUALLY_LIMIT{20};

// Whether the condition held within the limit.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = EVENTUALLY_LIMIT);

}  // namespace testing_support
