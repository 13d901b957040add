#include "emuboard/udp_link.h"

#include "emuboard/signals_blocked.h"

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
#include <csignal>
#include <string>
#include <system_error>
#include <utility>

#include "machine/settings.h"

namespace emuboard {
namespace {

constexpr int RECEIVE_POLL_MS = 1000;  // the receive thread looks at its stop flag this often
constexpr int FRAMES_PER_WAKE = 64;    // datagrams read before the error queue is looked at
constexpr int SEND_CALL_TRIES = 3;     // a sendto that reports an earlier frame's error is redone
constexpr int PERCENT = 100;
// Room for a datagram one byte longer than the largest frame, so an over-long one shows.
constexpr std::size_t RECEIVE_BUFFER_SIZE = FRAME_MAX_SIZE + 1;
// Room for the start of one of our own frames returned with a network error.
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

std::uint32_t fresh_epoch() {
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

int open_station_socket(const UdpLinkSettings& settings) {
  constexpr unsigned HIGHEST_PORT = 65535;
  if (settings.station >= FRAME_STATIONS ||
      settings.port_base > HIGHEST_PORT - (FRAME_STATIONS - 1)) {
    throw machine::SettingError("LANBOARD_STATION: station " + std::to_string(settings.station) +
                                " with port base " + std::to_string(settings.port_base) +
                                " is outside stations 0-63 on UDP ports up to 65535");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail_system("UDP socket");
  // Errors the network reports for our frames (a closed port) go to the socket's error queue.
  const int on = 1;
  const std::uint16_t port = static_cast<std::uint16_t>(settings.port_base + settings.station);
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

std::mt19937 fault_random(const UdpLinkSettings& settings) {
  if (settings.fault_seed) return std::mt19937(*settings.fault_seed);
  std::random_device device;
  return std::mt19937(device());
}

bool answers(FrameKind request, FrameKind reply) {
  if (request == FrameKind::data) {
    return reply == FrameKind::verdict_accepted || reply == FrameKind::verdict_not_listening;
  }
  return request == FrameKind::echo_request && reply == FrameKind::echo_reply;
}

}  // namespace

UdpLinkSettings UdpLinkSettings::from_board(const BoardSettings& board) {
  UdpLinkSettings settings;
  settings.station = board.station;
  settings.port_base = board.port_base;
  settings.loss_percent = board.faults.loss_percent;
  settings.duplicate_percent = board.faults.duplicate_percent;
  return settings;
}

UdpLink::Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

UdpLink::UdpLink(const UdpLinkSettings& settings)
    : settings_(settings),
      epoch_(fresh_epoch()),
      socket_(open_station_socket(settings)),
      wake_(open_wake_event()),
      fault_random_(fault_random(settings)) {
  const SignalsBlocked blocked;
  thread_ = std::thread(&UdpLink::run, this);
}

UdpLink::~UdpLink() {
  const std::uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of a counter overflow, which one write never causes.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

LinkCounters UdpLink::counters() const {
  const std::lock_guard lock(counters_mutex_);
  return counters_;
}

void UdpLink::count(std::uint64_t LinkCounters::*counter) {
  const std::lock_guard lock(counters_mutex_);
  ++(counters_.*counter);
}

SendOutcome UdpLink::send(std::uint8_t destination, std::uint8_t socket,
                          std::span<const std::uint8_t> data) {
  // Nothing on the network could carry it; the transporter never offers such a message.
  if (destination >= FRAME_STATIONS || data.size() > FRAME_MAX_DATA) return SendOutcome::no_reply;
  const std::lock_guard one_request(request_mutex_);
  const FrameHeader header{FrameKind::data, settings_.station, destination, socket,
                           epoch_,          ++next_sequence_};
  switch (exchange(header, data, LINK_SEND_TRIES)) {
    case Answer::accepted:
      return SendOutcome::accepted;
    case Answer::not_listening:
      return SendOutcome::not_listening;
    case Answer::none:        // silence after every try
    case Answer::refused:     // nothing listens at the station's port
    case Answer::echo_reply:  // never the answer to data
      break;
  }
  return SendOutcome::no_reply;
}

bool UdpLink::echo(std::uint8_t station) {
  if (station >= FRAME_STATIONS) return false;
  const std::lock_guard one_request(request_mutex_);
  const FrameHeader header{FrameKind::echo_request, settings_.station, station, 0, epoch_,
                           ++next_sequence_};
  return exchange(header, {}, LINK_ECHO_TRIES) == Answer::echo_reply;
}

// Sends the request and waits for its answer. It is sent again only when its wait ran out in
// silence: answers to other (earlier) requests neither end the wait nor cause another try.
UdpLink::Answer UdpLink::exchange(const FrameHeader& header, std::span<const std::uint8_t> data,
                                  int tries) {
  FrameBuffer frame;
  const std::size_t size = encode_frame(header, data, frame);
  {
    const std::lock_guard lock(mutex_);
    request_ = Request{true, header, Answer::none};
  }
  std::chrono::milliseconds wait = LINK_FIRST_WAIT;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (attempt > 0) count(&LinkCounters::retransmissions);
    transmit(frame, size, header.destination);
    std::unique_lock lock(mutex_);
    if (answered_.wait_for(lock, wait, [this] { return request_.answer != Answer::none; })) break;
    wait *= 2;
  }
  const std::lock_guard lock(mutex_);
  request_.active = false;
  return request_.answer;
}

bool UdpLink::fault_strikes(std::uint8_t percent) {
  if (percent == 0) return false;
  const std::lock_guard lock(fault_mutex_);
  return std::uniform_int_distribution<int>(0, PERCENT - 1)(fault_random_) < percent;
}

void UdpLink::transmit(const FrameBuffer& frame, std::size_t size, std::uint8_t station) {
  if (fault_strikes(settings_.loss_percent)) {
    count(&LinkCounters::frames_lost);
    return;
  }
  const bool twice = fault_strikes(settings_.duplicate_percent);
  if (twice) count(&LinkCounters::frames_doubled);
  const sockaddr_in address = loopback(port_of(station));
  for (int copy = 0; copy < (twice ? 2 : 1); ++copy) {
    // A frame that cannot go now is lost like any other on the network; the request's
    // retransmission covers it. A pending error of an earlier frame (ECONNREFUSED) or a signal
    // fails the call without sending, so it is made again.
    for (int call = 0; call < SEND_CALL_TRIES; ++call) {
      const ssize_t sent = ::sendto(socket_.get(), frame.data(), size, MSG_DONTWAIT,
                                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
      if (sent >= 0 || (errno != ECONNREFUSED && errno != EINTR)) break;
    }
  }
}

bool UdpLink::listen(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) {
  const std::lock_guard lock(mutex_);
  std::optional<Receive>& receive = receives_[socket];
  if (receive) return false;
  receive = Receive{capacity, std::move(deliver)};
  return true;
}

bool UdpLink::stop_listening(std::uint8_t socket) {
  {
    const std::lock_guard lock(mutex_);
    std::optional<Receive>& receive = receives_[socket];
    if (receive) {
      receive.reset();
      return true;
    }
  }
  // The receive may have been taken by a message whose Delivery is running right now: wait for
  // it to finish, so that no Delivery of this receive runs once we return. (On the receive
  // thread itself, inside a Delivery, there is nothing to wait for.)
  if (std::this_thread::get_id() != thread_.get_id()) {
    const std::lock_guard delivered(delivery_mutex_);
  }
  return false;
}

void UdpLink::run() {
  while (true) {
    std::array<pollfd, 2> ready{pollfd{socket_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
    if (::poll(ready.data(), ready.size(), RECEIVE_POLL_MS) < 0) continue;  // a signal: again
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & POLLERR) != 0) read_errors();
    if ((ready[0].revents & POLLIN) != 0) read_frames();
  }
}

void UdpLink::read_frames() {
  std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer;
  for (int frame = 0; frame < FRAMES_PER_WAKE; ++frame) {
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t size = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 0) {
      // ECONNREFUSED reports an earlier frame of ours (read from the error queue); a signal
      // interrupts nothing that matters. Anything else: the queue is empty.
      if (errno == ECONNREFUSED || errno == EINTR) continue;
      return;
    }
    count(&LinkCounters::frames_received);
    take_frame(std::span(buffer.data(), static_cast<std::size_t>(size)), from, from_size);
  }
}

// Reads the errors the network reported for our own frames. A "port unreachable" for the
// request we are waiting on ends that wait at once: nothing listens at that station's port.
void UdpLink::read_errors() {
  for (int error = 0; error < FRAMES_PER_WAKE; ++error) {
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
    // The frame that came back is the start of one we sent; trust it only when it is ours and
    // went to the port of the station it names.
    const DecodedFrame frame =
        decode_frame_header(std::span(data.data(), static_cast<std::size_t>(size)));
    if (!refused || frame.error != FrameError::none || frame.header.source != settings_.station ||
        frame.header.epoch != epoch_ || message.msg_namelen != sizeof destination ||
        destination.sin_family != AF_INET ||
        ntohs(destination.sin_port) != port_of(frame.header.destination)) {
      continue;
    }
    const std::lock_guard lock(mutex_);
    if (request_.active && request_.answer == Answer::none && request_.header == frame.header) {
      request_.answer = Answer::refused;
      count(&LinkCounters::refusals);
      answered_.notify_all();
    }
  }
}

void UdpLink::take_frame(std::span<const std::uint8_t> bytes, const sockaddr_in& from,
                         std::size_t from_size) {
  const DecodedFrame frame = decode_frame(bytes);
  if (frame.error != FrameError::none) {
    count(&LinkCounters::frames_malformed);
    return;
  }
  const FrameHeader& header = frame.header;
  if (header.destination != settings_.station) {
    count(&LinkCounters::frames_misaddressed);
    return;
  }
  if (from_size != sizeof from || from.sin_family != AF_INET ||
      from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
      ntohs(from.sin_port) != port_of(header.source)) {
    count(&LinkCounters::frames_spoofed);
    return;
  }
  switch (header.kind) {
    case FrameKind::data:
      take_data(header, frame.data);
      break;
    case FrameKind::verdict_accepted:
      answer(header, FrameKind::data, Answer::accepted);
      break;
    case FrameKind::verdict_not_listening:
      answer(header, FrameKind::data, Answer::not_listening);
      break;
    case FrameKind::echo_request:
      reply(header, FrameKind::echo_reply);
      break;
    case FrameKind::echo_reply:
      answer(header, FrameKind::echo_request, Answer::echo_reply);
      break;
  }
}

// A data frame is taken once: a repeat of the last one from its source (same epoch and
// sequence) gets the verdict recorded for it, an older one nothing, a newer one or one of a new
// epoch (a restarted sender) is offered to the socket's pending receive.
void UdpLink::take_data(const FrameHeader& header, std::span<const std::uint8_t> data) {
  PeerRecord& peer = peers_[header.source];
  if (peer.known && peer.epoch == header.epoch) {
    const auto age = static_cast<std::int32_t>(header.sequence - peer.sequence);
    if (age == 0) {
      count(&LinkCounters::duplicates_answered);
      reply(header, peer.verdict);
      return;
    }
    if (age < 0) {
      count(&LinkCounters::stale_frames);
      return;
    }
  }
  const FrameKind verdict = deliver(header.socket, header.source, data)
                                ? FrameKind::verdict_accepted
                                : FrameKind::verdict_not_listening;
  peer = PeerRecord{true, header.epoch, header.sequence, verdict};
  reply(header, verdict);
}

bool UdpLink::deliver(std::uint8_t socket, std::uint8_t source,
                      std::span<const std::uint8_t> data) {
  const std::lock_guard delivering(delivery_mutex_);
  std::optional<Receive> receive;
  {
    const std::lock_guard lock(mutex_);
    receive = std::exchange(receives_[socket], std::nullopt);
  }
  if (!receive) return false;
  receive->deliver(source, data.first(std::min<std::size_t>(data.size(), receive->capacity)));
  return true;
}

void UdpLink::answer(const FrameHeader& reply, FrameKind request_kind, Answer answer) {
  const std::lock_guard lock(mutex_);
  const FrameHeader& asked = request_.header;
  if (!request_.active || request_.answer != Answer::none || asked.kind != request_kind ||
      !answers(asked.kind, reply.kind) || reply.source != asked.destination ||
      reply.socket != asked.socket || reply.epoch != asked.epoch ||
      reply.sequence != asked.sequence) {
    count(&LinkCounters::answers_ignored);
    return;
  }
  request_.answer = answer;
  answered_.notify_all();
}

void UdpLink::reply(const FrameHeader& request, FrameKind kind) {
  const FrameHeader header{kind,           settings_.station, request.source,
                           request.socket, request.epoch,     request.sequence};
  FrameBuffer frame;
  const std::size_t size = encode_frame(header, {}, frame);
  transmit(frame, size, request.source);
}

}  // namespace emuboard
