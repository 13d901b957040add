#include "machine/timer.h"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

namespace machine {
namespace {

constexpr int TIMER_SIGNAL = SIGALRM;
std::atomic<PeriodicTimer::Tick> tick_target{nullptr};

void on_timer_signal(int) {
  if (PeriodicTimer::Tick tick = tick_target.load()) tick();
}

}  // namespace

PeriodicTimer::PeriodicTimer(double hz, Tick on_tick) {
  tick_target.store(on_tick);
  struct sigaction action {};
  action.sa_handler = on_timer_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(TIMER_SIGNAL, &action, &previous_);

  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = TIMER_SIGNAL;
  event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
    throw std::runtime_error("the periodic timer cannot be created");
  }
  const double period = 1.0 / hz;
  itimerspec interval{};
  interval.it_interval.tv_sec = static_cast<time_t>(period);
  interval.it_interval.tv_nsec = static_cast<long>(std::fmod(period, 1.0) * 1e9);
  if (interval.it_interval.tv_sec == 0 && interval.it_interval.tv_nsec == 0) {
    interval.it_interval.tv_nsec = 1;
  }
  interval.it_value = interval.it_interval;
  timer_settime(timer_, 0, &interval, nullptr);
}

PeriodicTimer::~PeriodicTimer() {
  timer_delete(timer_);
  tick_target.store(nullptr);
  sigaction(TIMER_SIGNAL, &previous_, nullptr);
}

}  // namespace machine
