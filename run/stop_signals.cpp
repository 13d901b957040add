/*
 * Blocks the stop signals in the calling thread, whose mask later threads inherit, and leaves them
 * to one detached thread that waits in sigwait. The first signal taken goes to the callback and
 * then to end_by_signal. That has to raise it anew, because sigwait has already consumed it.
 */
#include "run/stop_signals.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace run {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : STOP_SIGNALS) sigaddset(&set, signal_number);
  return set;
}

}  // namespace

void take_stop_signals(std::function<void(int signal_number)> on_stop) {
  const sigset_t stops = stop_set();
  if (const int error = pthread_sigmask(SIG_BLOCK, &stops, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "blocking the stop signals");
  }
  try {
    // The closure owns its copies of the callback and the set, since the detached thread goes on
    // after this call has returned.
    std::thread([on_stop = std::move(on_stop), stops] {
      int signal_number = 0;
      while (sigwait(&stops, &signal_number) != 0) {
      }
      on_stop(signal_number);
      end_by_signal(signal_number);
    }).detach();
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "the thread of the stop signals");
  }
}

void end_by_signal(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // The default action is set before the raise, so that neither a handler nor an inherited ignore
  // can swallow the signal.
  sigaction(signal_number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  // Pending for this thread, and no longer blocked in it: taken as the call returns.
  std::raise(signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::abort();  // not reached: the default action of every stop signal ends the process
}

std::string_view signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace run
