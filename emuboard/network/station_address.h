// A station's address on the network: one UDP endpoint, IPv4 or IPv6.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace emuboard {

// One UDP endpoint, IPv4 or IPv6, as the socket calls take it.
class StationAddress {
 public:
  // Copies a socket address of family AF_INET or AF_INET6; nothing for anything else, or a
  // size that does not fit the family.
  static std::optional<StationAddress> from_socket(const sockaddr* address, socklen_t size);

  int family() const { return storage_.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return size_; }
  std::uint16_t port() const;
  std::string text() const;  // "192.0.2.10:40000" or "[2001:db8::1]:40000"

  // The same family, address and port (and IPv6 scope); other fields of the socket address,
  // such as the IPv6 flow label a datagram arrives with, do not count.
  bool operator==(const StationAddress& other) const;

 private:
  StationAddress() = default;

  sockaddr_storage storage_{};
  socklen_t size_ = 0;
};

}  // namespace emuboard
