#include "emuboard/device/device_clock.h"

#include <algorithm>

namespace emuboard {
namespace {

class RealClock final : public DeviceClock {
 public:
  Time now() const override {
    return std::chrono::duration_cast<Time>(std::chrono::steady_clock::now().time_since_epoch());
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                  Time deadline, const std::function<bool()>& done) override {
    if (deadline == NEVER) {
      changed.wait(lock, done);
      return true;
    }
    const std::chrono::steady_clock::time_point until(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
    return changed.wait_until(lock, until, done);
  }
};

}  // namespace

DeviceClock& real_clock() {
  static RealClock clock;
  return clock;
}

DeviceClock::Time SteppedClock::now() const { return Time(now_.load()); }

bool SteppedClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                              Time deadline, const std::function<bool()>& done) {
  Sleeper me{lock.mutex(), &changed, deadline};
  // Registered before the first look at done(), so that no move of time can fall between
  // that look and the wait.
  lock.unlock();
  {
    const std::lock_guard registry(mutex_);
    sleepers_.push_back(&me);
  }
  lock.lock();
  while (!done() && now() < deadline) changed.wait(lock);
  lock.unlock();
  {
    const std::lock_guard registry(mutex_);
    std::erase(sleepers_, &me);
  }
  lock.lock();
  return done();
}

void SteppedClock::move_to(Time time) {
  const std::lock_guard registry(mutex_);
  now_.store(time.count());
  // Each sleeper either looks at the time after this (its lock comes after ours) or is in its
  // wait already and is woken to look again, whatever its deadline.
  for (Sleeper* sleeper : sleepers_) {
    { const std::lock_guard sleeping(*sleeper->mutex); }
    sleeper->changed->notify_all();
  }
}

void SteppedClock::advance(Duration step) { move_to(now() + step); }

bool SteppedClock::advance_to_next_deadline() {
  return advance_to_next_deadline_if([] { return true; });
}

bool SteppedClock::advance_to_next_deadline_if(const std::function<bool()>& still) {
  Time next = NEVER;
  {
    const std::lock_guard registry(mutex_);
    if (!still()) return false;
    const Time time = now();
    for (const Sleeper* sleeper : sleepers_) {
      if (sleeper->deadline > time) next = std::min(next, sleeper->deadline);
    }
  }
  if (next == NEVER) return false;
  move_to(next);
  return true;
}

std::size_t SteppedClock::sleepers() const {
  const std::lock_guard registry(mutex_);
  return sleepers_.size();
}

}  // namespace emuboard
