#include "emuboard/network/udp_datagrams.h"

#include <cstring>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "lanboard/board_map.h"

namespace emuboard {
namespace {

// Errors read from the queue at one wake: another one queued keeps the socket's error up, so the
// next poll returns at once, and no read is made that is known to find nothing.
constexpr int READS_PER_WAKE = 1;
// A sendto or recvfrom that reports an earlier datagram's error, or a signal, is made again.
constexpr int CALL_TRIES = 3;

// Room for the start of one of our own datagrams returned with a network error.
constexpr std::size_t ERROR_BUFFER_SIZE = 576;
constexpr std::size_t ERROR_CONTROL_SIZE = 512;

[[noreturn]] void fail_system(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Why the station's own entry cannot be bound: its address is not this host's, or its port is
// taken.
[[noreturn]] void fail_bind(int error, const UdpSettings& settings, const StationAddress& own) {
  const std::string station = std::to_string(settings.station);
  if (error == EADDRINUSE) {
    throw BindRefused(
        BindRefused::Fault::station,
        "station " + station + " is already taken on this host (UDP " + own.text() + " is in use)");
  }
  if (error == EADDRNOTAVAIL && !settings.network.file().empty()) {
    throw BindRefused(BindRefused::Fault::table,
                      settings.network.place_of(settings.station) + ": station " + station +
                          " is at " + own.text() + ", which is not an address of this host");
  }
  throw std::system_error(error, std::generic_category(), "UDP " + own.text());
}

int open_station_socket(const UdpSettings& settings) {
  if (settings.station >= LAN_STATION_COUNT) {
    throw BindRefused(BindRefused::Fault::station,
                      "station " + std::to_string(settings.station) + " is outside stations 0-63");
  }
  const std::optional<StationAddress>& own = settings.network.address(settings.station);
  if (!own) {
    throw BindRefused(BindRefused::Fault::table,
                      settings.network.file() + ": this board's station " +
                          std::to_string(settings.station) + " has no entry in the table");
  }
  const int family = own->family();
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail_system("UDP socket");
  // Errors the network reports for our datagrams (a closed port) go to the error queue. An
  // IPv6 socket carries IPv6 alone: no IPv4-mapped peer can reach it.
  const int on = 1;
  const bool options_set =
      family == AF_INET ? ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0
                        : ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
                              ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0;
  if (!options_set || ::bind(fd, own->get(), own->size()) != 0) {
    const int error = errno;
    ::close(fd);
    fail_bind(error, settings, *own);
  }
  return fd;
}

// The errors by which the host tells that nothing listens where a datagram of ours went: a
// closed port, or a host or network that cannot be reached.
bool is_unreachable(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

// What a queued network error says of our datagram, if it says that nothing listens where it
// went: a closed port, or a host or network that cannot be reached.
enum class Unreachable { no, port, host };

Unreachable says_unreachable(const cmsghdr& part, const sock_extended_err& error) {
  const bool icmp = (part.cmsg_level == IPPROTO_IP && part.cmsg_type == IP_RECVERR &&
                     error.ee_origin == SO_EE_ORIGIN_ICMP) ||
                    (part.cmsg_level == IPPROTO_IPV6 && part.cmsg_type == IPV6_RECVERR &&
                     error.ee_origin == SO_EE_ORIGIN_ICMP6);
  if (!icmp) return Unreachable::no;
  if (error.ee_errno == ECONNREFUSED) return Unreachable::port;
  if (error.ee_errno == EHOSTUNREACH || error.ee_errno == ENETUNREACH) return Unreachable::host;
  return Unreachable::no;
}

// The IP address of a socket address (no port), as bytes; empty for another family.
std::span<const std::uint8_t> address_bytes(const sockaddr* address, socklen_t size) {
  if (address->sa_family == AF_INET && size >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return std::span(reinterpret_cast<const std::uint8_t*>(&v4->sin_addr), sizeof v4->sin_addr);
  }
  if (address->sa_family == AF_INET6 && size >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return std::span(reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr), sizeof v6->sin6_addr);
  }
  return {};
}

// Whether an address is a loopback one, which the host never takes from outside as the source
// of anything it receives.
bool is_loopback(const sockaddr* address, socklen_t size) {
  const std::span<const std::uint8_t> bytes = address_bytes(address, size);
  if (address->sa_family == AF_INET) return !bytes.empty() && bytes[0] == IN_LOOPBACKNET;
  if (bytes.empty()) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) != 0;
}

}  // namespace

// An address as the host reported it, and whose station's entry it is; for a datagram that
// arrived, what the receiver judged of it goes to the observer.
class UdpDatagrams::AddressOrigin final : public Origin {
 public:
  AddressOrigin(const sockaddr_storage& address, socklen_t size, const UdpDatagrams& layer,
                std::span<const std::uint8_t> received = {})
      : address_(address), size_(size), layer_(layer), received_(received) {}

