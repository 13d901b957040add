/*
 * Hands each datagram event to a trace and a capture, skipping whichever is null. What was dropped
 * on arrival reaches the capture through a rate limit, while the trace is told of every one.
 */
#include "emuboard/recorders/datagram_recorder.h"

#include <cstring>

namespace emuboard {
namespace {

// Zeroed first, so the bytes past a shorter address stay zero; the address must fit in
// sockaddr_storage.
sockaddr_storage storage_of(const StationAddress& address) {
  sockaddr_storage storage{};
  std::memcpy(&storage, address.get(), address.size());
  return storage;
}

}  // namespace

void DatagramRecorder::sent(const StationAddress& from, const StationAddress& to,
                            std::span<const std::uint8_t> bytes, std::string_view note) {
  if (trace_ != nullptr) trace_->frame_sent(bytes, note);
  if (capture_ != nullptr) capture_->record(storage_of(from), storage_of(to), bytes);
}

void DatagramRecorder::lost(std::span<const std::uint8_t> bytes, std::string_view why) {
  if (trace_ != nullptr) trace_->frame_sent(bytes, why);
}

void DatagramRecorder::received(const sockaddr_storage& from, const StationAddress& to,
                                std::span<const std::uint8_t> bytes, Fate fate) {
  if (fate != Fate::taken) {
    if (trace_ != nullptr) trace_->frame_dropped(bytes, fate);
    // The null test comes first, so that sampled() spends its allowance only when there is a
    // capture.
    if (capture_ != nullptr && sampled()) capture_->record(from, storage_of(to), bytes);
    return;
  }
  if (trace_ != nullptr) trace_->frame_received(bytes);
  if (capture_ != nullptr) capture_->record(from, storage_of(to), bytes);
}

// The reason is not passed on: the trace counts these under Fate::malformed.
void DatagramRecorder::refused(std::span<const std::uint8_t> bytes, std::string_view) {
  if (trace_ != nullptr) trace_->frame_dropped(bytes, Fate::malformed);
}

// A window opens with the first drop a second or more after the last one opened; its 17th drop
// gets false.
bool DatagramRecorder::sampled() {
  const auto now = std::chrono::steady_clock::now();
  if (now - sample_start_ >= std::chrono::seconds(1)) {
    sample_start_ = now;
    sampled_ = 0;
  }
  if (sampled_ >= DROPPED_SAMPLE_PER_SECOND) return false;
  ++sampled_;
  return true;
}

void DatagramRecorder::note(std::string_view text) {
  if (trace_ != nullptr) trace_->note(text);
}

}  // namespace emuboard
