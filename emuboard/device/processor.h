// The board's processor: one thread that waits on one poll set (a doorbell that other threads
// ring, the descriptors of the board's parts, the earliest of their deadlines) and does every
// part's work itself. A part that waits in the middle of its work (an exchange for its answer)
// waits through the processor, which serves the other parts meanwhile on the same thread: the
// thread that sends a request is the one that reads its answer, and what the host has already
// queued is read without sleeping.
//
// Between two pieces of work the thread looks for the next one a while before it sleeps, when
// it runs on the host's clock and another CPU can run the program meanwhile: a program that
// hands over its commands one after another (an echo sweep) hands over the next within
// microseconds, and a sleeping thread takes tens of them to wake. So does a part that waits for
// an answer (an exchange): one from this host comes within a few hundred microseconds. A ring
// that finds the thread awake costs no system call. Confined to one CPU, the thread does not
// take the CPU from the thread that woke it: it serves once that one waits, which saves a pair
// of switches for every datagram that the other would have sent meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "emuboard/device/device_clock.h"

namespace emuboard {

class Processor {
 public:
  // A part of the board that the processor serves.
  class Part {
   public:
    // The descriptor whose input (or error) gives the part its turn, or -1.
    virtual int descriptor() const = 0;
    // When the part needs its turn whatever comes: DeviceClock::NEVER for never.
    virtual DeviceClock::Time deadline() const = 0;
    // Its turn, on the processor's thread: `events` are what poll reported for its descriptor,
    // 0 when the doorbell rang or its deadline came.
    virtual void serve(short events) = 0;

   protected:
    ~Part() = default;
  };

  // How long the thread looks for the next piece of work before it sleeps.
  static constexpr std::chrono::microseconds LOOK_BEFORE_SLEEP{250};

  // Starts the thread. Throws std::system_error when the host gives no doorbell.
  explicit Processor(DeviceClock& clock);
  // Ends the work in progress, if any, then stops the thread.
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Serves `part` from now on, until detached; on the processor's thread (see run).
  void attach(Part& part);
  void detach(Part& part);

  // Gives every part its turn soon; from any thread.
  void ring();

  bool on_thread() const { return std::this_thread::get_id() == id_.load(); }

  // Runs `work` on the processor's thread and returns its result (or throws what it threw): at
  // once when called there, else once the thread is between two pieces of work. (What the host
  // hands up in the middle of work reaches a part at the work's waits, through serve.)
  template <class Work>
  auto run(Work&& work) -> std::invoke_result_t<Work&> {
    if (on_thread()) return work();
    std::packaged_task<std::invoke_result_t<Work&>()> task(std::ref(work));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // On the processor's thread: serves the parts until `done` holds or the clock reaches
  // `deadline`; returns done(). Work handed in by run() waits until the outermost work ends.
  bool serve_until(const std::function<bool()>& done, DeviceClock::Time deadline);

 private:
  void loop();
  void post(std::function<void()> work);
  // One wait on the poll set, at most until `limit`, and the turns it gives; true when work was
  // handed in (a ring).
  // `answer_due`: a part waits for an answer, which is looked for a while before the thread
  // sleeps.
  bool wait_and_serve(DeviceClock::Time limit, bool answer_due = false);
  bool look_for_answer(std::vector<pollfd>& fds, DeviceClock::Time deadline);
  // After work handed in: looks for the next ring for LOOK_BEFORE_SLEEP, where that may help.
  void look_for_work();
  void run_posted();

  DeviceClock& clock_;
  const int doorbell_;        // an eventfd
  std::vector<Part*> parts_;  // the thread's own
  const bool alone_;          // may run on one CPU only
  const bool looks_;          // looks for work before it sleeps
  // A ring sets rung_, and writes the doorbell only when the thread may be asleep (asleep_):
  // each side stores its own flag before it reads the other's, so no ring is missed.
  std::atomic<bool> rung_{false};
  std::atomic<bool> asleep_{false};

  std::mutex posted_mutex_;  // guards the work handed in from other threads
  std::vector<std::function<void()>> posted_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> id_;
  std::thread thread_;  // last: started once everything above is in place
};

}  // namespace emuboard
