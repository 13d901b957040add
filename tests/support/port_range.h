// The 64 UDP station ports of one port base on 127.0.0.1, reserved for one test or benchmark
// process. Bases are multiples of 64 below the system's ephemeral ports, so no two
// reservations overlap; a reservation is claimed by binding the TCP port at its base (TCP and
// UDP ports are apart) and held for the object's life, and its UDP ports were free when taken.
#pragma once

#include <cstdint>

namespace testing_support {

class PortRange {
 public:
  PortRange();
  ~PortRange();
  PortRange(const PortRange&) = delete;
  PortRange& operator=(const PortRange&) = delete;

  std::uint16_t base() const { return base_; }
  std::uint16_t port(std::uint8_t station) const {
    return static_cast<std::uint16_t>(base_ + station);
  }

 private:
  int claim_ = -1;
  std::uint16_t base_ = 0;
};

}  // namespace testing_support
