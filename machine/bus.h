// The I/O port bus: devices claim ranges of 16-bit port numbers and answer 8-bit reads and
// writes. A port that no device claims floats: it reads 0xFF and ignores writes.
#pragma once

#include <cstdint>
#include <vector>

namespace machine {

inline constexpr std::uint8_t FLOATING_BUS = 0xFF;

// A device on the bus. Its read and write are called on the program's main thread.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual std::uint8_t read(std::uint16_t port) = 0;
  virtual void write(std::uint16_t port, std::uint8_t value) = 0;
};

class PortBus {
 public:
  // The device answers every port from first to last, both included. A later claim of a port
  // takes precedence over an earlier one.
  void claim(std::uint16_t first, std::uint16_t last, PortDevice& device);
  // Removes every claim of the device.
  void release(PortDevice& device);

  std::uint8_t read(std::uint16_t port);
  void write(std::uint16_t port, std::uint8_t value);

 private:
  struct Claim {
    std::uint16_t first;
    std::uint16_t last;
    PortDevice* device;
  };
  PortDevice* device_at(std::uint16_t port) const;

  std::vector<Claim> claims_;  // newest first
};

}  // namespace machine
