#include "emuboard/network/replay_guard.h"

namespace emuboard {

std::uint64_t boot_epoch(std::chrono::system_clock::time_point now) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  return micros > 0 ? static_cast<std::uint64_t>(micros) : 1;
}

AdmissionResult ReplayGuard::admit(std::uint8_t source, std::uint64_t source_epoch,
                                   std::uint32_t sequence, std::uint64_t destination_epoch) {
  const std::lock_guard lock(mutex_);
  if (destination_epoch != own_epoch_ || source >= peers_.size()) {
    ++(destination_epoch == 0 ? counters_.first_contacts : counters_.other_boot);
    return {Admission::other_boot, std::nullopt};
  }
  Peer& peer = peers_[source];
  if (source_epoch < peer.epoch) {
    ++counters_.replays_epoch;
    return {Admission::replay, std::nullopt};
  }
  if (source_epoch == peer.epoch && peer.taken) {
    if (sequence == peer.sequence) {
      ++counters_.duplicates;
      return {Admission::duplicate, peer.verdict};
    }
    if (sequence < peer.sequence) {
      ++counters_.replays_sequence;
      return {Admission::replay, std::nullopt};
    }
  }
  peer = Peer{source_epoch, true, sequence, std::nullopt};
  ++counters_.taken;
  return {Admission::fresh, std::nullopt};
}

void ReplayGuard::settle(std::uint8_t source, FrameKind verdict) {
  const std::lock_guard lock(mutex_);
  if (source < peers_.size()) peers_[source].verdict = verdict;
}

std::uint64_t ReplayGuard::peer_epoch(std::uint8_t station) const {
  const std::lock_guard lock(mutex_);
  return station < peers_.size() ? peers_[station].epoch : 0;
}

void ReplayGuard::learn(std::uint8_t station, std::uint64_t epoch) {
  const std::lock_guard lock(mutex_);
  if (station >= peers_.size()) return;
  Peer& peer = peers_[station];
  if (epoch > peer.epoch) peer = Peer{epoch, false, 0, std::nullopt};
}

ReplayCounters ReplayGuard::counters() const {
  const std::lock_guard lock(mutex_);
  return counters_;
}

}  // namespace emuboard
