// The wait for an answer: the round-trip estimate of a path, its bounds, its back-off on
// silence and Karn's rule, with round trips timed on the stepped device clock.
#include "emuboard/network/round_trip_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

using emuboard::DeviceClock;
using emuboard::FIRST_CONTACT_WAIT;
using emuboard::LONGEST_WAIT;
using emuboard::RoundTripEstimate;
using emuboard::RoundTripTable;
using emuboard::SHORTEST_LOCAL_WAIT;
using emuboard::SHORTEST_WAIT;
using emuboard::SteppedClock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A request sent on the clock and answered `round_trip` later: the sample it gives.
DeviceClock::Duration answered_after(SteppedClock& clock, DeviceClock::Duration round_trip) {
  const DeviceClock::Time sent = clock.now();
  clock.advance(round_trip);
  return clock.now() - sent;
}

TEST(round_trip_estimate, FirstWaitIsAFewRoundTripsWithinItsBounds) {
  struct Case {
    const char* name;
    DeviceClock::Duration round_trip;
    DeviceClock::Duration first_wait;  // the one sample's round trip and twice half of it twice
  };
  const Case cases[] = {
      {"a loopback round trip: the shortest wait", microseconds(30), SHORTEST_WAIT},
      {"a wire: three round trips", milliseconds(2), milliseconds(6)},
      {"a slow link", milliseconds(45), milliseconds(135)},
      {"a path slower than the longest wait", milliseconds(300), LONGEST_WAIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedClock clock;
    RoundTripEstimate estimate(FIRST_CONTACT_WAIT);
    EXPECT_EQ(estimate.wait(), FIRST_CONTACT_WAIT);
    EXPECT_FALSE(estimate.measured());
    estimate.sample(answered_after(clock, c.round_trip));
    EXPECT_TRUE(estimate.measured());
    EXPECT_EQ(estimate.smoothed(), c.round_trip);
    EXPECT_EQ(estimate.variation(), c.round_trip / 2);
    EXPECT_EQ(estimate.wait(), c.first_wait);
  }
}

TEST(round_trip_estimate, FirstWaitIsBoundedBeforeAnySample) {
  EXPECT_EQ(RoundTripEstimate(microseconds(1)).wait(), SHORTEST_WAIT);
  EXPECT_EQ(RoundTripEstimate(std::chrono::seconds(5)).wait(), LONGEST_WAIT);
}

// Later samples move the estimate by an eighth of their difference, and its variation by a
// quarter of the difference of theirs.
TEST(round_trip_estimate, SamplesAreSmoothedWithTheirVariation) {
  SteppedClock clock;
  RoundTripEstimate estimate(SHORTEST_WAIT);
  estimate.sample(answered_after(clock, milliseconds(8)));  // 8 and 4
  estimate.sample(answered_after(clock, milliseconds(16)));
  EXPECT_EQ(estimate.smoothed(), milliseconds(9));      // 8 + (16 - 8) / 8
  EXPECT_EQ(estimate.variation(), milliseconds(5));     // 4 + (8 - 4) / 4
  EXPECT_EQ(estimate.wait(), milliseconds(9 + 4 * 5));  // the round trip and four variations
  // A steady path narrows the variation, and with it the wait.
  for (int i = 0; i < 40; ++i) estimate.sample(answered_after(clock, milliseconds(9)));
  EXPECT_EQ(estimate.smoothed(), milliseconds(9));
  EXPECT_LT(estimate.variation(), microseconds(10));
  EXPECT_LT(estimate.wait(), milliseconds(10));
  EXPECT_GE(estimate.wait(), milliseconds(9));
}

// Each silence doubles the wait, up to a ceiling a few doublings up and never past the longest
// wait; the doubled wait stays until a sample comes, which ends it.
TEST(round_trip_estimate, SilenceBacksOffUntilASample) {
  struct Case {
    const char* name;
    DeviceClock::Duration round_trip;
    std::vector<DeviceClock::Duration> waits;  // after 0, 1, 2, ... silences
  };
  const Case cases[] = {
      {"loopback",
       microseconds(30),
       {milliseconds(1), milliseconds(2), milliseconds(4), milliseconds(8), milliseconds(8)}},
      {"a slow link",
       milliseconds(40),
       {milliseconds(120), milliseconds(240), LONGEST_WAIT, LONGEST_WAIT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedClock clock;
    RoundTripEstimate estimate(FIRST_CONTACT_WAIT);
    estimate.sample(answered_after(clock, c.round_trip));
    for (const DeviceClock::Duration wait : c.waits) {
      EXPECT_EQ(estimate.wait(), wait);
      EXPECT_EQ(estimate.ceiling(), c.waits.back());
      estimate.silence();
    }
    EXPECT_EQ(estimate.linger(),
              emuboard::LINGER_WAITS * std::max(c.waits.back(), emuboard::LINGER_LEAST_WAIT));
    estimate.sample(answered_after(clock, c.round_trip));
    EXPECT_LE(estimate.wait(), c.waits.front()) << "the back-off ends with a sample";
  }
}

// Karn's rule lives with the caller, which samples only requests sent once: an estimate that
// only meets silence keeps its backed-off wait, exchange after exchange.
TEST(round_trip_estimate, BackOffHoldsWithoutASample) {
  RoundTripEstimate estimate(milliseconds(10));
  estimate.silence();
  estimate.silence();
  EXPECT_EQ(estimate.wait(), milliseconds(40));
  EXPECT_EQ(estimate.wait(), milliseconds(40)) << "looking changes nothing";
  EXPECT_FALSE(estimate.measured());
}

// A station on this host begins at the shortest wait; one on another host waits for a first
// contact until some station there is measured, and then begins like it.
TEST(round_trip_table, PathsBeginByWhereTheirStationIs) {
  constexpr std::uint8_t HERE = 3;
  constexpr std::uint8_t AFAR = 7;
  constexpr std::uint8_t ALSO_AFAR = 9;
  std::bitset<LAN_STATION_COUNT> on_this_host;
  on_this_host.set(HERE);
  RoundTripTable table(on_this_host);
  EXPECT_EQ(table.wait(HERE), SHORTEST_LOCAL_WAIT);
  EXPECT_EQ(table.wait(AFAR), FIRST_CONTACT_WAIT);
  EXPECT_EQ(table.wait(ALSO_AFAR), FIRST_CONTACT_WAIT);

  SteppedClock clock;
  table.sample(AFAR, answered_after(clock, milliseconds(40)));
  EXPECT_EQ(table.wait(AFAR), milliseconds(120));
  // Begun before the sample: it keeps its own first wait.
  EXPECT_EQ(table.wait(ALSO_AFAR), FIRST_CONTACT_WAIT);
  constexpr std::uint8_t NEW_AFAR = 11;
  EXPECT_EQ(table.wait(NEW_AFAR), milliseconds(120)) << "begins like the one measured";
  EXPECT_FALSE(table.estimate(NEW_AFAR).measured());
  EXPECT_EQ(table.wait(HERE), SHORTEST_LOCAL_WAIT) << "a path here is not like one afar";

  // Its own first sample replaces the likeness outright.
  table.sample(NEW_AFAR, answered_after(clock, milliseconds(2)));
  EXPECT_EQ(table.wait(NEW_AFAR), milliseconds(6));
  table.silence(HERE);
  EXPECT_EQ(table.wait(HERE), 2 * SHORTEST_LOCAL_WAIT);
  EXPECT_EQ(table.estimate(HERE).wait(), 2 * SHORTEST_LOCAL_WAIT);
}

}  // namespace

// A station that took a message lingers for its sender's repeats: on this host by its own
// estimate of the path, which the sender shares; for a sender on another host long enough for
// the longest waits that sender may use, whatever our own estimate of the path says.
TEST(round_trip_table, LingersForRepeatsOfASenderByWhereItIs) {
  constexpr std::uint8_t HERE = 3;
  constexpr std::uint8_t AFAR = 9;
  std::bitset<LAN_STATION_COUNT> on_this_host;
  on_this_host.set(HERE);
  RoundTripTable table(on_this_host);
  SteppedClock clock;
  table.sample(HERE, answered_after(clock, microseconds(30)));
  table.sample(AFAR, answered_after(clock, microseconds(30)));
  EXPECT_EQ(table.linger(HERE), emuboard::LINGER_WAITS * emuboard::LINGER_LEAST_WAIT);
  EXPECT_EQ(table.linger(AFAR), emuboard::LINGER_WAITS * LONGEST_WAIT)
      << "a fast path measured here says nothing of the sender's first-contact wait";
}

// The gaps between a sender's repeats show its waits: on this host a sender whose repeats came
// close together is lingered for by the ceiling those waits lead to, never by less than the
// least ceiling, and never longer than without them; a sender afar is waited for as before.
TEST(round_trip_table, RepeatsCloseTogetherShortenTheLingerOnThisHostOnly) {
  constexpr std::uint8_t HERE = 3;
  constexpr std::uint8_t AFAR = 9;
  std::bitset<LAN_STATION_COUNT> on_this_host;
  on_this_host.set(HERE);
  RoundTripTable table(on_this_host);
  using emuboard::LEAST_CEILING;
  using emuboard::LINGER_LEAST_WAIT;
  using emuboard::LINGER_WAITS;
  struct Case {
    const char* name;
    std::uint8_t station;
    std::optional<emuboard::DeviceClock::Duration> gap;
    emuboard::DeviceClock::Duration linger;
  };
  const Case cases[] = {
      {"no repeat: the least wait of a sender", HERE, std::nullopt,
       LINGER_WAITS * LINGER_LEAST_WAIT},
      {"repeats a wait of the shortest apart", HERE, SHORTEST_LOCAL_WAIT,
       LINGER_WAITS * LEAST_CEILING},
      {"repeats 2 ms apart", HERE, milliseconds(2), LINGER_WAITS * milliseconds(16)},
      {"repeats further apart than the least wait shows", HERE, milliseconds(20),
       LINGER_WAITS * LINGER_LEAST_WAIT},
      {"a sender afar", AFAR, microseconds(500), LINGER_WAITS * LONGEST_WAIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.linger(c.station, c.gap), c.linger);
  }
}

// A path on this host begins at the shortest local wait and backs off, silence by silence, to
// the least ceiling: a silent station here is asked no more often than one whose waits begin
// at the shortest wait.
TEST(round_trip_table, ALocalPathBacksOffToTheLeastCeiling) {
  constexpr std::uint8_t HERE = 3;
  std::bitset<LAN_STATION_COUNT> on_this_host;
  on_this_host.set(HERE);
  RoundTripTable table(on_this_host);
  std::vector<emuboard::DeviceClock::Duration> waits;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(table.wait(HERE));
    table.silence(HERE);
  }
  const std::vector<emuboard::DeviceClock::Duration> expected = {
      microseconds(200),  microseconds(400),  microseconds(800), microseconds(1600),
      microseconds(3200), microseconds(6400), milliseconds(8),   milliseconds(8)};
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(emuboard::LEAST_CEILING, milliseconds(8));
}

// The tries that silence alone gives a request within its budget: one at the start and one
// each time a wait runs out before the budget does, the waits doubling up to the ceiling.
TEST(round_trip_estimate, TriesInSilenceCountEveryWaitThatEndsWithinTheBudget) {
  using emuboard::LEAST_CEILING;
  struct Case {
    const char* name;
    RoundTripEstimate path;
    DeviceClock::Duration budget;
    int tries;
  };
  // A path on this host waits 0.2, 0.4, 0.8, 1.6, 3.2 and 6.4 ms (12.6 ms in all), then
  // LEAST_CEILING's 8 ms: within 2.5 s 7 tries, and one at each 8 ms below 2487.4 ms, 310.
  // First contact afar waits 250 ms, then LONGEST_WAIT's 400: tries at 0, 250, 650 ... 2250 ms.
  const RoundTripEstimate local(SHORTEST_LOCAL_WAIT, SHORTEST_LOCAL_WAIT);
  static_assert(SHORTEST_LOCAL_WAIT == microseconds(200) && LEAST_CEILING == milliseconds(8));
  static_assert(FIRST_CONTACT_WAIT == milliseconds(250) && LONGEST_WAIT == milliseconds(400));
  const Case cases[] = {
      {"this host, a message's budget", local, milliseconds(2500), 7 + 310},
      {"this host, a budget that ends on a try", local, microseconds(12600 + 16000), 7 + 1},
      {"this host, one more", local, microseconds(12600 + 16001), 7 + 2},
      {"this host, within the first wait", local, microseconds(150), 1},
      {"first contact afar, a message's budget", RoundTripEstimate(FIRST_CONTACT_WAIT),
       milliseconds(2500), 7},
      {"first contact afar, an echo's budget", RoundTripEstimate(FIRST_CONTACT_WAIT),
       milliseconds(600), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.path.tries_in_silence(c.budget), c.tries);
  }
}
