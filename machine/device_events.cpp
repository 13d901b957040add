#include "machine/device_events.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace machine {
namespace {

// The count is the futex word: a sleeper waits on the value it saw, so a change between its
// last look and its sleep makes the kernel return at once.
std::atomic<std::uint32_t> changes{0};
std::atomic<std::uint32_t> sleepers{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof changes == sizeof(std::uint32_t));

std::uint32_t* futex_word() { return reinterpret_cast<std::uint32_t*>(&changes); }

}  // namespace

void device_changed() noexcept {
  const int saved_errno = errno;  // a signal handler may call it
  changes.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers.load(std::memory_order_seq_cst) != 0) {
    ::syscall(SYS_futex, futex_word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
  errno = saved_errno;
}

std::uint32_t change_count() noexcept { return changes.load(std::memory_order_acquire); }

void wait_for_change(std::uint32_t seen) noexcept {
  // Either device_changed() sees the sleeper, or the sleeper sees its change (both seq_cst).
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (changes.load(std::memory_order_seq_cst) == seen) {
    // Returns on a wake, on a value that moved meanwhile, or when a signal (a timer tick) was
    // handled; the loop looks again in every case.
    ::syscall(SYS_futex, futex_word(), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
  sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace machine
