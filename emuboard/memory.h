// The board's 4096 bytes of memory. The main line reaches them through the board's ports, the
// transporter from its own thread: every byte is an atomic, and a byte written with `publish`
// makes everything written before it visible to the reader that sees it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "emuboard/settings.h"

namespace emuboard {

inline constexpr std::uint16_t MEMORY_SIZE = 0x1000;
inline constexpr std::uint16_t ADDRESS_MASK = MEMORY_SIZE - 1;

class BoardMemory {
 public:
  explicit BoardMemory(std::vector<StuckBit> stuck_bits = {});

  // Addresses wrap at the end of memory (callers check bounds where it matters).
  std::uint8_t read(std::uint16_t address) const;
  void write(std::uint16_t address, std::uint8_t value);
  // A write that orders every earlier write before it, for a result byte; it tells a main
  // line asleep in a poll that memory has changed.
  void publish(std::uint16_t address, std::uint8_t value);

 private:
  std::uint8_t apply_stuck_bits(std::uint16_t address, std::uint8_t value) const;

  std::array<std::atomic<std::uint8_t>, MEMORY_SIZE> bytes_{};
  std::vector<StuckBit> stuck_bits_;
};

}  // namespace emuboard
