// A network on which a station reaches only itself: a send to its own station is taken by the
// receive pending on that socket, a send to any other station finds nothing that answers. For
// the tests of the transporter and the benchmark of port accesses: a board alone on its network.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "emuboard/device/network_link.h"
#include "lanboard/board_map.h"

namespace transporter_test {

class LoopbackLink : public emuboard::NetworkLink {
 public:
  explicit LoopbackLink(std::uint8_t station);

  using NetworkLink::echo;
  using NetworkLink::send;

  std::uint8_t station() const override { return station_; }
  bool reaches(std::uint8_t station) const override { return station == station_; }
  // A delivery runs on the sender's thread before this returns. It must not call the link.
  emuboard::SendOutcome send(std::uint8_t destination, std::uint8_t socket,
                             std::span<const std::uint8_t> data, const SendDone& done) override;
  bool echo(std::uint8_t station, const EchoDone& done) override;
  bool listen(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) override;
  // Waits for a delivery in progress on the socket, so none runs once this returns.
  bool stop_listening(std::uint8_t socket) override;

 private:
  struct Receive {
    std::uint16_t capacity;
    Delivery deliver;
  };

  emuboard::SendOutcome offer(std::uint8_t destination, std::uint8_t socket,
                              std::span<const std::uint8_t> data);

  const std::uint8_t station_;
  // Held while a delivery runs, so that stop_listening cannot return in the middle of one.
  std::mutex mutex_;
  std::array<std::optional<Receive>, LAN_SOCKET_COUNT> receives_;
};

}  // namespace transporter_test
