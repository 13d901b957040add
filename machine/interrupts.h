// The processor's interrupt system: 256 vectors, the interrupt-enable flag, hardware interrupts
// raised by devices and the timer, and software interrupts with the processor's registers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace machine {

// An interrupt entry point: a procedure of the program or of the platform.
using InterruptHandler = void (*)();

// The general registers that software interrupts pass values in.
struct Registers {
  std::uint16_t ax = 0;
  std::uint16_t bx = 0;
  std::uint16_t cx = 0;
  std::uint16_t dx = 0;
};

// A code address as segment and offset, the form in which a program hands an entry point to the
// firmware in two registers.
struct FarPointer {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
  bool operator==(const FarPointer&) const = default;
};

// Told of every timer tick and of every interrupt entered, hardware or software, for a trace.
// Called from the timer's signal handler too, so an implementation must be async-signal-safe.
class InterruptObserver {
 public:
  virtual void tick() noexcept = 0;
  virtual void interrupt(std::uint8_t vector) noexcept = 0;

 protected:
  ~InterruptObserver() = default;
};

// What a test can watch the processor do, each with the interrupt flag as it stood: a vector
// written, a software interrupt entered, a port written. Called on the thread that does it.
class ProcessorWatcher {
 public:
  virtual ~ProcessorWatcher() = default;
  virtual void vector_set(std::uint8_t number, bool interrupts_enabled) = 0;
  virtual void software_interrupt(std::uint8_t number, bool interrupts_enabled) = 0;
  virtual void port_written(std::uint16_t port, std::uint8_t value, bool interrupts_enabled) = 0;
};

// Everything here runs on the program's main thread; `raise` may also be entered from the
// timer's signal handler, which preempts the main line, so the state is kept in lock-free atomics.
class InterruptController {
 public:
  static constexpr int VECTOR_COUNT = 256;

  InterruptHandler vector(std::uint8_t number) const;
  void set_vector(std::uint8_t number, InterruptHandler handler);

  bool enabled() const;
  void disable();
  // Enables interrupts and takes every interrupt that fell due while they were disabled.
  void enable();

  // A hardware interrupt: taken at once when interrupts are enabled, else held until they are.
  // The handler is entered with interrupts disabled; the previous state returns with it. The
  // interrupt counts as a change for a main line asleep in an idle poll.
  void raise(std::uint8_t number);
  // A hardware interrupt's handler entered now, whatever the interrupt flag: a replay enters
  // each where its recording says the run entered it.
  void enter_hardware(std::uint8_t number);

  // Called as each hardware interrupt's handler is entered (null: nothing), for a recording.
  // Set on the main thread while no timer signal can enter one.
  using EntryHook = void (*)(std::uint8_t number);
  void on_hardware_entry(EntryHook hook) { entry_hook_ = hook; }

  // Whether a hardware interrupt's handler runs now (its accesses are not the main line's).
  bool handling_hardware_interrupt() const {
    return hardware_depth_.load(std::memory_order_relaxed) != 0;
  }

  // A software interrupt: entered whatever the interrupt flag, with the registers of `cpu`.
  void call(std::uint8_t number);

  // A tick of the timer, which raises interrupt `number`.
  void tick(std::uint8_t number);
  // The observer told of a tick, and nothing raised: a replay enters the tick's interrupt
  // where its recording says it entered.
  void tick_seen();
  // Tells `observer` (null: nobody) of every tick and every interrupt entered from now on. Set
  // and cleared on the main thread, where the observer is called.
  void observe(InterruptObserver* observer) { observer_.store(observer); }

  // The processor's registers, which software interrupts read and write.
  Registers& cpu() { return cpu_; }

  // Tells `watcher` of every vector written and software interrupt entered from now on, and
  // (through the machine) of every port written; null stops it. For tests on the test clock.
  void watch(ProcessorWatcher* watcher) { watcher_ = watcher; }
  ProcessorWatcher* watcher() const { return watcher_; }

  // The code address of a handler, and back. Unknown addresses give no handler.
  FarPointer far_pointer(InterruptHandler handler);
  InterruptHandler handler_at(FarPointer address) const;

 private:
  void enter(std::uint8_t number);
  void take_pending();

  std::atomic<int> hardware_depth_{0};  // handlers of hardware interrupts now running
  std::array<std::atomic<InterruptHandler>, VECTOR_COUNT> vectors_{};
  std::atomic<bool> enabled_{true};
  std::atomic<InterruptObserver*> observer_{nullptr};
  static_assert(std::atomic<InterruptObserver*>::is_always_lock_free, "read in signal handlers");
  std::array<std::atomic<std::uint64_t>, VECTOR_COUNT / 64> pending_{};
  Registers cpu_;
  ProcessorWatcher* watcher_ = nullptr;
  EntryHook entry_hook_ = nullptr;

  static constexpr std::uint16_t CODE_SEGMENT = 0x1000;
  static constexpr std::uint16_t CODE_ALIGNMENT = 0x10;
  std::array<InterruptHandler, 64> code_{};
};

}  // namespace machine
