/*
 * Dispatches hardware and software interrupts through one table of handlers. A raised interrupt
 * sets a pending bit while the flag is off, or else goes through enter_hardware; a software call
 * skips the flag test, and both end in enter. Enabling, or returning from a handler that
 * interrupted enabled code, drains the pending bits through raise again. Code addresses come from
 * a separate table, filled on first request.
 */
#include "machine/interrupts.h"

#include <bit>

#include "machine/device_events.h"

namespace machine {

InterruptHandler InterruptController::vector(std::uint8_t number) const {
  return vectors_[number].load();
}

void InterruptController::set_vector(std::uint8_t number, InterruptHandler handler) {
  if (watcher_ != nullptr) [[unlikely]]
    watcher_->vector_set(number, enabled_.load());
  vectors_[number].store(handler);
}

bool InterruptController::enabled() const { return enabled_.load(); }

void InterruptController::disable() { enabled_.store(false); }

void InterruptController::enable() {
  enabled_.store(true);
  take_pending();
}

void InterruptController::raise(std::uint8_t number) {
  device_changed();
  if (!enabled_.load()) {
    // A bit holds no count, so a number raised twice while disabled is entered once; 77 lands in
    // word 1, bit 13.
    pending_[number / 64].fetch_or(std::uint64_t{1} << (number % 64));
    return;
  }
  enter_hardware(number);
}

void InterruptController::enter_hardware(std::uint8_t number) {
  hardware_depth_.fetch_add(1, std::memory_order_relaxed);
  if (entry_hook_ != nullptr) [[unlikely]]
    entry_hook_(number);
  enter(number);
  hardware_depth_.fetch_sub(1, std::memory_order_relaxed);
}

void InterruptController::call(std::uint8_t number) {
  if (watcher_ != nullptr) [[unlikely]]
    watcher_->software_interrupt(number, enabled_.load());
  enter(number);
}

void InterruptController::tick(std::uint8_t number) {
  tick_seen();
  raise(number);
}

void InterruptController::tick_seen() {
  if (InterruptObserver* observer = observer_.load()) observer->tick();
}

void InterruptController::enter(std::uint8_t number) {
  if (InterruptObserver* observer = observer_.load()) observer->interrupt(number);
  const bool was_enabled = enabled_.exchange(false);
  if (InterruptHandler handler = vectors_[number].load()) handler();
  // The state from before entry wins over whatever the handler left, so a handler that enables
  // interrupts cannot leave them on for a caller that had them off.
  enabled_.store(was_enabled);
  if (was_enabled) take_pending();
}

void InterruptController::take_pending() {
  for (std::size_t word = 0; word < pending_.size(); ++word) {
    std::uint64_t bits = pending_[word].exchange(0);
    while (bits != 0) {
      const int bit = std::countr_zero(bits);
      bits &= bits - 1;
      raise(static_cast<std::uint8_t>(word * 64 + static_cast<std::size_t>(bit)));
    }
  }
}

FarPointer InterruptController::far_pointer(InterruptHandler handler) {
  std::size_t slot = 0;
  while (slot < code_.size() && code_[slot] != nullptr && code_[slot] != handler) ++slot;
  if (slot == code_.size()) return FarPointer{};
  code_[slot] = handler;
  // Slot 0 becomes offset 0x10, so offset 0 is never handed out and the empty FarPointer can mean
  // a full table.
  return FarPointer{CODE_SEGMENT, static_cast<std::uint16_t>((slot + 1) * CODE_ALIGNMENT)};
}

InterruptHandler InterruptController::handler_at(FarPointer address) const {
  if (address.segment != CODE_SEGMENT || address.offset % CODE_ALIGNMENT != 0) return nullptr;
  const std::size_t slot = address.offset / CODE_ALIGNMENT;
  return slot >= 1 && slot <= code_.size() ? code_[slot - 1] : nullptr;
}

}  // namespace machine
