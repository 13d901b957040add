// The board's 4096 bytes of memory. The main line reaches them through the board's ports, the
// transporter from its own thread: every byte is an atomic, and a byte written with `publish`
// makes everything written before it visible to the reader that sees it. The memory-stuck
// fault is a pair of masks per byte, applied on every read.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "emuboard/device/faults.h"
#include "lanboard/board_map.h"

namespace emuboard {

class BoardMemory {
 public:
  explicit BoardMemory(const std::vector<StuckBit>& stuck_bits = {});

  // Addresses wrap at the end of memory (callers check bounds where it matters).
  std::uint8_t read(std::uint16_t address) const {
    address &= BOARD_ADDRESS_MASK;
    const std::uint8_t value = bytes_[address].load(std::memory_order_acquire);
    if (!has_stuck_bits_) return value;
    return static_cast<std::uint8_t>((value & stuck_clear_[address]) | stuck_set_[address]);
  }
  void write(std::uint16_t address, std::uint8_t value) {
    bytes_[address & BOARD_ADDRESS_MASK].store(value, std::memory_order_relaxed);
  }
  // A write that orders every earlier write before it, for a result byte.
  void publish(std::uint16_t address, std::uint8_t value) {
    bytes_[address & BOARD_ADDRESS_MASK].store(value, std::memory_order_release);
  }

 private:
  std::array<std::atomic<std::uint8_t>, BOARD_MEMORY_SIZE> bytes_{};
  bool has_stuck_bits_ = false;
  std::array<std::uint8_t, BOARD_MEMORY_SIZE> stuck_clear_{};  // 0: the bit reads 0
  std::array<std::uint8_t, BOARD_MEMORY_SIZE> stuck_set_{};    // 1: the bit reads 1
};

}  // namespace emuboard
