/*
 * Stores the board's bytes as given and lays the stuck bits over them only on reading, so the
 * array holds what was written, not what is seen.
 */
#include "emuboard/memory.h"

#include <utility>

#include "machine/device_events.h"

namespace emuboard {

BoardMemory::BoardMemory(std::vector<StuckBit> stuck_bits) : stuck_bits_(std::move(stuck_bits)) {}

std::uint8_t BoardMemory::apply_stuck_bits(std::uint16_t address, std::uint8_t value) const {
  for (const StuckBit& stuck : stuck_bits_) {
    if (stuck.address != address) continue;
    // Bit 3 gives the mask 0x08: stuck at 1, a stored 0x41 reads as 0x49; stuck at 0, a stored
    // 0x49 reads as 0x41.
    const auto mask = static_cast<std::uint8_t>(1U << stuck.bit);
    value = stuck.value ? static_cast<std::uint8_t>(value | mask)
                        : static_cast<std::uint8_t>(value & ~mask);
  }
  return value;
}

std::uint8_t BoardMemory::read(std::uint16_t address) const {
  address &= ADDRESS_MASK;
  const std::uint8_t value = bytes_[address].load(std::memory_order_acquire);
  return stuck_bits_.empty() ? value : apply_stuck_bits(address, value);
}

void BoardMemory::write(std::uint16_t address, std::uint8_t value) {
  bytes_[address & ADDRESS_MASK].store(value, std::memory_order_relaxed);
}

void BoardMemory::publish(std::uint16_t address, std::uint8_t value) {
  bytes_[address & ADDRESS_MASK].store(value, std::memory_order_release);
  // Comes after the store, so that a reader woken by it can find the new byte.
  machine::device_changed();
}

}  // namespace emuboard
