// The 64 UDP station ports of one port base on 127.0.0.1, reserved for one test or benchmark
// process. Bases are multiples of 64 below the programs' default base, so no two reservations
// overlap and none meets a round trip a person runs meanwhile. A reservation is claimed by
// binding the TCP port at its base (TCP and UDP ports are apart) and held for the object's
// life; its UDP ports were free when it was taken.
#pragma once

#include <netinet/in.h>
#include <cstdint>

namespace testing_support {

// The address of a port on 127.0.0.1, and binding a socket to it.
sockaddr_in loopback_address(std::uint16_t port);
bool bind_loopback(int fd, std::uint16_t port);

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
