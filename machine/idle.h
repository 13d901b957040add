// The idle detector: notices a main line that polls something that has not changed, and puts
// it to sleep until the next change, as a halted PC waits for its next interrupt.
//
// The machine shows it the main line's accesses as keys: port, direction and value, or shared
// word and value, with the device's idle state (bus.h). When the accesses repeat with a short
// period, unchanged for REPETITIONS periods, and no change has been announced since the first
// of them (device_events.h; every hardware interrupt counts as one), the main line is polling:
// whatever it does next it would do again, until something changes. It then sleeps in
// wait_for_change, which returns at the next announced change or timer tick, and continues
// exactly where it was: it sees the same values at the same tick counts as if it had spun.
//
// Looking costs a few dozen instructions an access, so the detector looks in windows: a window
// opens every LOOK_GAP accesses and closes once it is plain that the main line is not polling
// (CLOSING_MISSES accesses in a row that repeat no period), or once a poll is settled. Between
// windows an access costs one decrement. A poll is therefore found within about LOOK_GAP
// accesses of its start, a few tens of microseconds: less than the spin before a sleep.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "machine/device_events.h"

namespace machine {

class IdleDetector {
 public:
  enum class Mode {
    off,       // never idles
    counting,  // counts idle polls, never sleeps: on the test clock ticks come only from steps
    sleeping,  // sleeps in idle polls: the real timer runs
  };

  // Longest loop noticed, in accesses. The driver's polls take one to three (a status or
  // result read, with the tick counter, or the address set again before a data read).
  static constexpr std::uint32_t MAX_PERIOD = 8;
  // Identical periods, after the first, before a poll counts as idle. The programs' longest
  // count-bounded run of identical accesses is the interrupt check's twelve command-port writes
  // (each of which is a change in any case); 64 is well clear of it, and takes a few
  // microseconds. With the real timer a poll also spins for a while before it sleeps.
  static constexpr std::uint32_t REPETITIONS = 64;
  // Accesses from one window to the next, and the misses in a row that close a window: on a
  // steady poll, at most one for each period tried and one for each stale entry of the history.
  static constexpr std::int32_t LOOK_GAP = 4096;
  static constexpr std::uint32_t CLOSING_MISSES = 3 * MAX_PERIOD;

  static std::uint64_t port_key(std::uint16_t port, std::uint8_t value, bool write,
                                std::uint32_t device_state) {
    return std::uint64_t{device_state} << 32 | (write ? PORT_WRITE_FLAG : 0) |
           std::uint64_t{value} << 16 | port;
  }
  static std::uint64_t word_key(const void* word, std::uint16_t value) {
    // The low half of the word's address tells the program's few shared words apart.
    const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(word));
    return std::uint64_t{address} << 32 | SHARED_WORD_FLAG | value;
  }

  // In sleeping mode a poll first spins for `spin` before it sleeps: a device that answers
  // within that time is seen at once, without the cost of a wake-up. Once the main line has
  // slept, its polls sleep at once, until it is seen busy with other work.
  void set_mode(Mode mode, std::chrono::nanoseconds spin = {});
  Mode mode() const { return mode_; }

  // Called for every access of the main line, and for every access made by an interrupt
  // handler or a test clock's action: true when the detector wants to look at this one. A
  // handler that preempts the main line in here may lose a count, which only moves the look.
  bool due() {
    const std::int32_t left = countdown_.load(std::memory_order_relaxed) - 1;
    countdown_.store(left, std::memory_order_relaxed);
    return left <= 0;
  }
  // The access, when due() asked for it.
  void look(std::uint64_t key);
  // The access asked for was not the main line's: the next one is looked at instead.
  void look_at_next() { countdown_.store(1, std::memory_order_relaxed); }

  // Idle polls found: sleeps taken, or in counting mode sleeps that would have been taken.
  std::uint64_t idle_waits() const { return idle_waits_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t HISTORY = MAX_PERIOD;  // read before it is overwritten
  static constexpr std::uint64_t PORT_WRITE_FLAG = std::uint64_t{1} << 24;
  static constexpr std::uint64_t SHARED_WORD_FLAG = std::uint64_t{1} << 25;
  static constexpr std::int32_t NEVER = std::numeric_limits<std::int32_t>::max();
  static constexpr std::uint64_t NO_STAND_IN = std::numeric_limits<std::uint64_t>::max();

  void repeated_enough();
  void close_window();

  std::atomic<std::int32_t> countdown_{1};  // accesses until the next look
  std::array<std::uint64_t, HISTORY> history_{};
  std::uint32_t position_ = 0;
  std::uint32_t period_ = 1;   // the period tried
  std::uint32_t repeats_ = 0;  // accesses in a row equal to the one a period before
  std::uint32_t limit_ = 1;    // repeats at which repeated_enough() looks next
  std::uint32_t misses_ = 0;   // accesses in a row that repeated nothing
  bool noticed_ = false;       // a period of repeats seen: a poll, from changes_seen_ on
  std::uint32_t changes_seen_ = 0;
  Mode mode_ = Mode::off;
  std::chrono::nanoseconds spin_{};
  bool spinning_ = false;
  bool slept_ = false;  // slept, and not seen busy since
  std::chrono::steady_clock::time_point spin_started_;
  std::uint64_t stand_in_changes_ = NO_STAND_IN;  // counting mode: the change count last slept on
  std::atomic<std::uint64_t> idle_waits_{0};
};

}  // namespace machine
