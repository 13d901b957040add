#include "machine/bus.h"

#include <algorithm>

namespace machine {

void PortBus::claim(std::uint16_t first, std::uint16_t last, PortDevice& device) {
  claims_.insert(claims_.begin(), Claim{first, last, &device});
}

void PortBus::release(PortDevice& device) {
  std::erase_if(claims_, [&](const Claim& claim) { return claim.device == &device; });
}

PortDevice* PortBus::device_at(std::uint16_t port) const {
  for (const Claim& claim : claims_) {
    if (port >= claim.first && port <= claim.last) return claim.device;
  }
  return nullptr;
}

std::uint8_t PortBus::read(std::uint16_t port) {
  PortDevice* device = device_at(port);
  return device != nullptr ? device->read(port) : FLOATING_BUS;
}

void PortBus::write(std::uint16_t port, std::uint8_t value) {
  if (PortDevice* device = device_at(port)) device->write(port, value);
}

}  // namespace machine
