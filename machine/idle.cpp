#include "machine/idle.h"

namespace machine {

void IdleDetector::set_mode(Mode mode, std::chrono::nanoseconds spin) {
  mode_ = mode;
  spin_ = spin;
  slept_ = false;
  close_window();
  countdown_.store(mode == Mode::off ? NEVER : 1, std::memory_order_relaxed);
}

void IdleDetector::look(std::uint64_t key) {
  if (mode_ == Mode::off) {
    countdown_.store(NEVER, std::memory_order_relaxed);
    return;
  }
  look_at_next();  // the window stays open unless it closes below
  const std::uint32_t at = position_++ % HISTORY;
  const bool repeated = history_[(at + HISTORY - period_) % HISTORY] == key;
  history_[at] = key;
  if (repeated) {
    misses_ = 0;
    if (++repeats_ >= limit_) repeated_enough();
    return;
  }
  // Not the period tried, or the poll is over: try the next period from here.
  noticed_ = false;
  repeats_ = 0;
  period_ = period_ == MAX_PERIOD ? 1 : period_ + 1;
  limit_ = period_;  // one period of repeats notices a poll
  if (++misses_ == CLOSING_MISSES) {
    // Busy, not polling: the next poll may be over soon, so it spins before it sleeps.
    slept_ = false;
    close_window();
  }
}

void IdleDetector::close_window() {
  noticed_ = false;
  misses_ = 0;
  repeats_ = 0;
  limit_ = period_;
  countdown_.store(LOOK_GAP, std::memory_order_relaxed);
}

void IdleDetector::repeated_enough() {
  repeats_ = 0;  // the next look comes REPETITIONS periods later
  limit_ = period_ * REPETITIONS;
  const std::uint32_t changes = change_count();
  if (!noticed_ || changes != changes_seen_) {
    // A poll noticed, or one in which something changed meanwhile: it is idle if it goes on
    // unchanged from here.
    noticed_ = true;
    changes_seen_ = changes;
    spinning_ = false;
    return;
  }
  if (mode_ == Mode::counting) {
    // The stand-in for a sleep lasts until the next change.
    if (stand_in_changes_ != changes_seen_) {
      stand_in_changes_ = changes_seen_;
      idle_waits_.fetch_add(1, std::memory_order_relaxed);
    }
    close_window();
    return;
  }
  if (spin_.count() > 0 && !slept_) {
    const auto now = std::chrono::steady_clock::now();
    if (!spinning_) {
      spinning_ = true;
      spin_started_ = now;
      return;
    }
    if (now - spin_started_ < spin_) return;
  }
  idle_waits_.fetch_add(1, std::memory_order_relaxed);
  wait_for_change(changes_seen_);
  // Awake: the poll goes on from here, with the new changes counted. One that has slept once
  // is a long one: woken by a tick, it sleeps again at once.
  changes_seen_ = change_count();
  spinning_ = false;
  slept_ = true;
}

}  // namespace machine
