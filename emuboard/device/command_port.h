// What the board's bus glue reaches of the transporter, the board's own processor: its ready
// line (bit 7 of the status port), the bytes written to the command port, and, while the
// transporter watches for it, what the program reads at the command port. The line and the
// watch flag are plain atomics that the board reads on every access without a call.
#pragma once

#include <atomic>
#include <cstdint>

namespace emuboard {

class CommandPort {
 public:
  virtual ~CommandPort() = default;

  // Set while the transporter will take the next byte of a command address.
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // Whether the transporter wants to hear of the program's reads of the command port.
  bool watching() const { return watching_.load(std::memory_order_acquire); }

  // A write to the command port, on the program's main thread. A byte written while not ready
  // is lost.
  virtual void offer(std::uint8_t byte) = 0;
  // A read of the command port gave `value` from board memory at `address`: the program has
  // seen that byte. Called on the main thread, and only while watching().
  virtual void seen(std::uint16_t address, std::uint8_t value) = 0;

 protected:
  void set_ready(bool ready) { ready_.store(ready, std::memory_order_release); }
  void set_watching(bool watching) { watching_.store(watching, std::memory_order_release); }

 private:
  std::atomic<bool> ready_{true};
  std::atomic<bool> watching_{false};
};

}  // namespace emuboard
