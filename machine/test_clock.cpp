#include "machine/test_clock.h"

#include <algorithm>
#include <utility>

namespace machine {

void TestClock::after_steps(std::uint64_t n, Action action) {
  scheduled_.push_back(Scheduled{steps_ + n, 0, std::move(action)});
  if (!stepping_) update_next_due();
}

void TestClock::every_steps(std::uint64_t period, Action action) {
  scheduled_.push_back(Scheduled{steps_ + period, period, std::move(action)});
  if (!stepping_) update_next_due();
}

void TestClock::clear() {
  scheduled_.clear();
  if (!stepping_) update_next_due();
}

void TestClock::update_next_due() {
  next_due_ = NEVER;
  for (const Scheduled& scheduled : scheduled_) next_due_ = std::min(next_due_, scheduled.due);
}

bool TestClock::step_due() {
  if (stepping_) {
    // An action that itself reaches a port or a shared word is not a step of the main line.
    --steps_;
    return false;
  }
  stepping_ = true;
  next_due_ = 0;  // every access of the actions comes here
  try {
    run_due_actions();
  } catch (...) {
    // The clock goes on counting after an action that throws (one that ends the program).
    stepping_ = false;
    update_next_due();
    throw;
  }
  stepping_ = false;
  update_next_due();
  return true;
}

void TestClock::run_due_actions() {
  for (std::size_t i = 0; i < scheduled_.size();) {
    if (scheduled_[i].due > steps_) {
      ++i;
      continue;
    }
    Action action = scheduled_[i].action;
    if (scheduled_[i].period != 0) {
      scheduled_[i].due = steps_ + scheduled_[i].period;
      ++i;
    } else {
      scheduled_.erase(scheduled_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    action();
  }
}

}  // namespace machine
