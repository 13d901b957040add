#include "emuboard/device/memory.h"

namespace emuboard {

BoardMemory::BoardMemory(const std::vector<StuckBit>& stuck_bits)
    : has_stuck_bits_(!stuck_bits.empty()) {
  stuck_clear_.fill(0xFF);
  for (const StuckBit& stuck : stuck_bits) {
    const std::uint16_t address = stuck.address & BOARD_ADDRESS_MASK;
    const auto mask = static_cast<std::uint8_t>(1U << (stuck.bit & 7U));
    // A later fault on the same bit wins, as the faults read in order.
    stuck_clear_[address] = static_cast<std::uint8_t>(stuck_clear_[address] & ~mask);
    stuck_set_[address] = static_cast<std::uint8_t>(stuck_set_[address] & ~mask);
    if (stuck.value) stuck_set_[address] = static_cast<std::uint8_t>(stuck_set_[address] | mask);
  }
}

}  // namespace emuboard
