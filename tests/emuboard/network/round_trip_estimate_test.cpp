// The wait for an answer: the round-trip estimate of a path, its bounds, its back-off on
// silence, and the tries it gives an exchange, with round trips timed on the stepped device
// clock.
#include "emuboard/network/round_trip_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "emuboard/network/station_link.h"

namespace {

using emuboard::DeviceClock;
using emuboard::FIRST_CONTACT_WAIT;
using emuboard::LONGEST_BACK_OFF;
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

// Each silence doubles the wait of a measured path, up to a ceiling a few doublings up and
// never past the longest back-off, unless the path's own wait is longer; the doubled wait stays
// until a sample comes, which ends it.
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
      {"a wire",
       milliseconds(2),
       {milliseconds(6), milliseconds(12), milliseconds(24), milliseconds(48), milliseconds(48)}},
      {"a link that stops the back-off early",
       milliseconds(15),
       {milliseconds(45), LONGEST_BACK_OFF, LONGEST_BACK_OFF}},
      {"a link slower than the longest back-off: its own wait",
       milliseconds(40),
       {milliseconds(120), milliseconds(120)}},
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

// An estimate that only meets silence keeps its backed-off wait, exchange after exchange.
TEST(round_trip_estimate, BackOffHoldsWithoutASample) {
  RoundTripEstimate estimate(milliseconds(10));
  estimate.silence();
  estimate.silence();
  EXPECT_EQ(estimate.wait(), milliseconds(40));
  EXPECT_EQ(estimate.wait(), milliseconds(40)) << "looking changes nothing";
  EXPECT_FALSE(estimate.measured());
}

// A path afar that nothing has measured, first met or like one measured there, begins with
// short waits and backs off to the longest back-off, however short its first wait: a slow path
// is found by its first answer, and a silent station is not asked ever more often.
TEST(round_trip_estimate, AnUnmeasuredPathAfarBacksOffToTheLongestBackOff) {
  struct Case {
    const char* name;
    RoundTripEstimate path;
    std::vector<DeviceClock::Duration> waits;
  };
  const Case cases[] = {
      {"first contact",
       RoundTripEstimate(FIRST_CONTACT_WAIT),
       {milliseconds(25), milliseconds(50), LONGEST_BACK_OFF, LONGEST_BACK_OFF}},
      {"like a wire measured there",
       RoundTripEstimate::like(microseconds(300)),
       {milliseconds(1), milliseconds(2), milliseconds(4), milliseconds(8), milliseconds(16),
        milliseconds(32), milliseconds(64), LONGEST_BACK_OFF, LONGEST_BACK_OFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTripEstimate path = c.path;
    for (const DeviceClock::Duration wait : c.waits) {
      EXPECT_EQ(path.wait(), wait);
      EXPECT_EQ(path.ceiling(), LONGEST_BACK_OFF);
      path.silence();
    }
    EXPECT_FALSE(path.measured());
  }
  static_assert(FIRST_CONTACT_WAIT == milliseconds(25) && LONGEST_BACK_OFF == milliseconds(75));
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

// The gaps between a sender's repeats show its waits: on this host a sender whose repeats came
// close together is lingered for by the ceiling those waits lead to, never by less than the
// least ceiling, and never longer than without them. (A sender afar is not lingered for: the
// link keeps its verdict for the driver's next try.)
TEST(round_trip_table, RepeatsCloseTogetherShortenTheLinger) {
  constexpr std::uint8_t HERE = 3;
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
  // First contact afar waits 25 and 50 ms, then LONGEST_BACK_OFF's 75: tries at 0, 25, 75,
  // 150 ... 2475 ms.
  const RoundTripEstimate local = RoundTripEstimate::on_this_host();
  static_assert(SHORTEST_LOCAL_WAIT == microseconds(200) && LEAST_CEILING == milliseconds(8));
  static_assert(FIRST_CONTACT_WAIT == milliseconds(25) && LONGEST_BACK_OFF == milliseconds(75));
  const Case cases[] = {
      {"this host, a message's budget", local, milliseconds(2500), 7 + 310},
      {"this host, a budget that ends on a try", local, microseconds(12600 + 16000), 7 + 1},
      {"this host, one more", local, microseconds(12600 + 16001), 7 + 2},
      {"this host, within the first wait", local, microseconds(150), 1},
      {"first contact afar, an exchange's budget", RoundTripEstimate(FIRST_CONTACT_WAIT),
       milliseconds(2500), 3 + 32},
      {"first contact afar, a budget that ends on a try", RoundTripEstimate(FIRST_CONTACT_WAIT),
       milliseconds(225), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.path.tries_in_silence(c.budget), c.tries);
  }
}

// An echo of a station that answers only one try in four, half the frames lost each way, fails
// when every try does: 0.75 to the power of its tries. The echo's budget gives at least 33 of
// them on every path whose wait is the shortest an echo begins with across a lab's wire (first
// met, like a measured one, measured), so that such a station is missed less than once in 10^4
// echoes. A path slower than the longest back-off waits its own wait, and gets fewer.
TEST(round_trip_estimate, AnEchoMissesAStationAtHalfTheFramesLostLessThanOnceIn10000) {
  constexpr int TRIES_FOR_ONE_IN_10000 = 33;  // 0.75^32 > 10^-4 > 0.75^33
  SteppedClock clock;
  RoundTripEstimate measured(FIRST_CONTACT_WAIT);
  measured.sample(answered_after(clock, microseconds(300)));
  struct Case {
    const char* name;
    RoundTripEstimate path;
  };
  const Case cases[] = {
      {"first contact", RoundTripEstimate(FIRST_CONTACT_WAIT)},
      {"like a wire measured there", RoundTripEstimate::like(microseconds(300))},
      {"a wire, measured", measured},
      {"this host", RoundTripEstimate::on_this_host()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int tries = c.path.tries_in_silence(emuboard::ECHO_SCHEDULE.budget);
    EXPECT_GE(tries, TRIES_FOR_ONE_IN_10000);
    EXPECT_LT(std::pow(0.75, tries), 1e-4);
  }
  EXPECT_GE(std::pow(0.75, TRIES_FOR_ONE_IN_10000 - 1), 1e-4);
}
