#include "machine/machine.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "host/cpus.h"
#include "machine/device_events.h"
#include "machine/files.h"
#include "machine/shared_word.h"
#include "machine/timer.h"

namespace machine {

Machine* Machine::current_ = nullptr;
std::atomic<int> Machine::halt_signal_{0};

namespace {
// A halt's hand-over between the thread that asks for it and the main line; current_ changes
// under the mutex too, so that the asking thread never finds a machine that is going away.
std::mutex halt_mutex;
std::condition_variable halt_done;
bool halted = false;

// How long a poll spins before its first sleep: well beyond the time the transporter takes to
// answer a command that reaches the network and comes back at once, even on a busy host, so
// that the echo sweep and a message's hand-over pay no wake-up.
constexpr std::chrono::microseconds IDLE_SPIN{1000};
}  // namespace

Machine::Machine(std::uint8_t timer_interrupt, Console console, Notices* notices)
    : timer_interrupt_(timer_interrupt),
      console_(std::move(console)),
      notices_(notices != nullptr ? notices : &own_notices_),
      files_(std::make_unique<DosFiles>(notices_)) {
  set_idle_detection(true);
  {
    const std::lock_guard lock(halt_mutex);
    if (current_ != nullptr) throw std::logic_error("one machine per process");
    current_ = this;
    halted = false;
    halt_signal_.store(0);
  }
  interrupts_.set_vector(timer_interrupt_, platform_tick_handler);
  interrupts_.set_vector(FIRMWARE_BOARD_SERVICE, firmware_board_service);
  interrupts_.set_vector(FIRMWARE_RETURN_SERVICE, firmware_return_service);
  for (int number = 0; number < InterruptController::VECTOR_COUNT; ++number) {
    boot_vectors_[static_cast<std::size_t>(number)] =
        interrupts_.vector(static_cast<std::uint8_t>(number));
  }
}

Machine::~Machine() {
  timer_.reset();
  set_idle_detection(idle_detection_);  // no more ticks: nothing may sleep from here on
  board_line_open_.store(false);
  for (int number = 0; number < InterruptController::VECTOR_COUNT; ++number) {
    interrupts_.set_vector(static_cast<std::uint8_t>(number),
                           boot_vectors_[static_cast<std::size_t>(number)]);
  }
  files_.reset();
  console_.close();
  {
    const std::lock_guard lock(halt_mutex);
    current_ = nullptr;
  }
  halt_done.notify_all();
}

void Machine::no_machine() { throw std::logic_error("no machine is running"); }

bool Machine::halt(int signal_number, std::chrono::milliseconds limit) {
  std::unique_lock lock(halt_mutex);
  if (current_ == nullptr || !current_->halt_action_) return false;
  halt_signal_.store(signal_number);
  device_changed();  // a main line asleep in a poll wakes to take it
  halt_done.wait_for(lock, limit, [] { return halted || current_ == nullptr; });
  return halted;
}

void Machine::set_halt_action(std::function<void(int signal_number)> action) {
  const std::lock_guard lock(halt_mutex);
  halt_action_ = std::move(action);
}

void Machine::halt_here() {
  if (interrupts_.handling_hardware_interrupt()) return;  // the main line's next step
  const int signal_number = halt_signal_.exchange(0);
  if (signal_number == 0) return;
  timer_.reset();  // nothing comes in from here on
  halt_action_(signal_number);
  {
    const std::lock_guard lock(halt_mutex);
    halted = true;
  }
  halt_done.notify_all();
  for (;;) ::pause();  // the signal ends the process
}

std::uint16_t read_shared_word(const std::atomic<std::uint16_t>& word) {
  if (Machine* machine = Machine::current_if_any()) return machine->read_word(word);
  return word.load(std::memory_order_relaxed);
}

void write_shared_word(std::atomic<std::uint16_t>& word, std::uint16_t value) {
  if (Machine* machine = Machine::current_if_any()) return machine->write_word(word, value);
  word.store(value, std::memory_order_relaxed);
}

std::uint8_t Machine::read_port_looked_at(std::uint16_t port) {
  PortDevice& device = bus_.device_at(port);
  const std::uint8_t value = device.read(port);
  look(IdleDetector::port_key(port, value, false, device.idle_state()));
  return value;
}

void Machine::write_port_looked_at(std::uint16_t port, std::uint8_t value) {
  PortDevice& device = bus_.device_at(port);
  device.write(port, value);
  look(IdleDetector::port_key(port, value, true, device.idle_state()));
}

void Machine::look_at_word(const std::atomic<std::uint16_t>& word, std::uint16_t value) {
  look(IdleDetector::word_key(&word, value));
}

void Machine::look(std::uint64_t key) {
  if ((test_clock_ != nullptr && test_clock_->stepping()) ||
      interrupts_.handling_hardware_interrupt()) {
    idle_.look_at_next();
    return;
  }
  idle_.look(key);
}

void Machine::start_timer(double tick_hz) {
  test_clock_.reset();
  tick_hz_ = tick_hz;
  timer_state_.store(TIME_READ);
  timer_ = std::make_unique<PeriodicTimer>(tick_hz, timer_fired);
  set_idle_detection(idle_detection_);
}

TestClock& Machine::use_test_clock() {
  timer_.reset();
  test_clock_ = std::make_unique<TestClock>();
  set_idle_detection(idle_detection_);
  return *test_clock_;
}

void Machine::set_idle_detection(bool on) {
  idle_detection_ = on;
  if (!on) {
    idle_.set_mode(IdleDetector::Mode::off);
  } else if (timer_ == nullptr) {
    // Without the real timer no tick is sure to come: polls are counted, never slept.
    idle_.set_mode(IdleDetector::Mode::counting);
  } else {
    // A poll spins a little before it sleeps, so that a device that answers at once is seen
    // at once; at most a tenth of a tick, so that a high tick rate still leaves time to sleep.
    // On one CPU the device cannot answer while the poll spins: it sleeps at once.
    const auto tenth_tick = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(0.1 / tick_hz_));
    idle_.set_mode(IdleDetector::Mode::sleeping,
                   host::several_cpus() ? std::min<std::chrono::nanoseconds>(IDLE_SPIN, tenth_tick)
                                        : std::chrono::nanoseconds{});
  }
}

