#include "emuboard/udp_datagrams.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "emuboard/capture.h"
#include "emuboard/signals_blocked.h"
#include "emuboard/trace.h"
#include "lanboard/board_map.h"
#include "machine/settings.h"

namespace emuboard {
namespace {

constexpr int READS_PER_WAKE = 64;  // datagrams read before the error queue is looked at
constexpr int SEND_CALL_TRIES = 3;  // a sendto that reports an earlier datagram's error is redone
constexpr int PERCENT = 100;
constexpr unsigned HIGHEST_PORT = 65535;
// Room for the start of one of our own datagrams returned with a network error.
constexpr std::size_t ERROR_BUFFER_SIZE = 576;
constexpr std::size_t ERROR_CONTROL_SIZE = 512;

[[noreturn]] void fail_system(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int open_station_socket(const UdpSettings& settings) {
  if (settings.station >= LAN_STATION_COUNT ||
      settings.port_base > HIGHEST_PORT - (LAN_STATION_COUNT - 1)) {
    throw machine::SettingError("LANBOARD_STATION: station " + std::to_string(settings.station) +
                                " with port base " + std::to_string(settings.port_base) +
                                " is outside stations 0-63 on UDP ports up to 65535");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail_system("UDP socket");
  // Errors the network reports for our datagrams (a closed port) go to the error queue.
  const int on = 1;
  const auto port = static_cast<std::uint16_t>(settings.port_base + settings.station);
  const sockaddr_in address = loopback(port);
  if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) {
      throw machine::SettingError("LANBOARD_STATION: station " + std::to_string(settings.station) +
                                  " is already taken on this host (UDP port " +
                                  std::to_string(port) + " on 127.0.0.1 is in use)");
    }
    throw std::system_error(error, std::generic_category(),
                            "UDP port " + std::to_string(port) + " on 127.0.0.1");
  }
  return fd;
}

int open_wake_event() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) fail_system("eventfd");
  return fd;
}

std::mt19937 fault_random(const UdpSettings& settings) {
  if (settings.fault_seed) return std::mt19937(*settings.fault_seed);
  std::random_device device;
  return std::mt19937(device());
}

// An IPv4 address as the host reported it, and whose station's it is.
class AddressOrigin final : public Origin {
 public:
  AddressOrigin(const sockaddr_in& address, socklen_t size, const UdpDatagrams& layer)
      : address_(address), size_(size), layer_(layer) {}

  bool is_station(std::uint8_t station) const override {
    return station < LAN_STATION_COUNT && size_ == sizeof address_ &&
           address_.sin_family == AF_INET && address_.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
           ntohs(address_.sin_port) == layer_.port_of(station);
  }

 private:
  const sockaddr_in& address_;
  socklen_t size_;
  const UdpDatagrams& layer_;
};

}  // namespace

UdpSettings UdpSettings::from_board(const BoardSettings& board) {
  UdpSettings settings;
  settings.station = board.station;
  settings.port_base = board.port_base;
  settings.loss_percent = board.faults.loss_percent;
  settings.duplicate_percent = board.faults.duplicate_percent;
  return settings;
}

UdpDatagrams::Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

UdpDatagrams::UdpDatagrams(const UdpSettings& settings, DatagramRecorders recorders)
    : settings_(settings),
      recorders_(recorders),
      socket_(open_station_socket(settings)),
      wake_(open_wake_event()),
      fault_random_(fault_random(settings)) {}

UdpDatagrams::~UdpDatagrams() { stop(); }

void UdpDatagrams::start(DatagramReceiver& receiver) {
  if (thread_.joinable()) return;
  const SignalsBlocked blocked;
  thread_ = std::thread([this, &receiver] { run(receiver); });
  pthread_setname_np(thread_.native_handle(), "network");
}

void UdpDatagrams::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of a counter overflow, which one write never causes.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

DatagramCounters UdpDatagrams::counters() const {
  const std::lock_guard lock(counters_mutex_);
  return counters_;
}

void UdpDatagrams::count(std::uint64_t DatagramCounters::*counter, std::uint64_t by) {
  const std::lock_guard lock(counters_mutex_);
  counters_.*counter += by;
}

bool UdpDatagrams::fault_strikes(std::uint8_t percent) {
  if (percent == 0) return false;
  const std::lock_guard lock(fault_mutex_);
  return std::uniform_int_distribution<int>(0, PERCENT - 1)(fault_random_) < percent;
}

