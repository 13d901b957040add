// The board's network, started by the first command that needs it (an echo, a send or a
// receive): only then is the key read, or made, so a run that ends before it reaches the
// network needs no key at all. The datagram layer is there, bound, from the start, so a station
// number taken on this host still stops the program before it runs.
//
// A key that cannot be had leaves the network down, and says so once: the board still answers
// its own echo, finds no other station, fails every send at once with RESULT_NO_NETWORK (no
// retries for hours), and takes receives that nothing will ever deliver to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "emuboard/device/network_link.h"
#include "emuboard/device/processor.h"
#include "emuboard/network/datagrams.h"
#include "emuboard/network/frame_key.h"
#include "emuboard/network/station_link.h"

namespace emuboard {

class NetworkOnDemand final : public NetworkLink {
 public:
  // The key, or host::SettingError with one line that says why there is none.
  using KeySource = std::function<FrameKey()>;

  // A station that seems to have another key is told to `mismatch` (StationLink), if given;
  // the messages tell `driver_pause` (StationLink).
  NetworkOnDemand(std::unique_ptr<Datagrams> datagrams, KeySource key, KeyMismatch mismatch = {},
                  DeviceClock::Duration driver_pause = DRIVER_PAUSE);
  NetworkOnDemand(const NetworkOnDemand&) = delete;
  NetworkOnDemand& operator=(const NetworkOnDemand&) = delete;
  ~NetworkOnDemand() override;

  using NetworkLink::echo;
  using NetworkLink::send;

  std::uint8_t station() const override { return station_; }
  // The started link's processor, the board's from the start.
  Processor* processor() override { return &processor_; }
  // From the station table, whether the network is started or not.
  bool reaches(std::uint8_t station) const override { return table_.reaches(station); }
  SendOutcome send(std::uint8_t destination, std::uint8_t socket,
                   std::span<const std::uint8_t> data, const SendDone& done) override;
  bool echo(std::uint8_t station, const EchoDone& done) override;
  bool listen(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) override;
  bool stop_listening(std::uint8_t socket) override;

  // The started network's link, or null while it is not started (or cannot be).
  StationLink* started();
  // Why the network could not start, once it was asked to; nothing otherwise.
  std::optional<std::string> failure();

 private:
  // The link, started now when it is not yet; null when it cannot be.
  StationLink* link();

  const std::uint8_t station_;
  KeySource key_;
  const KeyMismatch mismatch_;
  const DeviceClock::Duration driver_pause_;
  Processor processor_;  // before the link, which works on it
  std::mutex mutex_;
  std::unique_ptr<Datagrams> datagrams_;  // until the link takes them over
  const Datagrams& table_;                // whoever holds it
  std::unique_ptr<StationLink> link_;
  std::optional<std::string> failure_;
  std::set<std::uint8_t> listening_;  // receives taken while the network is down
};

}  // namespace emuboard
