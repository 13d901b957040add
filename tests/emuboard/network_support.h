// What the network tests share: a block of station ports of their own, a plain UDP socket that
// plays a station by hand, a record of deliveries, and bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "emuboard/frame.h"
#include "emuboard/link.h"

namespace network_testing {

using std::chrono::milliseconds;

// A generous bound for anything that happens at once on an idle machine.
inline constexpr milliseconds PATIENCE{5000};

// A UDP socket on 127.0.0.1 (at a given port, or one the system picks) that sends any bytes
// and reads what comes back.
class RawSocket {
 public:
  explicit RawSocket(std::optional<std::uint16_t> port = std::nullopt);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  void send_to(std::uint16_t port, std::span<const std::uint8_t> bytes) const;
  // The next datagram, or nothing when none came within `limit`.
  std::optional<std::vector<std::uint8_t>> receive(milliseconds limit) const;
  // Every datagram already waiting.
  std::vector<std::vector<std::uint8_t>> drain() const;

 private:
  int fd_ = -1;
};

std::vector<std::uint8_t> encoded(const emuboard::FrameHeader& header,
                                  std::span<const std::uint8_t> data = {});

// The messages a link delivered, in order; safe to read while the link's thread delivers.
class Inbox {
 public:
  struct Message {
    std::uint8_t source;
    std::vector<std::uint8_t> data;
  };

  emuboard::NetworkLink::Delivery delivery();
  std::vector<Message> messages() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};


std::vector<std::uint8_t> bytes_of(std::string_view text);

}  // namespace network_testing
