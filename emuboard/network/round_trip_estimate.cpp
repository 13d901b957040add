#include "emuboard/network/round_trip_estimate.h"

#include <algorithm>

namespace emuboard {
namespace {

// RFC 6298's gains (1/8 for the round trip, 1/4 for its variation) and the variations added.
constexpr int SMOOTHING = 8;
constexpr int VARIATION_SMOOTHING = 4;
constexpr int VARIATIONS = 4;
// Enough doublings for the shortest local wait to reach the least ceiling, and the shortest
// wait the longest back-off.
constexpr int MOST_DOUBLINGS = BACK_OFF_DOUBLINGS + 4;
static_assert(SHORTEST_LOCAL_WAIT * (1 << MOST_DOUBLINGS) >= LEAST_CEILING &&
              SHORTEST_WAIT * (1 << MOST_DOUBLINGS) >= LONGEST_BACK_OFF);

}  // namespace

// bounded reads shortest_, so that member must stay declared, and so initialised, before
// first_wait_.
RoundTripEstimate::RoundTripEstimate(Duration first_wait, Duration shortest)
    : shortest_(shortest), first_wait_(bounded(first_wait)) {}

DeviceClock::Duration RoundTripEstimate::bounded(Duration wait) const {
  return std::clamp(wait, shortest_, LONGEST_WAIT);
}

DeviceClock::Duration RoundTripEstimate::linger(std::optional<Duration> repeat_gap) const {
  Duration longest = LINGER_LEAST_WAIT;
  // With a ceiling of 8 ms, no repeat gives 6 * 50 = 300 ms, and repeats 1 ms apart give 6 * 8 =
  // 48 ms. A wide gap cannot lengthen the linger: 100 ms leads to 400, and the 50 stays.
  if (repeat_gap) {
    const Duration shown = std::max(*repeat_gap * (1 << BACK_OFF_DOUBLINGS), LEAST_CEILING);
    longest = std::min(longest, std::min(shown, LONGEST_WAIT));
  }
  return LINGER_WAITS * std::max(ceiling(), longest);
}

RoundTripEstimate RoundTripEstimate::on_this_host() {
  RoundTripEstimate estimate(SHORTEST_LOCAL_WAIT, SHORTEST_LOCAL_WAIT);
  estimate.here_ = true;
  return estimate;
}

RoundTripEstimate RoundTripEstimate::like(Duration round_trip) {
  RoundTripEstimate estimate(SHORTEST_WAIT);
  estimate.sample(round_trip);
  // The borrowed values serve for waiting, but the path's first own sample replaces them instead
  // of being blended in. A likeness of 10 ms begins with a wait of 10 + 4 * 5 = 30 ms.
  estimate.measured_ = false;
  return estimate;
}

void RoundTripEstimate::sample(Duration round_trip) {
  round_trip = std::max(round_trip, Duration::zero());
  if (!smoothed_set_ || !measured_) {
    smoothed_ = round_trip;
    variation_ = round_trip / 2;
  } else {
    // From 8 ms with variation 4, a sample of 16 gives error 8, variation 5 and smoothed 9, so a
    // base of 9 + 4 * 5 = 29 ms.
    const Duration error = smoothed_ > round_trip ? smoothed_ - round_trip : round_trip - smoothed_;
    variation_ += (error - variation_) / VARIATION_SMOOTHING;
    smoothed_ += (round_trip - smoothed_) / SMOOTHING;
  }
  measured_ = true;
  smoothed_set_ = true;
  doublings_ = 0;
}

void RoundTripEstimate::silence() { doublings_ = std::min(doublings_ + 1, MOST_DOUBLINGS); }

DeviceClock::Duration RoundTripEstimate::base() const {
  return smoothed_set_ ? bounded(smoothed_ + VARIATIONS * variation_) : first_wait_;
}

DeviceClock::Duration RoundTripEstimate::wait() const {
  return std::min(base() * (1 << doublings_), ceiling());
}

// A path that nothing has measured backs off to the longest back-off, so that a station first
// met across a slow link is not asked ever more often; a measured one (or one on this host),
// whose answers come within its wait, a few doublings. A path whose own wait is longer waits
// that.
DeviceClock::Duration RoundTripEstimate::ceiling() const {
  const Duration doubled = std::max(base() * (1 << BACK_OFF_DOUBLINGS), LEAST_CEILING);
  const Duration longest =
      measured_ || here_ ? std::min(doubled, LONGEST_BACK_OFF) : LONGEST_BACK_OFF;
  return std::max(base(), longest);
}

// Plays the silences on a copy, so the real back-off is untouched. With a base of 100 ms and a
// budget of 1000, tries go at 0, 100, 300 and 700 ms: after the third the wait stays at 400, and
// the 300 ms left round up to one more try, 4 in all.
int RoundTripEstimate::tries_in_silence(Duration budget) const {
  RoundTripEstimate path = *this;
  int tries = 0;
  for (Duration sent{}; sent < budget; ++tries) {
    const Duration wait = path.wait();
    sent += wait;
    path.silence();
    if (path.wait() == wait && sent < budget) {
      // Backed off to the ceiling: the rest of the budget goes in tries of this wait.
      return tries + 1 + static_cast<int>((budget - sent + wait - Duration(1)) / wait);
    }
  }
  return tries;
}

RoundTripTable::RoundTripTable(std::bitset<LAN_STATION_COUNT> on_this_host)
    : on_this_host_(on_this_host) {}

RoundTripEstimate RoundTripTable::begin(std::uint8_t station) const {
  if (on_this_host_[station]) return RoundTripEstimate::on_this_host();
  if (last_afar_) return RoundTripEstimate::like(*last_afar_);
  return RoundTripEstimate(FIRST_CONTACT_WAIT);
}

RoundTripEstimate RoundTripTable::estimate(std::uint8_t station) const {
  const std::optional<RoundTripEstimate>& path = paths_.at(station);
  return path ? *path : begin(station);
}

DeviceClock::Duration RoundTripTable::linger(std::uint8_t station,
                                             std::optional<Duration> repeat_gap) const {
  return estimate(station).linger(repeat_gap);
}

RoundTripEstimate& RoundTripTable::path(std::uint8_t station) {
  std::optional<RoundTripEstimate>& path = paths_.at(station);
  if (!path) path = begin(station);
  return *path;
}

void RoundTripTable::sample(std::uint8_t station, Duration round_trip) {
  RoundTripEstimate& estimate = path(station);
  estimate.sample(round_trip);
  if (!on_this_host_[station]) last_afar_ = estimate.smoothed();
}

}  // namespace emuboard
