// Blocks every signal in the calling thread while it lives, so that a thread started meanwhile
// begins with them all blocked: the program's timer signal must reach only its main thread.
#pragma once

#include <pthread.h>
#include <csignal>
#include <system_error>

namespace emuboard {

class SignalsBlocked {
 public:
  // Throws std::system_error when the signal mask cannot be set.
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    if (const int error = pthread_sigmask(SIG_BLOCK, &all, &previous_); error != 0) {
      throw std::system_error(error, std::generic_category(), "blocking signals for a thread");
    }
  }
  // Setting back a mask that was read from the thread cannot fail.
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace emuboard
