/*
 * Holds a checked copy of a socket address. Other code can make one from raw bytes only through
 * from_socket, which lets through just two families; port, text and the comparison rely on that
 * and treat whatever is not AF_INET as IPv6. The stored fields stay in network byte order, and
 * port converts on the way out.
 */
#include "emuboard/network/station_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace emuboard {

std::optional<StationAddress> StationAddress::from_socket(const sockaddr* address, socklen_t size) {
  if (address == nullptr || size < static_cast<socklen_t>(sizeof(sa_family_t))) {
    return std::nullopt;
  }
  sa_family_t family = 0;
  // Copied out as bytes, so that nothing is assumed of the alignment or type of the caller's
  // buffer.
  std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family),
              sizeof family);
  socklen_t expected = 0;
  if (family == AF_INET) {
    expected = sizeof(sockaddr_in);
  } else if (family == AF_INET6) {
    expected = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  // A larger size is fine: a whole sockaddr_storage may be passed, and only the family's own part
  // is copied and reported by size().
  if (size < expected) return std::nullopt;
  StationAddress copy;
  std::memcpy(&copy.storage_, address, static_cast<std::size_t>(expected));
  copy.size_ = expected;
  return copy;
}

std::uint16_t StationAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
}

std::string StationAddress::text() const {
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  if (family() == AF_INET) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(&storage_);
    ::inet_ntop(AF_INET, &address->sin_addr, buffer.data(), buffer.size());
    std::string text = buffer.data();
    text += ':';
    text += std::to_string(port());
    return text;
  }
  const auto* address = reinterpret_cast<const sockaddr_in6*>(&storage_);
  ::inet_ntop(AF_INET6, &address->sin6_addr, buffer.data(), buffer.size());
  // Appended piece by piece: g++ 12 warns of a false overlap in "[" + std::string in Release.
  std::string text = "[";
  text += buffer.data();
  // The brackets keep the address's own colons apart from the one before the port.
  text += "]:";
  text += std::to_string(port());
  return text;
}

bool StationAddress::operator==(const StationAddress& other) const {
  // An IPv4 address and its IPv4-mapped IPv6 form therefore count as different.
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
  const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
  // The scope counts because the same link-local address can exist on several interfaces.
  return IN6_ARE_ADDR_EQUAL(&a->sin6_addr, &b->sin6_addr) && a->sin6_port == b->sin6_port &&
         a->sin6_scope_id == b->sin6_scope_id;
}

}  // namespace emuboard
