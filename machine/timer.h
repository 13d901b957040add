// The machine's periodic timer: a POSIX interval timer whose signal goes to the thread that
// started it, the program's main thread, so that each tick preempts the main line wherever it
// is, as the PC's timer interrupt does. A thread held off its CPU gets one signal for all the
// periods that passed meanwhile: the signal carries how many, so that none is lost.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>

namespace machine {

class PeriodicTimer {
 public:
  // `periods`: the periods that ended since the last call, at least 1.
  using Tick = void (*)(std::uint32_t periods);
  // Calls `on_tick` from the signal handler, on the calling thread, `hz` times a second (or
  // less often, with the periods that ended in between).
  // Throws std::system_error when the signal handler or the timer cannot be set up.
  PeriodicTimer(double hz, Tick on_tick);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

 private:
  // Puts back the signal's previous action; no tick reaches `on_tick` after it.
  void restore_signal();

  timer_t timer_{};
  struct sigaction previous_ {};
};

}  // namespace machine
