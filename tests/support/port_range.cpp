#include "support/port_range.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <random>
#include <stdexcept>

namespace testing_support {
namespace {

constexpr int STATIONS = 64;
// Multiples of 64 from 20032 up to the programs' default base of 30100, which a person may be
// using meanwhile.
constexpr int LOWEST_BASE = 20032;
// Integer division: 10068 / 64 gives 157 bases, the last being 20032 + 156 * 64 = 30016, whose
// ports end at 30079.
constexpr int BASES = (30100 - LOWEST_BASE) / STATIONS;

bool udp_ports_free(int base) {
  for (int station = 0; station < STATIONS; ++station) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool free = fd >= 0 && bind_loopback(fd, static_cast<std::uint16_t>(base + station));
    // Closed at once, free or not: the probe must not itself keep the port taken.
    if (fd >= 0) ::close(fd);
    if (!free) return false;
  }
  return true;
}

}  // namespace

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool bind_loopback(int fd, std::uint16_t port) {
  const sockaddr_in address = loopback_address(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

PortRange::PortRange() {
  std::mt19937 random(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const int first = static_cast<int>(random() % BASES);
  for (int tried = 0; tried < BASES; ++tried) {
    // Wraps round: with `first` 156, the second try gives 157 % 157 = 0, so base 20032.
    const int base = LOWEST_BASE + (first + tried) % BASES * STATIONS;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (bind_loopback(fd, static_cast<std::uint16_t>(base)) && udp_ports_free(base)) {
      claim_ = fd;
      base_ = static_cast<std::uint16_t>(base);
      return;
    }
    ::close(fd);
  }
  throw std::runtime_error("no free range of station ports");
}

PortRange::~PortRange() { ::close(claim_); }

}  // namespace testing_support