void Machine::timer_fired(std::uint32_t periods) {
  if (Machine* machine = current_) machine->timer_fell_due(periods);
}

void Machine::timer_fell_due(std::uint32_t periods) {
  // Runs in the timer's signal handler, which preempts the main line anywhere but is never
  // preempted by it: the exchange below cannot fail on the main line's account more than once.
  std::uint32_t state = timer_state_.load(std::memory_order_acquire);
  bool enter_now = false;
  std::uint32_t next = 0;
  do {
    enter_now = tap_ == nullptr && (state & TIME_READ) != 0;
    const std::uint32_t held = (state >> 1) + periods - (enter_now ? 1 : 0);
    next = std::min(held, MOST_HELD) << 1;
    if (!enter_now) next |= state & TIME_READ;
  } while (!timer_state_.compare_exchange_weak(state, next, std::memory_order_acq_rel));
  if (enter_now) {
    tick();
    return;
  }
  device_changed();  // a main line asleep in a poll wakes to look at the time again
}

void Machine::enter_held(Access access) {
  if (interrupts_.handling_hardware_interrupt()) return;  // a handler's access is no step
  std::uint32_t state = timer_state_.load(std::memory_order_acquire);
  if (access == Access::store) {
    // Each held tick fell due before the store: it counts down what was there, as it would
    // have, and the wait that the store starts is whole.
    while ((state = timer_state_.exchange(0, std::memory_order_acq_rel)) >= ONE_HELD) {
      for (std::uint32_t held = state >> 1; held != 0; --held) {
        if (tap_ != nullptr) tap_->ticked(steps_);
        tick();
      }
    }
    return;
  }
  while (state >= ONE_HELD && (state & TIME_READ) != 0) {
    if (timer_state_.compare_exchange_weak(state, state - ONE_HELD - TIME_READ,
                                           std::memory_order_acq_rel)) {
      if (tap_ != nullptr) tap_->ticked(steps_);
      tick();
      return;
    }
  }
}

void Machine::set_tap(Tap* tap) {
  tap_ = tap;
  interrupts_.on_hardware_entry(tap != nullptr && !tap->replaying() ? hardware_entered : nullptr);
}

void Machine::hardware_entered(std::uint8_t vector) {
  if (Machine* machine = current_; machine != nullptr && machine->tap_ != nullptr) {
    machine->tap_->interrupt_entered(vector, machine->steps_);
  }
}

void Machine::tapped_step(Access access) {
  if (interrupts_.handling_hardware_interrupt()) return;  // a handler's access is no step
  if (timer_state_.load(std::memory_order_relaxed) >= ONE_HELD) enter_held(access);
  // What enters before the step enters with the steps begun so far, as in the recorded run.
  tap_->before_step(steps_ + 1);
  ++steps_;
}

std::uint8_t Machine::tapped_read(std::uint16_t port) {
  const bool in_handler = interrupts_.handling_hardware_interrupt();
  const std::uint8_t answered = tap_->replaying() ? FLOATING_BUS : bus_.read(port);
  const std::uint8_t value = tap_->port_read(port, answered, in_handler);
  if (idle_.due()) [[unlikely]]
    look(IdleDetector::port_key(port, value, false, bus_.device_at(port).idle_state()));
  return value;
}

void Machine::raise_board_interrupt() {
  if (board_line_open_.load()) interrupts_.raise(BOARD_INTERRUPT_VECTOR);
}

void Machine::platform_tick_handler() {
  // The firmware's own work for a tick: its count of the day, and the end of the interrupt.
  if (Machine* machine = current_) machine->platform_ticks_.fetch_add(1);
}

void Machine::firmware_board_service() {
  Machine& machine = current();
  const Registers& cpu = machine.interrupts_.cpu();
  if ((cpu.ax & 0xFF) != ATTACH_BOARD_HANDLER) return;
  const InterruptHandler handler = machine.interrupts_.handler_at(FarPointer{cpu.cx, cpu.bx});
  if (handler == nullptr) return;
  machine.interrupts_.set_vector(BOARD_INTERRUPT_VECTOR, handler);
  machine.board_line_open_.store(true);
}

void Machine::firmware_return_service() {}

}  // namespace machine
