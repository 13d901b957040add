// Blocks every signal in the calling thread while it lives, so that a thread started meanwhile
// begins with them all blocked: the program's timer signal must reach only its main thread.
#pragma once

#include <csignal>
#include <pthread.h>

namespace emuboard {

class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace emuboard
