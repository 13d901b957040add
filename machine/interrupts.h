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

  // Whether a hardware interrupt's handler runs now (its accesses are not the main line's).
  bool handling_hardware_interrupt() const {
    return hardware_depth_.load(std::memory_order_relaxed) != 0;
  }

  // A software interrupt: entered whatever the interrupt flag, with the registers of `cpu`.
  void call(std::uint8_t number);

  // The processor's registers, which software interrupts read and write.
  Registers& cpu() { return cpu_; }

  // The code address of a handler, and back. Unknown addresses give no handler.
  FarPointer far_pointer(InterruptHandler handler);
  InterruptHandler handler_at(FarPointer address) const;

 private:
  void enter(std::uint8_t number);
  void take_pending();

  std::atomic<int> hardware_depth_{0};  // handlers of hardware interrupts now running
  std::array<std::atomic<InterruptHandler>, VECTOR_COUNT> vectors_{};
  std::atomic<bool> enabled_{true};
  std::array<std::atomic<std::uint64_t>, VECTOR_COUNT / 64> pending_{};
  Registers cpu_;

  static constexpr std::uint16_t CODE_SEGMENT = 0x1000;
  static constexpr std::uint16_t CODE_ALIGNMENT = 0x10;
  std::array<InterruptHandler, 64> code_{};
};

}  // namespace machine
