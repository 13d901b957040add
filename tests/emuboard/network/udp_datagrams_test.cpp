// The datagram layer's filter of the network's reports: ICMP errors made by hand on a raw socket
// (as root, on loopback), each quoting a datagram the layer has just sent, from the address the
// datagram went to or from another one, saying that a port is closed or that a host or a
// network cannot be reached. And what it says when it cannot bind its station.
#include "emuboard/network/udp_datagrams.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emuboard/network/station_table.h"
#include "network_support.h"
#include "support/eventually.h"
#include "support/port_range.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using emuboard::ReportSource;
using testing_support::eventually;

constexpr std::uint8_t OWN = 1;
constexpr std::uint8_t DESTINATION = 2;
constexpr std::uint8_t ELSEWHERE = 3;

constexpr std::uint8_t NET_UNREACHABLE = 0;
constexpr std::uint8_t HOST_UNREACHABLE = 1;
constexpr std::uint8_t PORT_UNREACHABLE = 3;

// What the layer handed up of a report.
struct Heard {
  Bytes returned;
  bool to_destination;
  bool to_elsewhere;
  ReportSource source;
};

class Listener final : public emuboard::DatagramReceiver {
 public:
  void datagram(std::span<const std::uint8_t>, const emuboard::Origin&) override {}
  void unreachable(std::span<const std::uint8_t> returned, const emuboard::Origin& to,
                   ReportSource source) override {
    const std::lock_guard lock(mutex_);
    heard_.push_back({Bytes(returned.begin(), returned.end()), to.is_station(DESTINATION),
                      to.is_station(ELSEWHERE), source});
  }
  std::vector<Heard> heard() const {
    const std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Heard> heard_;
};

std::uint16_t checksum(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  }
  if (size % 2 == 1) sum += static_cast<std::uint32_t>(bytes[size - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// An IPv4 header of `total` bytes from `source` to `destination` (network order) carrying
// `protocol`; the host fills in its checksum.
Bytes ip_header(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol,
                std::size_t total) {
  Bytes header(20, 0);
  header[0] = 0x45;
  put16(header, 2, static_cast<std::uint16_t>(total));
  header[8] = 64;
  header[9] = protocol;
  std::memcpy(&header[12], &source, sizeof source);
  std::memcpy(&header[16], &destination, sizeof destination);
  return header;
}

// `front` followed by `back`, copied into a vector of their joint size: g++ 12 at -O3 reports a
// false out-of-bounds copy when a short vector is appended to.
Bytes joined(const Bytes& front, const Bytes& back) {
  Bytes out(front.size() + back.size());
  std::copy(front.begin(), front.end(), out.begin());
  std::copy(back.begin(), back.end(), out.begin() + static_cast<std::ptrdiff_t>(front.size()));
  return out;
}

// "Destination unreachable" with `code`, from `reporter` to 127.0.0.1, quoting the datagram
// `payload` that went from port `from` to port `to` on 127.0.0.1, as a host or router sends it.
Bytes icmp_error(std::uint8_t code, const char* reporter, std::uint16_t from, std::uint16_t to,
                 const Bytes& payload) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  Bytes quoted = ip_header(loopback, loopback, IPPROTO_UDP, 20 + 8 + payload.size());
  Bytes udp(8, 0);
  put16(udp, 0, from);
  put16(udp, 2, to);
  put16(udp, 4, static_cast<std::uint16_t>(8 + payload.size()));
  Bytes icmp = joined(Bytes{3, code, 0, 0, 0, 0, 0, 0}, joined(joined(quoted, udp), payload));
  put16(icmp, 2, checksum(icmp.data(), icmp.size()));
  in_addr source{};
  inet_pton(AF_INET, reporter, &source);
  return joined(ip_header(source.s_addr, loopback, IPPROTO_ICMP, 20 + icmp.size()), icmp);
}

class RawIcmp {
 public:
  RawIcmp() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
  ~RawIcmp() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawIcmp(const RawIcmp&) = delete;
  RawIcmp& operator=(const RawIcmp&) = delete;
  bool usable() const { return fd_ >= 0; }
  void send(const Bytes& packet) const {
    const sockaddr_in to = testing_support::loopback_address(0);
    ASSERT_EQ(::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(packet.size()));
  }

 private:
  int fd_;
};

TEST(emuboard_udp_datagrams, HandsUpOnlyTheReportsItsFilterLetsThrough) {
  const RawIcmp raw;
  if (!raw.usable()) GTEST_SKIP() << "needs root, for a raw socket that makes ICMP errors";
  struct Case {
    const char* name;
    std::uint8_t code;
    const char* reporter;
    std::optional<ReportSource> handed_up;  // as made where; nothing: dropped
  };
  const Case cases[] = {
      {"a closed port, reported by the address the datagram went to", PORT_UNREACHABLE, "127.0.0.1",
       ReportSource::this_host},
      {"a closed port, reported by another address", PORT_UNREACHABLE, "127.0.0.2", std::nullopt},
      {"an unreachable host, reported by another address", HOST_UNREACHABLE, "127.0.0.2",
       ReportSource::this_host},
      {"an unreachable network, reported by another address", NET_UNREACHABLE, "127.0.0.3",
       ReportSource::this_host},
      {"an unreachable host, reported from off this host", HOST_UNREACHABLE, "198.18.0.7",
       ReportSource::afar},
      {"a closed port, reported from off this host", PORT_UNREACHABLE, "198.18.0.7", std::nullopt},
  };
  const testing_support::PortRange ports;
  emuboard::UdpSettings settings;
  settings.station = OWN;
  settings.network = emuboard::StationTable::loopback(ports.base());
  emuboard::UdpDatagrams layer(settings);
  Listener listener;
  layer.start(listener);
  // What the host has queued for the layer, handed up as its processor would.
  const auto serve_ready = [&layer] {
    pollfd ready{layer.descriptor(), POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0) layer.serve(ready.revents);
  };
  // The destination's port is open: the host itself reports nothing.
  const network_testing::RawSocket destination(ports.port(DESTINATION));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const emuboard::DatagramCounters before = layer.counters();
    const std::size_t heard_before = listener.heard().size();
    const Bytes payload = network_testing::bytes_of(std::string("datagram for ") + c.name);
    layer.send(DESTINATION, payload);
    ASSERT_TRUE(destination.receive(network_testing::PATIENCE));
    raw.send(icmp_error(c.code, c.reporter, ports.port(OWN), ports.port(DESTINATION), payload));
    ASSERT_TRUE(eventually([&] {
      serve_ready();
      const emuboard::DatagramCounters now = layer.counters();
      return now.unreachable + now.reports_dropped ==
             before.unreachable + before.reports_dropped + 1;
    })) << "the report never reached the layer";
    const emuboard::DatagramCounters after = layer.counters();
    const std::vector<Heard> heard = listener.heard();
    if (!c.handed_up) {
      EXPECT_EQ(after.reports_dropped, before.reports_dropped + 1);
      EXPECT_EQ(heard.size(), heard_before);
      continue;
    }
    EXPECT_EQ(after.unreachable, before.unreachable + 1);
    ASSERT_EQ(heard.size(), heard_before + 1);
    EXPECT_EQ(heard.back().returned, payload);
    EXPECT_TRUE(heard.back().to_destination);
    EXPECT_FALSE(heard.back().to_elsewhere);
    EXPECT_EQ(heard.back().source, *c.handed_up);
  }
  layer.stop();
}

// A station or an entry that cannot be bound is refused with the setting at fault and what is
// wrong, in words that name no variable: the layer does not know where they came from.
TEST(UdpBinding, RefusesWhatItCannotBindSayingWhichSettingIsAtFault) {
  using Fault = emuboard::BindRefused::Fault;
  const testing_support::PortRange ports;
  const network_testing::RawSocket taken(ports.port(OWN));
  const std::string own_port = std::to_string(ports.port(OWN));
  struct Case {
    const char* name;
    std::uint8_t station;
    emuboard::StationTable network;
    Fault fault;
    std::string message;
  };
  const Case cases[] = {
      {"a station outside 0-63", LAN_STATION_COUNT, emuboard::StationTable::loopback(ports.base()),
       Fault::station, "station 64 is outside stations 0-63"},
      {"a station whose port is taken", OWN, emuboard::StationTable::loopback(ports.base()),
       Fault::station,
       "station 1 is already taken on this host (UDP 127.0.0.1:" + own_port + " is in use)"},
      {"a station the table leaves out", DESTINATION,
       emuboard::StationTable::parse("1 127.0.0.1\n", "lab.net", ports.base(), OWN), Fault::table,
       "lab.net: this board's station 2 has no entry in the table"},
      {"an entry that is not this host's", OWN,
       emuboard::StationTable::parse("# the lab\n1 192.0.2.11\n", "lab.net", ports.base(), OWN),
       Fault::table,
       "lab.net:2: station 1 is at 192.0.2.11:" + own_port +
           ", which is not an address of this host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emuboard::UdpSettings settings;
    settings.station = c.station;
    settings.network = c.network;
    try {
      const emuboard::UdpDatagrams layer(settings);
      ADD_FAILURE() << "bound";
    } catch (const emuboard::BindRefused& refused) {
      EXPECT_EQ(refused.fault(), c.fault);
      EXPECT_EQ(std::string(refused.what()), c.message);
    }
  }
}

}  // namespace
