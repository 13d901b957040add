/*
 * Turns expiries of a POSIX timer into calls of one function, made inside a signal handler. The
 * constructor installs the handler, publishes the function in tick_target, then creates and arms
 * the timer, so the first signal finds both in place; the destructor deletes the timer before it
 * restores the signal. The target and the signal's action belong to the whole process, so one
 * timer at a time can be served.
 */
#include "machine/timer.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>

namespace machine {
namespace {

constexpr int TIMER_SIGNAL = SIGALRM;
std::atomic<PeriodicTimer::Tick> tick_target{nullptr};

void on_timer_signal(int, siginfo_t* info, void*) {
  // The expirations that found the signal still pending were counted, not signalled.
  const int overruns = info != nullptr && info->si_code == SI_TIMER ? info->si_overrun : 0;
  // Null after restore_signal: the signal is then ignored. Two overruns give tick(3), this expiry
  // and the two merged into it.
  if (PeriodicTimer::Tick tick = tick_target.load()) {
    tick(1 + static_cast<std::uint32_t>(overruns > 0 ? overruns : 0));
  }
}

}  // namespace

PeriodicTimer::PeriodicTimer(double hz, Tick on_tick) {
  struct sigaction action {};
  action.sa_sigaction = on_timer_signal;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(TIMER_SIGNAL, &action, &previous_) != 0) {
    throw std::system_error(errno, std::generic_category(), "the timer's signal handler");
  }
  tick_target.store(on_tick);

  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = TIMER_SIGNAL;
  event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
    // Saved first, since restore_signal's own system call may change errno.
    const int error = errno;
    restore_signal();
    throw std::system_error(error, std::generic_category(), "the periodic timer");
  }
  const double period = 1.0 / hz;
  itimerspec interval{};
  interval.it_interval.tv_sec = static_cast<time_t>(period);
  interval.it_interval.tv_nsec = static_cast<long>(std::fmod(period, 1.0) * 1e9);
  // POSIX reads a zero it_value as disarm, so a period below 1 ns becomes 1 ns.
  if (interval.it_interval.tv_sec == 0 && interval.it_interval.tv_nsec == 0) {
    interval.it_interval.tv_nsec = 1;
  }
  interval.it_value = interval.it_interval;
  if (timer_settime(timer_, 0, &interval, nullptr) != 0) {
    const int error = errno;
    timer_delete(timer_);
    restore_signal();
    throw std::system_error(error, std::generic_category(), "the periodic timer's period");
  }
}

PeriodicTimer::~PeriodicTimer() {
  timer_delete(timer_);
  restore_signal();
}

void PeriodicTimer::restore_signal() {
  tick_target.store(nullptr);
  sigaction(TIMER_SIGNAL, &previous_, nullptr);
}

}  // namespace machine
