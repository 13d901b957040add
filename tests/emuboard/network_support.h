// What the network tests share: stations on UDP ports of their own, a plain UDP socket that
// plays a station by hand, a record of deliveries, and device time that moves only when a test
// lets it.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "emuboard/device/device_clock.h"
#include "emuboard/device/network_link.h"
#include "emuboard/network/faulty_datagrams.h"
#include "emuboard/network/frame.h"
#include "emuboard/network/frame_key.h"
#include "emuboard/network/station_link.h"
#include "emuboard/network/udp_datagrams.h"
#include "support/port_range.h"

namespace network_testing {

using std::chrono::milliseconds;

// A generous bound for anything that happens at once on an idle machine.
inline constexpr milliseconds PATIENCE{5000};

// The key every station of a test shares, and another one.
const emuboard::FrameKey& test_key();
const emuboard::FrameKey& other_key();

// The stations of one test: the station protocol over a UDP datagram layer each, on ports of
// their own, under test_key(), one stepped clock for all.
class Stations {
 public:
  std::unique_ptr<emuboard::StationLink> station(std::uint8_t number, std::uint8_t loss_percent = 0,
                                                 std::uint8_t duplicate_percent = 0);
  // A station of a network that `table` (a station table's text) describes; its stations
  // without a port are at this test's ports.
  std::unique_ptr<emuboard::StationLink> station_of(std::uint8_t number, std::string_view table);
  // A station that takes every other one to be on another host, as across a lab's network: its
  // first waits are a first contact's (FIRST_CONTACT_WAIT), though its datagrams go by loopback.
  std::unique_ptr<emuboard::StationLink> station_far_from_the_others(std::uint8_t number);
  // A station that tells `mismatch` of stations that seem to have another key.
  std::unique_ptr<emuboard::StationLink> station_telling(std::uint8_t number,
                                                         emuboard::KeyMismatch mismatch);
  // A station that draws the given boot, as a restarted one would have, whatever its number.
  std::unique_ptr<emuboard::StationLink> station_with_boot(std::uint8_t number, std::uint64_t boot);
  // What a station's UDP layer has carried, and what its faults have done.
  emuboard::DatagramCounters datagrams(const emuboard::StationLink& station) const;
  emuboard::FaultCounters faults(const emuboard::StationLink& station) const;
  // How many datagrams the station has handed its layer for station `to`.
  std::uint64_t sent_to(const emuboard::StationLink& station, std::uint8_t to) const;
  // Hands the station a report that nothing listens where `returned` (the start of one of its
  // datagrams) went, at station `to`'s address, as its datagram layer would from the network;
  // returns once the station has taken it.
  void report_unreachable(emuboard::StationLink& station, std::span<const std::uint8_t> returned,
                          std::uint8_t to, emuboard::ReportSource source);
  std::uint16_t port(std::uint8_t station) const { return ports_.port(station); }
  std::uint16_t base() const { return ports_.base(); }

  emuboard::SteppedClock clock;

 private:
  class Tap;
  std::unique_ptr<emuboard::StationLink> make(const emuboard::UdpSettings& settings,
                                              std::optional<std::uint64_t> boot = std::nullopt,
                                              const emuboard::DatagramFaults& faults = {},
                                              bool far_from_the_others = false,
                                              emuboard::KeyMismatch mismatch = {});

  testing_support::PortRange ports_;
  std::map<const emuboard::StationLink*, const emuboard::UdpDatagrams*> layers_;
  std::map<const emuboard::StationLink*, Tap*> taps_;
};

// Runs `call` on a thread of its own, moving device time on to the next deadline whenever
// something waits on the clock, until the call returns: an exchange that meets silence runs its
// whole course at once.
template <class Call>
auto while_time_passes(emuboard::SteppedClock& clock, Call call) -> decltype(call()) {
  auto result = std::async(std::launch::async, std::move(call));
  // Between two moves, what is on its way through the host arrives.
  while (result.wait_for(milliseconds(1)) != std::future_status::ready) {
    clock.advance_to_next_deadline();
  }
  return result.get();
}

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

// A whole datagram: the frame and its code under `key`.
std::vector<std::uint8_t> encoded(const emuboard::FrameHeader& header,
                                  std::span<const std::uint8_t> data = {},
                                  const emuboard::FrameKey& key = test_key());
// The header of a datagram, when it is a frame.
std::optional<emuboard::FrameHeader> header_of(
    const std::optional<std::vector<std::uint8_t>>& datagram);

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
