/*
 * Keeps one record per peer station, shared by both directions under one mutex. On receipt, admit
 * judges a frame and records a fresh one without a verdict; settle fills that in, so that a repeat
 * finds it. On sending, sent notes the request, learn accepts only an answer to that request, and
 * named hands what was learned to the next data frame.
 */
#include "emuboard/network/replay_guard.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace emuboard {

std::uint64_t new_boot() {
  if (::sodium_init() < 0) throw std::runtime_error("the cryptography library cannot start");
  std::uint64_t boot = 0;
  while (boot == 0) ::randombytes_buf(&boot, sizeof boot);
  return boot;
}

// `order` and the request fields are kept: `order` must outlive the boot, or frames of an earlier
// boot could pass as new.
void ReplayGuard::renew(Peer& peer, std::uint64_t boot) {
  peer.boot = boot;
  peer.taken = false;
  peer.sequence = 0;
  peer.verdict.reset();
  peer.ticket = 0;  // a ticket of its earlier boot means nothing to this one
}

AdmissionResult ReplayGuard::admit(const DataClaim& frame) {
  const std::lock_guard lock(mutex_);
  // A zero boot must stop here: it would equal the `boot` of a peer not heard yet.
  if (frame.destination_boot != own_boot_ || frame.source >= peers_.size() || frame.boot == 0) {
    ++(frame.destination_boot == 0 ? counters_.first_contacts : counters_.other_boot);
    return {Admission::other_boot, std::nullopt};
  }
  Peer& peer = peers_[frame.source];
  if (frame.boot == peer.boot) {
    // `taken` keeps a boot known only from an answer from being judged by the zero in `sequence`.
    if (peer.taken && frame.sequence == peer.sequence) {
      ++counters_.duplicates;
      return {Admission::duplicate, peer.verdict};
    }
    if (peer.taken && frame.sequence < peer.sequence) {
      ++counters_.replays_sequence;
      return {Admission::replay, std::nullopt};
    }
  } else {
    // Another boot of the source: newer than the known one only with a newer ticket of ours.
    if (frame.ticket == 0 || frame.ticket > issued_) {
      ++counters_.unknown_boot;
      return {Admission::other_boot, std::nullopt};
    }
    // With `order` 5 and 7 tickets given, ticket 5 is a replay, 6 is taken and becomes the order,
    // and 8 was turned away above.
    if (frame.ticket <= peer.order) {
      ++counters_.replays_boot;
      return {Admission::replay, std::nullopt};
    }
    renew(peer, frame.boot);
    peer.order = frame.ticket;
  }
  peer.taken = true;
  peer.sequence = frame.sequence;
  peer.verdict.reset();
  ++counters_.taken;
  return {Admission::fresh, std::nullopt};
}

void ReplayGuard::settle(std::uint8_t source, FrameKind verdict) {
  const std::lock_guard lock(mutex_);
  // No sequence is given: the verdict goes to the frame taken last, so settle must come before
  // admit takes another from this source.
  if (source < peers_.size()) peers_[source].verdict = verdict;
}

std::uint64_t ReplayGuard::issue() {
  const std::lock_guard lock(mutex_);
  ++counters_.tickets;
  return ++issued_;
}

PeerName ReplayGuard::named(std::uint8_t station) const {
  const std::lock_guard lock(mutex_);
  if (station >= peers_.size()) return {};
  return {peers_[station].boot, peers_[station].ticket};
}

void ReplayGuard::sent(std::uint8_t station, std::uint32_t sequence) {
  const std::lock_guard lock(mutex_);
  if (station >= peers_.size()) return;
  peers_[station].request = sequence;
  peers_[station].issued_by_request = issued_;
}

bool ReplayGuard::learn(std::uint8_t station, std::uint32_t sequence, std::uint64_t boot,
                        std::uint64_t ticket) {
  const std::lock_guard lock(mutex_);
  if (station >= peers_.size() || boot == 0) return false;
  Peer& peer = peers_[station];
  // An empty `request` equals no sequence, so nothing is learned before the first sent().
  if (peer.request != sequence) return false;
  if (boot != peer.boot) {
    renew(peer, boot);
    // The answer was made after our request went: every boot that held a ticket of ours by
    // then is this one or an earlier one.
    peer.order = std::max(peer.order, peer.issued_by_request);
  }
  peer.ticket = ticket;
  ++counters_.boots_learned;
  return true;
}

ReplayCounters ReplayGuard::counters() const {
  const std::lock_guard lock(mutex_);
  return counters_;
}

}  // namespace emuboard
