// Telling a replayed data frame from a new one and from the protocol's own duplicates.
//
// Every boot of a station has an epoch, its boot time in microseconds of the wall clock, so a
// station's epochs grow from one run to the next. A data frame carries, under its code, the
// sender's epoch and sequence number (which grows with every request within an epoch) and the
// epoch of the destination as the sender last heard it (0 before it has heard any). Every
// answer carries the answering station's own epoch. The guard keeps, per peer station, the
// newest epoch heard from it and the last data frame taken in that epoch, with its verdict.
//
// A data frame is taken only when it names this boot of ours as its destination (so nothing
// made before we started, for an earlier run of ours, is ever taken) and it is newer than
// anything taken from its source: a newer epoch (its sender restarted), or a greater sequence
// number in the same epoch. The last frame taken is a duplicate, answered again with its
// verdict; anything older is a replay. A frame for another boot of ours is answered with our
// epoch (so a sender that has not heard of our restart sends again), never taken.
//
// The guard is shared by the receive side (admit, settle) and the send side (peer_epoch,
// learn), each from its own thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "emuboard/network/frame.h"

namespace emuboard {

// The epoch of a boot at `now`: microseconds since 1970, and never 0, which means "not heard".
std::uint64_t boot_epoch(std::chrono::system_clock::time_point now);

enum class Admission {
  fresh,       // new: offer it to its socket, then settle() the verdict it got
  duplicate,   // the last frame taken from its source: answer again with that verdict
  replay,      // older than what its source has sent since: drop it
  other_boot,  // made for another boot of this station: drop it, answer with our epoch
};

struct AdmissionResult {
  Admission admission;
  // For a duplicate, the verdict to answer with again; nothing while the frame taken last has
  // none yet (its socket has no receive pending, and it waits for one).
  std::optional<FrameKind> verdict;
};

struct ReplayCounters {
  std::uint64_t taken = 0;             // fresh frames
  std::uint64_t duplicates = 0;        // answered again
  std::uint64_t replays_sequence = 0;  // an older sequence number of the source's epoch
  std::uint64_t replays_epoch = 0;     // an older epoch of the source
  std::uint64_t first_contacts = 0;    // from a sender that has not heard our epoch yet
  std::uint64_t other_boot = 0;        // for another boot of ours: a replay, or a sender that
                                       // has not heard of our restart yet

  std::uint64_t replays() const { return replays_sequence + replays_epoch; }
};

class ReplayGuard {
 public:
  explicit ReplayGuard(std::uint64_t own_epoch) : own_epoch_(own_epoch) {}

  std::uint64_t own_epoch() const { return own_epoch_; }

  // Receive side: an authentic data frame from `source`.
  AdmissionResult admit(std::uint8_t source, std::uint64_t source_epoch, std::uint32_t sequence,
                        std::uint64_t destination_epoch);
  // The verdict of the frame that admit() last found fresh from `source`.
  void settle(std::uint8_t source, FrameKind verdict);

  // Send side: the epoch to name in a data frame for `station`, 0 before any was heard.
  std::uint64_t peer_epoch(std::uint8_t station) const;
  // The epoch in an authentic answer to one of our own requests. An epoch never goes back: a
  // smaller one than already heard is ignored.
  void learn(std::uint8_t station, std::uint64_t epoch);

  ReplayCounters counters() const;

 private:
  struct Peer {
    std::uint64_t epoch = 0;  // the newest heard, 0 for none
    bool taken = false;       // a data frame of that epoch was taken
    std::uint32_t sequence = 0;
    std::optional<FrameKind> verdict;
  };

  const std::uint64_t own_epoch_;
  mutable std::mutex mutex_;
  std::array<Peer, LAN_STATION_COUNT> peers_;
  ReplayCounters counters_;
};

}  // namespace emuboard