void UdpDatagrams::send(std::uint8_t station, std::span<const std::uint8_t> bytes) {
  if (station >= LAN_STATION_COUNT) return;
  if (fault_strikes(settings_.loss_percent)) {
    count(&DatagramCounters::lost);
    if (recorders_.trace != nullptr) recorders_.trace->frame_sent(bytes, "lost (loss fault)");
    return;
  }
  const bool twice = fault_strikes(settings_.duplicate_percent);
  if (twice) count(&DatagramCounters::doubled);
  const sockaddr_in address = loopback(port_of(station));
  for (int copy = 0; copy < (twice ? 2 : 1); ++copy) {
    // Recorded as it goes to the host, so that no answer to it can be recorded first.
    record_sent(address, bytes, copy == 1 ? "sent again (duplicate fault)" : "");
    // A pending error of an earlier datagram (ECONNREFUSED) or a signal fails the call without
    // sending, so it is made again; anything else loses the datagram.
    for (int call = 0; call < SEND_CALL_TRIES; ++call) {
      const ssize_t sent = ::sendto(socket_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
      if (sent >= 0) {
        count(&DatagramCounters::sent);
        break;
      }
      if (errno != ECONNREFUSED && errno != EINTR) {
        if (recorders_.trace != nullptr) recorders_.trace->note("the host lost the frame sent");
        break;
      }
    }
  }
}

void UdpDatagrams::record_sent(const sockaddr_in& to, std::span<const std::uint8_t> bytes,
                               const char* note) {
  if (recorders_.trace != nullptr) recorders_.trace->frame_sent(bytes, note);
  if (recorders_.capture != nullptr) recorders_.capture->record(loopback(port()), to, bytes);
}

void UdpDatagrams::record_received(const sockaddr_in& from, std::span<const std::uint8_t> bytes) {
  if (recorders_.trace != nullptr) recorders_.trace->frame_received(bytes);
  if (recorders_.capture != nullptr) recorders_.capture->record(from, loopback(port()), bytes);
}

void UdpDatagrams::run(DatagramReceiver& receiver) {
  while (true) {
    std::array<pollfd, 2> ready{pollfd{socket_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
    if (::poll(ready.data(), ready.size(), -1) < 0) continue;  // a signal: again
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & POLLERR) != 0) read_errors(receiver);
    if ((ready[0].revents & POLLIN) != 0) read_datagrams(receiver);
  }
}

void UdpDatagrams::read_datagrams(DatagramReceiver& receiver) {
  std::array<std::uint8_t, DATAGRAM_MAX_SIZE> buffer;
  for (int read = 0; read < READS_PER_WAKE; ++read) {
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    // With MSG_TRUNC the size is the datagram's own, however much of it fitted.
    const ssize_t size = ::recvfrom(socket_.get(), buffer.data(), buffer.size(),
                                    MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                    &from_size);
    if (size < 0) {
      // ECONNREFUSED reports an earlier datagram of ours (read from the error queue); a signal
      // interrupts nothing that matters. Anything else: nothing more to read.
      if (errno == ECONNREFUSED || errno == EINTR) continue;
      return;
    }
    count(&DatagramCounters::received);
    if (static_cast<std::size_t>(size) > buffer.size()) {
      count(&DatagramCounters::oversized);
      if (recorders_.trace != nullptr) {
        recorders_.trace->frame_received(buffer, "longer than any datagram taken: dropped");
      }
      continue;
    }
    const std::span bytes(buffer.data(), static_cast<std::size_t>(size));
    record_received(from, bytes);
    receiver.datagram(bytes, AddressOrigin(from, from_size, *this));
  }
}

// Reads the errors the network reported for our own datagrams and hands up each "port
// unreachable", with the start of the datagram it concerns and where that datagram went.
void UdpDatagrams::read_errors(DatagramReceiver& receiver) {
  for (int error = 0; error < READS_PER_WAKE; ++error) {
    std::array<std::uint8_t, ERROR_BUFFER_SIZE> data;
    alignas(cmsghdr) std::array<char, ERROR_CONTROL_SIZE> control;
    sockaddr_in destination{};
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
    bool refused = false;
    for (cmsghdr* part_header = CMSG_FIRSTHDR(&message); part_header != nullptr;
         part_header = CMSG_NXTHDR(&message, part_header)) {
      if (part_header->cmsg_level != IPPROTO_IP || part_header->cmsg_type != IP_RECVERR ||
          part_header->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) {
        continue;
      }
      sock_extended_err extended;
      std::copy_n(reinterpret_cast<const unsigned char*>(CMSG_DATA(part_header)), sizeof extended,
                  reinterpret_cast<unsigned char*>(&extended));
      refused = extended.ee_origin == SO_EE_ORIGIN_ICMP && extended.ee_errno == ECONNREFUSED;
    }
    if (!refused) continue;
    count(&DatagramCounters::unreachable);
    receiver.unreachable(std::span(data.data(), static_cast<std::size_t>(size)),
                         AddressOrigin(destination, message.msg_namelen, *this));
  }
}

}  // namespace emuboard
