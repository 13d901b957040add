// Telling a replayed data frame from a new one and from the protocol's own duplicates, with
// no clock: boots are told apart, never ordered by their numbers.
//
// Every boot of a station has a random 64-bit identifier (never 0, which means "none heard"). A
// request carries its sender's boot and a sequence number that grows with every request of that
// boot; an answer echoes both. An authentic answer that names our boot and the sequence of our
// request was made after that request went out, so it cannot be a replay of anything older: the
// boot it names as its station's own is that station's current one, whatever its number.
//
// A station also hands out tickets, numbers that grow with each one it gives within its boot:
// "verdict other boot" and "echo reply" give one to the request's boot. A data frame carries,
// under its code, its sender's boot and sequence, the destination's boot as the sender last heard
// it, and the ticket the destination gave the sender's boot. The guard keeps, per peer station,
// the peer's current boot as far as it knows (from a frame taken from it, or from an answer to
// one of our requests), the newest ticket a boot of that peer was taken with (the order: a boot
// that holds no newer ticket of ours is not newer than the one we know), and the last data frame
// taken from the current boot, with its verdict.
//
// A data frame is taken only when it names this boot of ours (so nothing made for an earlier run
// of ours is ever taken) and is newer than anything taken from its source: from the current
// boot with a greater sequence number, or from another boot of the source that holds a ticket of
// ours newer than the order (its sender restarted since). The last frame taken is a duplicate,
// answered again with its verdict; anything older is a replay, dropped. A frame for another boot
// of ours, or from a boot of the source we do not know that holds no ticket of ours, is answered
// with our boot and a new ticket (so a sender that has not heard of us sends again), never taken.
//
// The guard is shared by the receive side (admit, settle, issue) and the send side (named, sent,
// learn), each from its own thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "emuboard/network/frame.h"

namespace emuboard {

// A new boot identifier: random, never 0.
std::uint64_t new_boot();

enum class Admission {
  fresh,       // new: offer it to its socket, then settle() the verdict it got
  duplicate,   // the last frame taken from its source: answer again with that verdict
  replay,      // older than what its source has sent since: drop it
  other_boot,  // not to be taken as new: drop it, answer with our boot and a ticket
};

struct AdmissionResult {
  Admission admission;
  // For a duplicate, the verdict to answer with again; nothing while the frame taken last has
  // none yet (its socket has no receive pending, and it waits for one).
  std::optional<FrameKind> verdict;
};

// What an authentic data frame says of the boots.
struct DataClaim {
  std::uint8_t source = 0;
  std::uint64_t boot = 0;  // the sender's
  std::uint32_t sequence = 0;
  std::uint64_t destination_boot = 0;  // as the sender last heard it
  std::uint64_t ticket = 0;            // that we gave the sender's boot
};

// The destination's boot and the ticket it gave ours, to name in a data frame.
struct PeerName {
  std::uint64_t boot = 0;
  std::uint64_t ticket = 0;
};

struct ReplayCounters {
  std::uint64_t taken = 0;             // fresh frames
  std::uint64_t duplicates = 0;        // answered again
  std::uint64_t replays_sequence = 0;  // an older sequence number of the source's current boot
  std::uint64_t replays_boot = 0;      // from a boot of the source older than its current one
  std::uint64_t first_contacts = 0;    // from a sender that has not heard our boot yet
  std::uint64_t other_boot = 0;        // for another boot of ours: a replay, or a sender that
                                       // has not heard of our restart yet
  std::uint64_t unknown_boot = 0;      // from a boot of the source we do not know, no ticket
  std::uint64_t tickets = 0;           // tickets given
  std::uint64_t boots_learned = 0;     // a peer's boot learned from an answer to us

  std::uint64_t replays() const { return replays_sequence + replays_boot; }
};

class ReplayGuard {
 public:
  explicit ReplayGuard(std::uint64_t own_boot) : own_boot_(own_boot) {}

  // Receive side: an authentic data frame.
  AdmissionResult admit(const DataClaim& frame);
  // The verdict of the frame that admit() last found fresh from `source`.
  void settle(std::uint8_t source, FrameKind verdict);
  // A ticket for the boot of a request, newer than every one given before.
  std::uint64_t issue();

  // Send side: what to name in a data frame for `station`; zeros before anything was heard.
  PeerName named(std::uint8_t station) const;
  // A request with this sequence number goes to `station` for the first time.
  void sent(std::uint8_t station, std::uint32_t sequence);
  // An authentic answer from `station` that names our boot and `sequence`, telling the
  // station's boot and a ticket it gave ours. Learned when it answers the last request sent to
  // that station, whether or not that request's exchange still waits; true when learned.
  bool learn(std::uint8_t station, std::uint32_t sequence, std::uint64_t boot,
             std::uint64_t ticket);

  ReplayCounters counters() const;

 private:
  struct Peer {
    std::uint64_t boot = 0;   // its current boot as known, 0 for none
    std::uint64_t order = 0;  // a boot holding no ticket of ours above this is not newer
    bool taken = false;       // a data frame of that boot was taken
    std::uint32_t sequence = 0;
    std::optional<FrameKind> verdict;
    std::uint64_t ticket = 0;  // that `boot` gave our boot, 0 for none
    // Our last request to it, and the tickets we had given when it first went.
    std::optional<std::uint32_t> request;
    std::uint64_t issued_by_request = 0;
  };

  // Makes `boot` the peer's current boot, nothing taken from it yet.
  static void renew(Peer& peer, std::uint64_t boot);

  const std::uint64_t own_boot_;
  mutable std::mutex mutex_;
  std::array<Peer, LAN_STATION_COUNT> peers_;
  std::uint64_t issued_ = 0;
  ReplayCounters counters_;
};

}  // namespace emuboard
