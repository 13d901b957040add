// The emulated PC that a program runs on: its port bus, interrupt system, periodic timer,
// firmware services, console and open files. One machine runs in a process at a time; the
// program-facing procedures (pc.h, dos.h) reach it through Machine::current().
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "machine/bus.h"
#include "machine/console.h"
#include "machine/idle.h"
#include "machine/interrupts.h"
#include "machine/notices.h"
#include "machine/tap.h"
#include "machine/test_clock.h"

namespace machine {

class PeriodicTimer;
class DosFiles;

// Interrupt numbers that the platform itself uses.
inline constexpr std::uint8_t FIRMWARE_BOARD_SERVICE = 0xF4;   // AL 1: attach CX:BX to the board
inline constexpr std::uint8_t FIRMWARE_RETURN_SERVICE = 0xEE;  // returns with nothing changed
inline constexpr std::uint8_t BOARD_INTERRUPT_VECTOR = 0x0D;   // where the board's line is taken
inline constexpr std::uint8_t ATTACH_BOARD_HANDLER = 1;        // function code in AL for 0xF4

inline constexpr double DEFAULT_TICK_HZ = 18.2;

inline constexpr double MIN_TICK_HZ = 0.1;
inline constexpr double MAX_TICK_HZ = 10000.0;

struct MachineSettings {
  double tick_hz = DEFAULT_TICK_HZ;
};

class Machine {
 public:
  // Boots the machine: the platform's own handlers in the vectors, the given console. The timer
  // raises `timer_interrupt` on every tick once started. The devices' notices go to `notices`,
  // which outlives the machine, or to the machine's own when none is given.
  Machine(std::uint8_t timer_interrupt, Console console, Notices* notices = nullptr);
  // Program end: the timer stops, every vector gets back what it held at boot (which detaches
  // the board handler), and the console is flushed and closed.
  ~Machine();

  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine of this process. Only valid while one exists.
  static Machine& current() {
    if (current_ == nullptr) [[unlikely]]
      no_machine();
    return *current_;
  }
  static Machine* current_if_any() { return current_; }

  PortBus& bus() { return bus_; }
  InterruptController& interrupts() { return interrupts_; }
  Console& console() { return console_; }
  DosFiles& files() { return *files_; }
  Notices& notices() { return *notices_; }

  // One access of the main line to a port, or a load or store of a shared word: a step of the
  // test clock, and now and then one that the idle detector looks at.
  std::uint8_t read_port(std::uint16_t port) {
    step(Access::port);
    if (tap_ != nullptr) [[unlikely]]
      return tapped_read(port);
    if (idle_.due()) [[unlikely]]
      return read_port_looked_at(port);
    return bus_.read(port);
  }
  void write_port(std::uint16_t port, std::uint8_t value) {
    step(Access::port);
    if (ProcessorWatcher* watcher = interrupts_.watcher()) [[unlikely]] {
      watcher->port_written(port, value, interrupts_.enabled());
    }
    if (tap_ != nullptr) [[unlikely]]
      tap_->port_written(port, value, interrupts_.handling_hardware_interrupt());
    if (idle_.due()) [[unlikely]]
      return write_port_looked_at(port, value);
    bus_.write(port, value);
  }
  std::uint16_t read_word(const std::atomic<std::uint16_t>& word) {
    step(Access::time);
    const std::uint16_t value = word.load(std::memory_order_relaxed);
    time_read();
    if (idle_.due()) [[unlikely]]
      look_at_word(word, value);
    return value;
  }
  void write_word(std::atomic<std::uint16_t>& word, std::uint16_t value) {
    step(Access::store);
    word.store(value, std::memory_order_relaxed);
    time_read();  // the main line knows the value it stored
  }
  // The firmware's tick count as the main line reads it: a look at the time, not a step.
  std::uint32_t read_firmware_ticks() {
    const std::uint32_t ticks = platform_ticks_.load();
    time_read();
    return ticks;
  }

  // Starts the real periodic timer; each tick raises the timer interrupt on the main thread.
  // From then on an idle poll sleeps until the next tick or device change.
  void start_timer(double tick_hz);
  // Replaces the real timer by the test clock: ticks come only when a test delivers them, and
  // idle polls are counted, never slept.
  TestClock& use_test_clock();
  // One tick of the timer, now.
  void tick() { interrupts_.tick(timer_interrupt_); }
  // The periodic timer fell due `periods` times (the real timer's signal, or a test standing
  // in for it). The main line never misses a tick: a tick enters only when the main line has
  // looked at the time (loaded a shared word, or read the firmware's tick count) since the last
  // one entered; any other is held, and enters once it has looked again (at its next step, or
  // with the timer's next period), one a look, late but never lost. A store of a shared word
  // starts a wait afresh: the ticks held enter before it. With a tap every tick is held, so
  // that each enters at a step.
  void timer_fell_due(std::uint32_t periods = 1);
  // Ticks of the timer held now, not yet entered.
  std::uint32_t ticks_held() const { return timer_state_.load() >> 1; }
  double tick_hz() const { return tick_hz_; }
  // The tick rate the program is told (pc::ticks_in_seconds) while the test clock runs.
  void set_tick_hz(double tick_hz) { tick_hz_ = tick_hz; }
  std::uint8_t timer_interrupt() const { return timer_interrupt_; }