  bool is_station(std::uint8_t station) const override {
    return layer_.settings_.network.is_station(station,
                                               reinterpret_cast<const sockaddr*>(&address_), size_);
  }

  void judged(Fate fate) const override {
    if (judged_ || received_.data() == nullptr) return;
    judged_ = true;
    if (layer_.observer_ != nullptr) {
      layer_.observer_->received(address_, layer_.own_address(), received_, fate);
    }
  }

 private:
  const sockaddr_storage& address_;
  socklen_t size_;
  const UdpDatagrams& layer_;
  std::span<const std::uint8_t> received_;
  mutable bool judged_ = false;
};

UdpDatagrams::UdpDatagrams(const UdpSettings& settings, DatagramObserver* observer)
    : settings_(settings), observer_(observer), socket_(open_station_socket(settings)) {}

void UdpDatagrams::start(DatagramReceiver& receiver) {
  if (receiver_ == nullptr) receiver_ = &receiver;
}

void UdpDatagrams::stop() { receiver_ = nullptr; }

// An error queued for one of our datagrams (a closed port) shows as POLLERR, a datagram as
// POLLIN; what the poll announced is read, and another queued meanwhile is the next poll's.
void UdpDatagrams::serve(short events) {
  if (receiver_ == nullptr) return;
  if ((events & POLLERR) != 0) read_errors(*receiver_);
  if ((events & POLLIN) != 0) read_datagrams(*receiver_);
}

DatagramCounters UdpDatagrams::counters() const {
  const std::lock_guard lock(counters_mutex_);
  return counters_;
}

void UdpDatagrams::count(std::uint64_t DatagramCounters::*counter, std::uint64_t by) {
  const std::lock_guard lock(counters_mutex_);
  counters_.*counter += by;
}

bool UdpDatagrams::reaches(std::uint8_t station) const {
  return settings_.network.address(station).has_value();
}

// A loopback address, or this station's own: the host keeps every datagram to it.
bool UdpDatagrams::on_this_host(std::uint8_t station) const {
  const std::optional<StationAddress>& address = settings_.network.address(station);
  if (!address) return false;
  const std::span<const std::uint8_t> bytes = address_bytes(address->get(), address->size());
  const std::span<const std::uint8_t> own =
      address_bytes(own_address().get(), own_address().size());
  return is_loopback(address->get(), address->size()) ||
         std::equal(bytes.begin(), bytes.end(), own.begin(), own.end());
}

void UdpDatagrams::send(std::uint8_t station, std::span<const std::uint8_t> bytes) {
  send_noted(station, bytes, "");
}

void UdpDatagrams::send_again(std::uint8_t station, std::span<const std::uint8_t> bytes,
                              std::string_view why) {
  send_noted(station, bytes, why);
}

void UdpDatagrams::send_noted(std::uint8_t station, std::span<const std::uint8_t> bytes,
                              std::string_view note) {
  const std::optional<StationAddress>& address = settings_.network.address(station);
  if (!address) return;
  // Recorded as it goes to the host, so that no answer to it can be recorded first.
  record_sent(*address, bytes, note);
  // A pending error of an earlier datagram (ECONNREFUSED) or a signal fails the call without
  // sending, so it is made again; anything else loses the datagram.
  for (int call = 0; call < CALL_TRIES; ++call) {
    const ssize_t sent = ::sendto(socket_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                                  address->get(), address->size());
    if (sent >= 0) {
      count(&DatagramCounters::sent);
      break;
    }
    if (!is_unreachable(errno) && errno != EINTR) {
      if (observer_ != nullptr) observer_->note("the host lost the frame sent");
      break;
    }
  }
}

void UdpDatagrams::record_sent(const StationAddress& to, std::span<const std::uint8_t> bytes,
                               std::string_view note) {
  if (observer_ != nullptr) observer_->sent(own_address(), to, bytes, note);
}

const StationAddress& UdpDatagrams::own_address() const {
  return *settings_.network.address(settings_.station);
}

// Reads the one datagram the poll announced; another queued meanwhile makes the next poll
// return at once, so that no read is made that is known to find nothing.
void UdpDatagrams::read_datagrams(DatagramReceiver& receiver) {
  std::array<std::uint8_t, DATAGRAM_MAX_SIZE> buffer;
  for (int call = 0; call < CALL_TRIES; ++call) {
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    // With MSG_TRUNC the size is the datagram's own, however much of it fitted.
    const ssize_t size =
        ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 0) {
      // These report an earlier datagram of ours (read from the error queue); a signal
      // interrupts nothing that matters. Anything else: nothing more to read.
      if (is_unreachable(errno) || errno == EINTR) continue;
      return;
    }
    count(&DatagramCounters::received);
    if (static_cast<std::size_t>(size) > buffer.size()) {
      count(&DatagramCounters::oversized);
      if (observer_ != nullptr) {
        observer_->refused(buffer, "longer than any datagram taken: dropped");
      }
    } else {
      const std::span bytes(buffer.data(), static_cast<std::size_t>(size));
      const AddressOrigin origin(from, from_size, *this, bytes);
      receiver.datagram(bytes, origin);
      origin.judged(Fate::taken);  // a receiver that said nothing took it
    }
    return;
  }
}

