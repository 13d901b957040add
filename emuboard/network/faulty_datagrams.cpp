/*
 * Decides by drawn numbers whether each datagram sent is dropped, passed on once or passed on
 * twice.
 */
#include "emuboard/network/faulty_datagrams.h"

#include <random>
#include <utility>

namespace emuboard {
namespace {

constexpr int PERCENT = 100;

}  // namespace

FaultyDatagrams::Draw FaultyDatagrams::random_draw(std::optional<std::uint32_t> seed) {
  std::mt19937 random(seed ? *seed : std::random_device()());
  // The lambda owns the generator and is mutable because each draw advances it; a copy of the Draw
  // would repeat the same sequence from there.
  return [random]() mutable { return std::uniform_int_distribution<int>(0, PERCENT - 1)(random); };
}

FaultyDatagrams::FaultyDatagrams(std::unique_ptr<Datagrams> below, const DatagramFaults& faults,
                                 Draw draw, LossObserver* observer)
    : below_(std::move(below)), faults_(faults), observer_(observer), draw_(std::move(draw)) {}

FaultCounters FaultyDatagrams::counters() const {
  const std::lock_guard lock(mutex_);
  return counters_;
}

bool FaultyDatagrams::strikes(std::uint8_t percent) {
  if (percent == 0) return false;
  // With draws from 0 to 99, 30 percent is struck by 0 to 29, and 100 percent by every draw.
  return draw_() < percent;
}

void FaultyDatagrams::send(std::uint8_t station, std::span<const std::uint8_t> bytes) {
  if (!below_->reaches(station)) return;
  bool lost = false;
  bool twice = false;
  {
    // The lock covers the draws and counters only; the observer and the layer below are called
    // after it is released.
    const std::lock_guard lock(mutex_);
    lost = strikes(faults_.loss_percent);
    // A lost datagram is never doubled: with both faults at 10 percent, about 9 in 100 sent go
    // twice.
    twice = !lost && strikes(faults_.duplicate_percent);
    if (lost) ++counters_.lost;
    if (twice) ++counters_.doubled;
  }
  if (lost) {
    if (observer_ != nullptr) observer_->lost(bytes, "lost (loss fault)");
    return;
  }
  below_->send(station, bytes);
  if (twice) below_->send_again(station, bytes, "sent again (duplicate fault)");
}

}  // namespace emuboard
