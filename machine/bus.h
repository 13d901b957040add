// The I/O port bus: devices claim ranges of 16-bit port numbers and answer 8-bit reads and
// writes. A port that no device claims floats: it reads 0xFF and ignores writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace machine {

inline constexpr std::uint8_t FLOATING_BUS = 0xFF;

// A device on the bus. Its read and write are called on the program's main thread.
//
// The machine puts the main line to sleep when it polls something that has not changed (see
// device_events.h). It compares each access by port, value and the device's idle state: a
// device whose answers depend on state of its own that the main line's accesses move (an
// address counter that a read advances) keeps that state there with set_idle_state. Anything
// else that changes what the device answers, from any thread, is announced by
// device_changed().
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual std::uint8_t read(std::uint16_t port) = 0;
  virtual void write(std::uint16_t port, std::uint8_t value) = 0;

  std::uint32_t idle_state() const { return idle_state_; }

 protected:
  void set_idle_state(std::uint32_t state) { idle_state_ = state; }

 private:
  std::uint32_t idle_state_ = 0;
};

class PortBus {
 public:
  PortBus();
  ~PortBus();
  PortBus(const PortBus&) = delete;
  PortBus& operator=(const PortBus&) = delete;

  // The device answers every port from first to last, both included. A later claim of a port
  // takes precedence over an earlier one.
  void claim(std::uint16_t first, std::uint16_t last, PortDevice& device);
  // Removes every claim of the device.
  void release(PortDevice& device);

  // The device that answers the port: the newest claim's, or one that reads FLOATING_BUS and
  // ignores writes.
  PortDevice& device_at(std::uint16_t port) const {
    return *pages_[port / PAGE_SIZE][port % PAGE_SIZE];
  }

  std::uint8_t read(std::uint16_t port) { return device_at(port).read(port); }
  void write(std::uint16_t port, std::uint8_t value) { device_at(port).write(port, value); }

 private:
  struct Claim {
    std::uint16_t first;
    std::uint16_t last;
    PortDevice* device;
  };
  static constexpr std::size_t PAGE_SIZE = 0x100;
  static constexpr std::size_t PAGE_COUNT = 0x10000 / PAGE_SIZE;
  using Page = std::array<PortDevice*, PAGE_SIZE>;

  // Fills the pages from the claims, oldest first, so that newer claims overwrite older ones.
  void rebuild();

  std::vector<Claim> claims_;  // newest first
  // The device of every port, by page of PAGE_SIZE ports: a page that no claim touches is the
  // one shared page of the floating bus, so only the pages of claimed ports are made and filled.
  // Two loads find a port's device, as in one flat table of every port.
  std::array<PortDevice* const*, PAGE_COUNT> pages_{};
  std::array<std::unique_ptr<Page>, PAGE_COUNT> claimed_pages_;
  static const Page floating_page_;
};

}  // namespace machine
