#include "machine/bus.h"

#include <algorithm>

namespace machine {
namespace {

class FloatingBus : public PortDevice {
 public:
  std::uint8_t read(std::uint16_t) override { return FLOATING_BUS; }
  void write(std::uint16_t, std::uint8_t) override {}
};
FloatingBus floating_bus;  // holds no state

}  // namespace

PortBus::PortBus() : devices_(std::make_unique<PortDevice*[]>(PORT_COUNT)) { rebuild(); }

PortBus::~PortBus() = default;

void PortBus::claim(std::uint16_t first, std::uint16_t last, PortDevice& device) {
  claims_.insert(claims_.begin(), Claim{first, last, &device});
  rebuild();
}

void PortBus::release(PortDevice& device) {
  std::erase_if(claims_, [&](const Claim& claim) { return claim.device == &device; });
  rebuild();
}

void PortBus::rebuild() {
  std::fill_n(devices_.get(), PORT_COUNT, &floating_bus);
  for (auto claim = claims_.rbegin(); claim != claims_.rend(); ++claim) {
    for (std::uint32_t port = claim->first; port <= claim->last; ++port) {
      devices_[port] = claim->device;
    }
  }
}

}  // namespace machine