  // Ticks that reached the platform's own tick handler since boot (the firmware's day count).
  std::uint32_t platform_ticks() const { return platform_ticks_.load(); }

  // A recording or a replay from now on (null: none), until the machine shuts down. While a
  // tap is set the timer's ticks enter at the main line's next step, never in between, so that
  // a recording knows the step of each; and a replay's tap answers the reads and the files.
  // Set before the timer starts; the tap must outlive the machine's last access.
  void set_tap(Tap* tap);
  Tap* tap() const { return tap_; }
  // The main line's steps begun so far, counted while a tap is set.
  std::uint64_t steps() const { return steps_; }

  // Idle detection: on unless a test turns it off; the idle polls found so far.
  void set_idle_detection(bool on);
  std::uint64_t idle_waits() const { return idle_.idle_waits(); }

  // A stop from outside (a signal's), asked from any thread: the main line stops at its next
  // step (never inside an interrupt handler), before the step begins, runs the halt action
  // there with `signal_number`, and waits there for the process to end. True once it has run
  // the action; false when no machine runs one, or the main line reaches no step within
  // `limit` (it may be blocked in a write).
  static bool halt(int signal_number, std::chrono::milliseconds limit);
  // What the main line does when it halts; set on the main thread before the program runs.
  void set_halt_action(std::function<void(int signal_number)> action);

  // The board's interrupt line: the attached handler is entered, if there is one.
  void raise_board_interrupt();
  bool board_handler_attached() const { return board_line_open_.load(); }

 private:
  // What a step of the main line is: an access of a port, a look at the time (a load of a
  // shared word), or a store of a shared word.
  enum class Access : std::uint8_t { port, time, store };
  // timer_state_: bit 0 set when the main line has looked at the time since the last tick
  // entered, the ticks held above it.
  static constexpr std::uint32_t TIME_READ = 1;
  static constexpr std::uint32_t ONE_HELD = 2;
  static constexpr std::uint32_t MOST_HELD = std::uint32_t{1} << 30;

  [[noreturn]] static void no_machine();
  static void platform_tick_handler();
  void step(Access access) {
    if (halt_signal_.load(std::memory_order_relaxed) != 0) [[unlikely]]
      halt_here();
    if (test_clock_ != nullptr) test_clock_->step();
    if (tap_ != nullptr) [[unlikely]] {
      tapped_step(access);
      return;
    }
    if (timer_state_.load(std::memory_order_relaxed) >= ONE_HELD) [[unlikely]]
      enter_held(access);
  }
  void time_read() {
    if (interrupts_.handling_hardware_interrupt()) return;  // not the main line's look
    // Release: the word's load stays before this mark, so a tick that the mark lets in always
    // comes after the value the main line saw.
    if ((timer_state_.load(std::memory_order_relaxed) & TIME_READ) == 0) {
      timer_state_.fetch_or(TIME_READ, std::memory_order_release);
    }
  }
  // At a step: one held tick enters when the main line has looked at the time since the last;
  // before a store, every tick held. Not in an interrupt handler: its accesses are no steps.
  void enter_held(Access access);
  // A step with a tap: the ticks held enter first (as enter_held), then the tap's own.
  void tapped_step(Access access);
  // Where the main line halts when a stop asks it to.
  void halt_here();
  std::uint8_t tapped_read(std::uint16_t port);
  static void timer_fired(std::uint32_t periods);
  static void hardware_entered(std::uint8_t vector);
  // The accesses that the idle detector looks at.
  std::uint8_t read_port_looked_at(std::uint16_t port);
  void write_port_looked_at(std::uint16_t port, std::uint8_t value);
  void look_at_word(const std::atomic<std::uint16_t>& word, std::uint16_t value);
  // Shows the idle detector an access, unless a test clock's action or a hardware interrupt's
  // handler made it: those are not the main line's.
  void look(std::uint64_t key);
  static void firmware_board_service();
  static void firmware_return_service();

  static Machine* current_;
  static std::atomic<int> halt_signal_;  // the signal of a halt asked for, 0 for none

  std::uint8_t timer_interrupt_;
  double tick_hz_ = DEFAULT_TICK_HZ;
  PortBus bus_;
  InterruptController interrupts_;
  Console console_;
  Notices own_notices_;
  Notices* notices_;
  std::unique_ptr<DosFiles> files_;
  std::unique_ptr<PeriodicTimer> timer_;
  std::unique_ptr<TestClock> test_clock_;
  IdleDetector idle_;
  bool idle_detection_ = true;
  std::array<InterruptHandler, InterruptController::VECTOR_COUNT> boot_vectors_{};
  std::atomic<std::uint32_t> platform_ticks_{0};
  std::atomic<bool> board_line_open_{false};
  Tap* tap_ = nullptr;
  std::uint64_t steps_ = 0;
  std::function<void(int)> halt_action_;
  std::atomic<std::uint32_t> timer_state_{TIME_READ};
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "changed in signal handlers");
};

}  // namespace machine
