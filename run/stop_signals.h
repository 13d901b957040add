// The signals that stop a run from outside: SIGINT (Ctrl-C), SIGTERM (kill, a service's stop)
// and SIGHUP (a closed terminal). None of them is taken in a signal handler, where only a few
// system calls may be made: start-up blocks them before any other thread starts, so that every
// thread of the process has them blocked, and a thread of their own waits for them. When one
// comes, that thread runs what start-up gave it, which may do what any thread may (write the
// run's record), and then ends the process by that very signal, so that a shell sees the
// status it always has: 128 + the signal's number (130, 143, 129).
#pragma once

#include <csignal>
#include <functional>
#include <string_view>

namespace run {

inline constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Blocks the stop signals in the calling thread, which must be the only one, and starts the
// thread that takes them. `on_stop` is called there with the first that comes; the process
// then ends by it. That thread runs until the process ends: what `on_stop` uses must never be
// destroyed. Throws std::system_error when the signals cannot be blocked or the thread started.
void take_stop_signals(std::function<void(int signal_number)> on_stop);

// Ends the process by `signal_number`, as its default action does; the calling thread takes it.
[[noreturn]] void end_by_signal(int signal_number);

// "SIGINT", "SIGTERM", "SIGHUP"; "a signal" for any other.
std::string_view signal_name(int signal_number);

}  // namespace run
