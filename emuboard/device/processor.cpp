#include "emuboard/device/processor.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "emuboard/device/signals_blocked.h"
#include "host/cpus.h"

namespace emuboard {
namespace {

int new_doorbell() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whether one of `fds` is ready now, without waiting.
bool ready_now(std::vector<pollfd>& fds) {
  int ready = 0;
  while ((ready = ::poll(fds.data(), fds.size(), 0)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

}  // namespace

Processor::Processor(DeviceClock& clock)
    : clock_(clock),
      doorbell_(new_doorbell()),
      alone_(!host::several_cpus()),
      looks_(&clock == &real_clock() && !alone_) {
  const SignalsBlocked blocked;
  std::promise<void> started;
  thread_ = std::thread([this, &started] {
    id_.store(std::this_thread::get_id());
    started.set_value();
    loop();
  });
  pthread_setname_np(thread_.native_handle(), "board");
  // Alone on one CPU: a woken SCHED_BATCH thread lets the running one go on until it waits.
  if (alone_) {
    const sched_param none{};
    ::pthread_setschedparam(thread_.native_handle(), SCHED_BATCH, &none);
  }
  started.get_future().wait();
}

Processor::~Processor() {
  stopping_.store(true);
  ring();
  thread_.join();
  ::close(doorbell_);
}

void Processor::attach(Part& part) { parts_.push_back(&part); }

void Processor::detach(Part& part) { std::erase(parts_, &part); }

void Processor::ring() {
  rung_.store(true, std::memory_order_seq_cst);
  if (!asleep_.load(std::memory_order_seq_cst)) return;  // it sees rung_ before it sleeps
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(doorbell_, &one, sizeof one);
}

void Processor::post(std::function<void()> work) {
  {
    const std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(work));
  }
  ring();
}

// Also what is handed in meanwhile: work handed in while other work waits finds its ring taken
// by that wait, and would otherwise wait for the next ring.
void Processor::run_posted() {
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      const std::lock_guard lock(posted_mutex_);
      if (posted_.empty()) return;
      work.swap(posted_);
    }
    for (const std::function<void()>& piece : work) piece();
  }
}

void Processor::loop() {
  for (bool worked = false; !stopping_.load();) {
    run_posted();
    if (worked) look_for_work();
    worked = wait_and_serve(DeviceClock::NEVER);
  }
  // Nobody waits in vain for work handed in as it stopped.
  run_posted();
}

bool Processor::serve_until(const std::function<bool()>& done, DeviceClock::Time deadline) {
  while (!done()) {
    if (clock_.now() >= deadline) return false;
    wait_and_serve(deadline, true);
  }
  return true;
}

// An answer from this host comes within a few hundred microseconds: looked for a while before
// the thread sleeps, as for the next command; one the host has queued already (the error of a
// closed port) at once. True when something is ready, `fds` telling what, or a ring came.
bool Processor::look_for_answer(std::vector<pollfd>& fds, DeviceClock::Time deadline) {
  if (!looks_) return false;
  const auto until = std::chrono::steady_clock::now() + LOOK_BEFORE_SLEEP;
  for (;;) {
    if (ready_now(fds)) return true;
    if (std::chrono::steady_clock::now() >= until || clock_.now() >= deadline) return false;
    for (int spin = 0; spin < 64; ++spin) {
      if (rung_.load(std::memory_order_relaxed)) return true;
      relax();
    }
  }
}

void Processor::look_for_work() {
  if (!looks_) return;
  const auto until = std::chrono::steady_clock::now() + LOOK_BEFORE_SLEEP;
  for (int spins = 0; !rung_.load(std::memory_order_relaxed); ++spins) {
    relax();
    if (spins % 64 == 63 && std::chrono::steady_clock::now() >= until) return;
  }
}

bool Processor::wait_and_serve(DeviceClock::Time limit, bool answer_due) {
  // The parts may change between two waits, and a nested wait uses the set too: built afresh.
  const std::vector<Part*> parts = parts_;
  std::vector<pollfd> fds;
  fds.reserve(parts.size() + 1);
  fds.push_back(pollfd{doorbell_, POLLIN, 0});
  DeviceClock::Time deadline = limit;
  for (const Part* part : parts) {
    fds.push_back(pollfd{part->descriptor(), POLLIN, 0});  // a negative one is ignored
    deadline = std::min(deadline, part->deadline());
  }
  // A ring that came before the thread said it sleeps wrote no doorbell: the descriptors are
  // only looked at then, which is no wait on the clock.
  asleep_.store(true, std::memory_order_seq_cst);
  if (rung_.load(std::memory_order_seq_cst)) {
    ready_now(fds);
  } else if (!(answer_due && look_for_answer(fds, deadline))) {
    clock_.poll(fds, deadline);
  }
  asleep_.store(false, std::memory_order_seq_cst);
  if (fds[0].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(doorbell_, &count, sizeof count);
  }
  const bool rang = rung_.exchange(false, std::memory_order_seq_cst);
  const DeviceClock::Time now = clock_.now();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Part* part = parts[i];
    if (std::find(parts_.begin(), parts_.end(), part) == parts_.end()) continue;  // detached
    const short events = fds[i + 1].revents;
    if (events != 0 || rang || part->deadline() <= now) part->serve(events);
  }
  return rang;
}

}  // namespace emuboard
