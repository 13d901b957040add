// Device time: the one clock behind every wait and timer of the emulated board (the
// transporter's hand-over limit, the network link's retransmissions, grace and linger).
// The board runs on the host's steady clock; a test gives it a stepped clock and moves time on
// itself, so no test of the board waits for real time to pass.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace emuboard {

class DeviceClock {
 public:
  using Duration = std::chrono::nanoseconds;
  // Time since the clock's own start.
  using Time = std::chrono::nanoseconds;
  static constexpr Time NEVER = Time::max();

  virtual ~DeviceClock() = default;

  virtual Time now() const = 0;

  // With `lock` held, waits on `changed` until `done()` holds or the clock reaches `deadline`
  // (NEVER: no deadline); returns done(). Whoever makes done() true notifies `changed`. The
  // lock may be released and taken again before the first look at done().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                          Time deadline, const std::function<bool()>& done) = 0;

  // Waits until one of `fds` is ready (poll's events in their revents) or the clock reaches
  // `deadline` (NEVER: no deadline); returns how many are ready, 0 at the deadline.
  virtual int poll(std::span<pollfd> fds, Time deadline) = 0;
};

// The host's steady clock: the board's time unless a test gives it another.
DeviceClock& real_clock();

// A clock that stands still until the test moves it. Waits on it end at their deadline only
// when the clock is moved past it.
class SteppedClock final : public DeviceClock {
 public:
  Time now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                  Time deadline, const std::function<bool()>& done) override;
  // A wait without a deadline is the host's alone: the clock neither ends nor counts it.
  int poll(std::span<pollfd> fds, Time deadline) override;

  // Moves time on by `step` and wakes every wait whose deadline it reaches.
  void advance(Duration step);
  // Moves time on to the earliest deadline of a wait in progress, if any; false when nothing
  // waits with a deadline.
  bool advance_to_next_deadline();
  // The same, only when `still` holds, looked at while no wait can begin or end: a test's
  // condition on what the sleepers did before they began their waits cannot go stale between
  // the look and the move.
  bool advance_to_next_deadline_if(const std::function<bool()>& still);
  // Waits in progress, with a deadline or without.
  std::size_t sleepers() const;

 private:
  // A sleeper on a condition variable, or one in poll that a write to `wake` ends.
  struct Sleeper {
    std::mutex* mutex;
    std::condition_variable* changed;
    Time deadline;
    int wake = -1;
  };
  void move_to(Time time);

  // Taken by a sleeper only while it holds no lock of its own, and by move_to before the lock
  // of each sleeper: the order that rules out a deadlock.
  mutable std::mutex mutex_;
  std::atomic<Time::rep> now_{0};
  std::vector<Sleeper*> sleepers_;
};

}  // namespace emuboard
