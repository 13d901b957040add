// The loss and duplication faults (LANBOARD_FAULTS loss=P, duplicate=P) as a decorator of a
// datagram layer: of the datagrams sent through it, P percent never reach the layer below, and
// P percent reach it twice, the copy sent again at once. Everything else passes through, so
// the layer below knows nothing of the faults.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "emuboard/network/datagrams.h"

namespace emuboard {

struct DatagramFaults {
  std::uint8_t loss_percent = 0;       // of the datagrams sent, dropped
  std::uint8_t duplicate_percent = 0;  // of the datagrams sent, sent twice

  bool any() const { return loss_percent > 0 || duplicate_percent > 0; }
};

// Where the faults tell of a datagram they dropped, for a recorder; called on the sending
// thread.
class LossObserver {
 public:
  // A datagram to send that never reached the layer below, and why.
  virtual void lost(std::span<const std::uint8_t> bytes, std::string_view why) = 0;

 protected:
  ~LossObserver() = default;
};

// What the faults have done since they were made.
struct FaultCounters {
  std::uint64_t lost = 0;     // dropped by the loss fault
  std::uint64_t doubled = 0;  // sent twice by the duplicate fault
};

class FaultyDatagrams final : public Datagrams {
 public:
  // A draw from 0 to 99, one for each choice: loss first, then duplication, each drawn only
  // when its fault is set.
  using Draw = std::function<int()>;

  // Draws of std::mt19937 from `seed`, or from a random seed.
  static Draw random_draw(std::optional<std::uint32_t> seed = std::nullopt);

  // Sends through `below`, which it owns. The observer, if any, must outlive the decorator.
  FaultyDatagrams(std::unique_ptr<Datagrams> below, const DatagramFaults& faults, Draw draw,
                  LossObserver* observer = nullptr);

  std::uint8_t station() const override { return below_->station(); }
  void start(DatagramReceiver& receiver) override { below_->start(receiver); }
  void stop() override { below_->stop(); }
  int descriptor() const override { return below_->descriptor(); }
  void serve(short events) override { below_->serve(events); }
  bool reaches(std::uint8_t station) const override { return below_->reaches(station); }
  bool on_this_host(std::uint8_t station) const override { return below_->on_this_host(station); }
  // A datagram for a station out of reach goes nowhere without a draw.
  void send(std::uint8_t station, std::span<const std::uint8_t> bytes) override;
  void send_again(std::uint8_t station, std::span<const std::uint8_t> bytes,
                  std::string_view why) override {
    below_->send_again(station, bytes, why);
  }

  FaultCounters counters() const;

 private:
  bool strikes(std::uint8_t percent);

  const std::unique_ptr<Datagrams> below_;
  const DatagramFaults faults_;
  LossObserver* const observer_;

  mutable std::mutex mutex_;  // the draws and the counters: send is called from any thread
  Draw draw_;
  FaultCounters counters_;
};

}  // namespace emuboard
