// How long to wait for the answer to a request, from the round trips measured on its path: a
// smoothed round trip and its variation, as TCP keeps them (Jacobson's estimator, with the
// gains and the four variations of RFC 6298). Every answer names the frame it answers and the
// time that frame went (frame.h), so every answer is a sample, an answer to a request sent
// again included. The wait is bounded below near a millisecond (a fifth of one for a path on
// this host), so that a lost frame costs little more than its round trip, and above well inside
// the driver's 3 seconds, so that a message gets several tries before its budget is spent.
// Each silence doubles the wait, up to a ceiling a few doublings above it and never past
// LONGEST_BACK_OFF (unless the path's own wait is longer), and the doubled wait holds until an
// answer gives a new sample. A path that nothing has measured yet begins with short waits and
// backs off to LONGEST_BACK_OFF.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>

#include "emuboard/device/device_clock.h"
#include "lanboard/board_map.h"

namespace emuboard {

// The shortest and longest wait for an answer; the shortest on this host, where a round trip
// between two processes takes tens of microseconds.
inline constexpr DeviceClock::Duration SHORTEST_WAIT = std::chrono::milliseconds(1);
inline constexpr DeviceClock::Duration SHORTEST_LOCAL_WAIT = std::chrono::microseconds(200);
inline constexpr DeviceClock::Duration LONGEST_WAIT = std::chrono::milliseconds(400);
// The first wait for a station on another host, before any station there has answered: short,
// since the first answer to any try measures the path, however slow (a few hundred
// microseconds on a wire, seconds on the slowest links of a lab, with the address found on the
// way).
inline constexpr DeviceClock::Duration FIRST_CONTACT_WAIT = std::chrono::milliseconds(25);
// The longest that silence stretches a wait: a request goes again at least this often (unless
// its path's own wait is longer), so that a station that answers only one try in four (half the
// frames lost each way) still gets the tries of round_trip_estimate_test's count within an
// exchange's budget.
inline constexpr DeviceClock::Duration LONGEST_BACK_OFF = std::chrono::milliseconds(75);
// Silences that double the wait of a measured path, or of one on this host; the wait stops
// growing after that many, or at LEAST_CEILING when that is higher (a path on this host begins
// below SHORTEST_WAIT): a station that stays silent is not asked more often than one whose
// waits begin at SHORTEST_WAIT.
inline constexpr int BACK_OFF_DOUBLINGS = 3;
inline constexpr DeviceClock::Duration LEAST_CEILING = SHORTEST_WAIT * (1 << BACK_OFF_DOUBLINGS);
// How many of a path's longest waits a station that took a message waits, after it last
// answered it, for its sender's confirmation or its next repeat: a sender that had not heard
// the answer sends again within one longest wait, so that many repeats lost in a row are rare
// even at half the frames lost. The sender's estimate of the path may be longer than ours (a
// slow first answer, a loaded host), so a longest wait counts as at least LINGER_LEAST_WAIT,
// unless the sender showed shorter waits by the gaps between its repeats (linger()).
inline constexpr int LINGER_WAITS = 6;
inline constexpr DeviceClock::Duration LINGER_LEAST_WAIT = std::chrono::milliseconds(50);

static_assert(SHORTEST_LOCAL_WAIT < SHORTEST_WAIT && SHORTEST_WAIT < FIRST_CONTACT_WAIT &&
              FIRST_CONTACT_WAIT < LONGEST_BACK_OFF && LONGEST_BACK_OFF < LONGEST_WAIT);
static_assert(LEAST_CEILING < LONGEST_BACK_OFF);
static_assert(LONGEST_WAIT * 5 < std::chrono::seconds(3),
              "several tries fit into the 3 seconds the driver waits for a result");

class RoundTripEstimate {
 public:
  using Duration = DeviceClock::Duration;

  // A path to another host with no sample yet, whose first wait is `first_wait`; every wait is
  // at least `shortest`.
  explicit RoundTripEstimate(Duration first_wait, Duration shortest = SHORTEST_WAIT);
  // A path on this host, not measured yet: it begins at SHORTEST_LOCAL_WAIT and, as a measured
  // one does, backs off no further than a few doublings.
  static RoundTripEstimate on_this_host();
  // A path not measured yet that is likely like one whose smoothed round trip is `like`: its
  // first wait is what that one sample would give.
  static RoundTripEstimate like(Duration round_trip);

  // The round trip of a frame, from its transmission to its answer, less what the answering
  // station held it. Ends any back-off.
  void sample(Duration round_trip);
  // A wait ran out in silence: the next wait is twice as long, up to the ceiling.
  void silence();

  // The wait for the answer to the next transmission.
  Duration wait() const;
  // The longest wait that silence leads to from the current estimate.
  Duration ceiling() const;
  // How many times a request goes, from this estimate on, when every wait runs out in silence
  // and it gives up `budget` after its first transmission.
  int tries_in_silence(Duration budget) const;
  // How long a station that answered a request of this path's partner waits for more of it.
  // Where the partner's repeats came `repeat_gap` apart at the closest, its waits began no
  // longer, and none of its later ones is longer than the ceiling they lead to: no longest wait
  // need then count as more.
  Duration linger(std::optional<Duration> repeat_gap = std::nullopt) const;

  bool measured() const { return measured_; }
  Duration smoothed() const { return smoothed_; }
  Duration variation() const { return variation_; }

 private:
  Duration base() const;
  Duration bounded(Duration wait) const;

  Duration shortest_;
  bool here_ = false;          // on this host
  bool measured_ = false;      // from a sample of its own
  bool smoothed_set_ = false;  // from a sample, its own or its likeness's
  Duration first_wait_;
  Duration smoothed_{};
  Duration variation_{};
  int doublings_ = 0;
};

// The estimate of every partner's path, each begun when first needed: a station on this host
// begins at the shortest wait; one on another host like the last one measured there, or at
// FIRST_CONTACT_WAIT before any is.
class RoundTripTable {
 public:
  using Duration = DeviceClock::Duration;

  // Which stations are on this host, where a round trip takes microseconds.
  explicit RoundTripTable(std::bitset<LAN_STATION_COUNT> on_this_host);

  void sample(std::uint8_t station, Duration round_trip);
  void silence(std::uint8_t station) { path(station).silence(); }
  Duration wait(std::uint8_t station) { return path(station).wait(); }
  // How long a station that answered a request of `station`, on this host, waits for more of
  // it. The sender's waits come from its own estimate of the path, which we cannot see, but on
  // this host both ends measure the same microseconds, and the gaps between the sender's
  // repeats (if it repeated, `repeat_gap` at the closest) show its waits.
  Duration linger(std::uint8_t station, std::optional<Duration> repeat_gap = std::nullopt) const;
  // The station's estimate as it stands, or as it would begin.
  RoundTripEstimate estimate(std::uint8_t station) const;
  bool on_this_host(std::uint8_t station) const { return on_this_host_[station]; }

 private:
  RoundTripEstimate& path(std::uint8_t station);
  RoundTripEstimate begin(std::uint8_t station) const;

  std::bitset<LAN_STATION_COUNT> on_this_host_;
  std::array<std::optional<RoundTripEstimate>, LAN_STATION_COUNT> paths_;
  std::optional<Duration> last_afar_;  // the smoothed round trip last measured off this host
};

}  // namespace emuboard
