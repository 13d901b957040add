/*
 * Routes port accesses through a page table rebuilt from the list of claims at every claim or
 * release. Lookups then need no search, and the cost falls on the rare changes. Unclaimed ports
 * lead to one shared stateless device.
 */
#include "machine/bus.h"

#include <algorithm>

namespace machine {
namespace {

class FloatingBus final : public PortDevice {
 public:
  std::uint8_t read(std::uint16_t) override { return FLOATING_BUS; }
  void write(std::uint16_t, std::uint8_t) override {}
};
FloatingBus floating_bus;  // holds no state

}  // namespace

// Every page that no claim touches.
constinit const PortBus::Page PortBus::floating_page_ = [] {
  Page page{};
  page.fill(&floating_bus);
  return page;
}();

PortBus::PortBus() { rebuild(); }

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
  pages_.fill(floating_page_.data());
  for (std::unique_ptr<Page>& page : claimed_pages_) page.reset();
  for (auto claim = claims_.rbegin(); claim != claims_.rend(); ++claim) {
    // The 32-bit counter lets a claim ending at 0xFFFF finish instead of wrapping to 0.
    for (std::uint32_t port = claim->first; port <= claim->last; ++port) {
      std::unique_ptr<Page>& page = claimed_pages_[port / PAGE_SIZE];
      if (page == nullptr) {
        // Starts as a copy of the floating page, so a claim of 0x120-0x127 leaves page 1's other
        // ports floating.
        page = std::make_unique<Page>(floating_page_);
        pages_[port / PAGE_SIZE] = page->data();
      }
      (*page)[port % PAGE_SIZE] = claim->device;
    }
  }
}

}  // namespace machine