// Reads the errors the network reported for our own datagrams and hands up each "port
// unreachable" that came from the address our datagram went to, and each "host unreachable"
// or "network unreachable", with the start of the datagram it concerns and where that datagram
// went. A report whose sender has a loopback address was made by this host itself.
void UdpDatagrams::read_errors(DatagramReceiver& receiver) {
  for (int error = 0; error < READS_PER_WAKE; ++error) {
    std::array<std::uint8_t, ERROR_BUFFER_SIZE> data;
    alignas(cmsghdr) std::array<char, ERROR_CONTROL_SIZE> control;
    sockaddr_storage destination{};
    iovec part{data.data(), data.size()};
    msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t size = ::recvmsg(socket_.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (size < 0) {
      // Nothing queued: clear an error the socket still holds, so it does not wake us again.
      int pending = 0;
      socklen_t pending_size = sizeof pending;
      ::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &pending, &pending_size);
      return;
    }
    Unreachable unreachable = Unreachable::no;
    sockaddr_storage offender{};
    socklen_t offender_size = 0;
    for (cmsghdr* part_header = CMSG_FIRSTHDR(&message); part_header != nullptr;
         part_header = CMSG_NXTHDR(&message, part_header)) {
      if (part_header->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err extended;
      const auto* bytes = reinterpret_cast<const unsigned char*>(CMSG_DATA(part_header));
      std::copy_n(bytes, sizeof extended, reinterpret_cast<unsigned char*>(&extended));
      unreachable = says_unreachable(*part_header, extended);
      // The sender of the report follows the error, when the control part holds it.
      const std::size_t room = part_header->cmsg_len - CMSG_LEN(sizeof extended);
      offender = sockaddr_storage{};
      offender_size = static_cast<socklen_t>(std::min(room, sizeof offender));
      std::copy_n(bytes + sizeof extended, offender_size,
                  reinterpret_cast<unsigned char*>(&offender));
    }
    if (unreachable == Unreachable::no) continue;
    const auto* from = reinterpret_cast<const sockaddr*>(&offender);
    const std::span<const std::uint8_t> reporter = address_bytes(from, offender_size);
    const std::span<const std::uint8_t> went_to =
        address_bytes(reinterpret_cast<const sockaddr*>(&destination), message.msg_namelen);
    if (unreachable == Unreachable::port &&
        (reporter.empty() ||
         !std::equal(reporter.begin(), reporter.end(), went_to.begin(), went_to.end()))) {
      count(&DatagramCounters::reports_dropped);  // a closed port that someone else reports
      continue;
    }
    count(&DatagramCounters::unreachable);
    const ReportSource source = !reporter.empty() && is_loopback(from, offender_size)
                                    ? ReportSource::this_host
                                    : ReportSource::afar;
    receiver.unreachable(std::span(data.data(), static_cast<std::size_t>(size)),
                         AddressOrigin(destination, message.msg_namelen, *this), source);
  }
}

}  // namespace emuboard
