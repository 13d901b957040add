// The test clock: in place of a real timer, tests deliver ticks and interrupts at exact points
// of the main line. A step is one access of the main line to an I/O port or to a shared word;
// actions due at a step run just before that access.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace machine {

class TestClock {
 public:
  using Action = std::function<void()>;

  // Runs the action before the n-th step from now (n = 1: the very next access).
  void after_steps(std::uint64_t n, Action action);
  // Runs the action before every `period`-th step from now on.
  void every_steps(std::uint64_t period, Action action);
  // Forgets every scheduled action.
  void clear();

  std::uint64_t steps() const { return steps_; }

  // Called by the machine on every access. False for an access that an action makes itself:
  // that is not a step of the main line.
  bool step() {
    if (++steps_ < next_due_) [[likely]]
      return true;
    return step_due();
  }
  // Whether an action runs now.
  bool stepping() const { return stepping_; }

 private:
  struct Scheduled {
    std::uint64_t due;
    std::uint64_t period;  // 0: once
    Action action;
  };
  static constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();

  bool step_due();
  void run_due_actions();
  void update_next_due();

  std::uint64_t steps_ = 0;
  std::uint64_t next_due_ = NEVER;  // the earliest step with an action due; 0 while one runs
  std::vector<Scheduled> scheduled_;
  bool stepping_ = false;
};

}  // namespace machine
