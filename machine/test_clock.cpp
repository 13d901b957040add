#include "machine/test_clock.h"

#include <utility>

namespace machine {

void TestClock::after_steps(std::uint64_t n, Action action) {
  scheduled_.push_back(Scheduled{steps_ + n, 0, std::move(action)});
}

void TestClock::every_steps(std::uint64_t period, Action action) {
  scheduled_.push_back(Scheduled{steps_ + period, period, std::move(action)});
}

void TestClock::clear() { scheduled_.clear(); }

void TestClock::step() {
  // An action that itself reaches a port or a shared word is not a step of the main line.
  if (stepping_) return;
  ++steps_;
  stepping_ = true;
  struct Unmark {
    bool& flag;
    ~Unmark() { flag = false; }
  } unmark{stepping_};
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
