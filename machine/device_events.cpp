#include "machine/device_events.h"

#include <semaphore.h>
#include <atomic>
#include <cerrno>

namespace machine {
namespace {

// A sleeper waits until the change count moves from the value it saw; the semaphore only
// wakes it to look again. A POSIX semaphore because its post is safe in a signal handler (a
// timer tick announces itself from one), and its wait returns whenever a signal is handled.
class Wake {
 public:
  Wake() { ::sem_init(&semaphore_, 0, 0); }
  // Never destroyed: a device thread may announce a change until the very end.
  void post() { ::sem_post(&semaphore_); }
  void wait() { ::sem_wait(&semaphore_); }
  // Forgets posts that no sleep needed.
  void drain() {
    while (::sem_trywait(&semaphore_) == 0) {
    }
  }

 private:
  sem_t semaphore_{};
};

std::atomic<std::uint32_t> changes{0};
std::atomic<std::uint32_t> sleepers{0};
Wake wake;  // set up before main, so before any device or timer runs
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

}  // namespace

void device_changed() noexcept {
  const int saved_errno = errno;  // a signal handler may call it
  changes.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers.load(std::memory_order_seq_cst) != 0) wake.post();
  errno = saved_errno;
}

std::uint32_t change_count() noexcept { return changes.load(std::memory_order_acquire); }

void wait_for_change(std::uint32_t seen) noexcept {
  // Either device_changed() sees the sleeper and posts, or the sleeper sees its change (both
  // seq_cst): no change made after `seen` was read is slept through.
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (changes.load(std::memory_order_seq_cst) == seen) wake.wait();
  sleepers.fetch_sub(1, std::memory_order_seq_cst);
  wake.drain();
}

}  // namespace machine
