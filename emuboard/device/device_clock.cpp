#include "emuboard/device/device_clock.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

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

  int poll(std::span<pollfd> fds, Time deadline) override {
    for (;;) {
      timespec left{};
      timespec* timeout = nullptr;
      if (deadline != NEVER) {
        const auto wait = std::max(deadline - now(), Time::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        left.tv_sec = static_cast<std::time_t>(seconds.count());
        left.tv_nsec = static_cast<long>((wait - seconds).count());
        timeout = &left;
      }
      const int ready = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
      if (ready >= 0) return ready;
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
  }
};

// An eventfd of the calling thread's own, for the stepped clock to end its waits in poll.
int thread_wake() {
  struct Wake {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Wake() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local const Wake wake;
  if (wake.fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return wake.fd;
}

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

int SteppedClock::poll(std::span<pollfd> fds, Time deadline) {
  if (deadline == NEVER) {
    for (;;) {
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready >= 0) return ready;
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
  }
  const int wake = thread_wake();
  Sleeper me{nullptr, nullptr, deadline, wake};
  {
    // Registered before the look at the time, so that no move of time can fall between that
    // look and the wait: a move after it writes to `wake`.
    const std::lock_guard registry(mutex_);
    if (now() >= deadline) return 0;
    sleepers_.push_back(&me);
  }
  std::vector<pollfd> all(fds.begin(), fds.end());
  all.push_back(pollfd{wake, POLLIN, 0});
  int ready = -1;
  int error = 0;
  while (ready < 0) {
    ready = ::poll(all.data(), all.size(), -1);
    error = ready < 0 ? errno : 0;
    if (ready < 0 && error != EINTR) break;
  }
  {
    const std::lock_guard registry(mutex_);
    std::erase(sleepers_, &me);
  }
  std::uint64_t woken = 0;
  while (::read(wake, &woken, sizeof woken) > 0) {
  }
  std::copy_n(all.begin(), fds.size(), fds.begin());
  if (ready < 0) throw std::system_error(error, std::generic_category(), "poll");
  return static_cast<int>(
      std::count_if(fds.begin(), fds.end(), [](const pollfd& fd) { return fd.revents != 0; }));
}

void SteppedClock::move_to(Time time) {
  const std::lock_guard registry(mutex_);
  now_.store(time.count());
  // Each sleeper either looks at the time after this (its lock comes after ours) or is in its
  // wait already and is woken to look again, whatever its deadline.
  for (Sleeper* sleeper : sleepers_) {
    if (sleeper->wake >= 0) {
      if (sleeper->deadline <= time) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(sleeper->wake, &one, sizeof one);
      }
      continue;
    }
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
