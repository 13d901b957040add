// The network link over UDP: each station is one UDP endpoint on 127.0.0.1, station s at port
// `port_base + s`. A data frame is answered by a verdict, an echo request by an echo reply; a
// request that meets silence is sent again a few times, each time after twice the wait. The
// immediate "port unreachable" that loopback reports for a closed port (read from the socket's
// error queue) tells an absent station at once, without waiting out the silence.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "emuboard/frame.h"
#include "emuboard/link.h"
#include "emuboard/settings.h"

struct sockaddr_in;

namespace emuboard {

// The wait for an answer after a request's first transmission; it doubles after each silent try.
inline constexpr std::chrono::milliseconds LINK_FIRST_WAIT{10};
// Transmissions of one data frame: at most 10 + 20 + 40 + 80 + 160 = 310 ms before "no reply".
inline constexpr int LINK_SEND_TRIES = 5;
// Transmissions of one echo request: at most 630 ms for a station that stays silent, generous
// enough that a live station on a loaded machine is never missed.
inline constexpr int LINK_ECHO_TRIES = 6;

struct UdpLinkSettings {
  std::uint8_t station = 0;
  std::uint16_t port_base = DEFAULT_PORT_BASE;
  std::uint8_t loss_percent = 0;            // of this station's outgoing frames, dropped
  std::uint8_t duplicate_percent = 0;       // of this station's outgoing frames, sent twice
  std::optional<std::uint32_t> fault_seed;  // for the loss and duplicate choices; else random

  // The board's station, port base and network faults.
  static UdpLinkSettings from_board(const BoardSettings& board);
};

// What the link has seen and done since it was made.
struct LinkCounters {
  std::uint64_t frames_received = 0;      // datagrams read from the station's socket
  std::uint64_t frames_malformed = 0;     // not a frame: dropped
  std::uint64_t frames_misaddressed = 0;  // for another station: dropped
  std::uint64_t frames_spoofed = 0;       // not from its claimed station's address: dropped
  std::uint64_t duplicates_answered = 0;  // a repeated data frame, answered with its verdict
  std::uint64_t stale_frames = 0;         // a data frame older than its source's last: ignored
  std::uint64_t answers_ignored = 0;      // an answer that no waiting request asked for
  std::uint64_t refusals = 0;             // own requests reported unreachable by the network
  std::uint64_t retransmissions = 0;      // requests sent again after silence
  std::uint64_t frames_lost = 0;          // outgoing frames dropped by the loss fault
  std::uint64_t frames_doubled = 0;       // outgoing frames sent twice by the duplicate fault

  std::uint64_t frames_dropped() const {
    return frames_malformed + frames_misaddressed + frames_spoofed;
  }
};

class UdpLink final : public NetworkLink {
 public:
  // Binds 127.0.0.1 at port_base + station and starts the link's receive thread. Throws
  // machine::SettingError naming LANBOARD_STATION when the station's port is taken on this
  // host, or when the station or port base is out of range; std::system_error when the host
  // gives no socket.
  explicit UdpLink(const UdpLinkSettings& settings);
  ~UdpLink() override;  // stops and joins the receive thread
  UdpLink(const UdpLink&) = delete;
  UdpLink& operator=(const UdpLink&) = delete;

  std::uint8_t station() const override { return settings_.station; }
  SendOutcome send(std::uint8_t destination, std::uint8_t socket,
                   std::span<const std::uint8_t> data) override;
  bool echo(std::uint8_t station) override;
  bool listen(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) override;
  bool stop_listening(std::uint8_t socket) override;

  std::uint16_t port() const { return port_of(settings_.station); }
  std::uint32_t epoch() const { return epoch_; }
  LinkCounters counters() const;
  std::uint64_t frames_dropped() const { return counters().frames_dropped(); }

 private:
  // A file descriptor owned by the link.
  class Descriptor {
   public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

   private:
    int fd_;
  };

  struct Receive {
    std::uint16_t capacity;
    Delivery deliver;
  };

  // The last data frame taken from one source station, and the verdict it got.
  struct PeerRecord {
    bool known = false;
    std::uint32_t epoch = 0;
    std::uint32_t sequence = 0;
    FrameKind verdict = FrameKind::verdict_not_listening;
  };

  enum class Answer { none, accepted, not_listening, echo_reply, refused };

  // The one request (send or echo) waiting for its answer.
  struct Request {
    bool active = false;
    FrameHeader header;  // as sent
    Answer answer = Answer::none;
  };

  static constexpr std::size_t SOCKET_COUNT = 256;

  std::uint16_t port_of(std::uint8_t station) const {
    return static_cast<std::uint16_t>(settings_.port_base + station);
  }
  Answer exchange(const FrameHeader& header, std::span<const std::uint8_t> data, int tries);
  void transmit(const FrameBuffer& frame, std::size_t size, std::uint8_t station);
  bool fault_strikes(std::uint8_t percent);
  void count(std::uint64_t LinkCounters::*counter);

  // The receive thread and what it does with each datagram.
  void run();
  void read_frames();
  void read_errors();
  void take_frame(std::span<const std::uint8_t> bytes, const ::sockaddr_in& from,
                  std::size_t from_size);
  void take_data(const FrameHeader& header, std::span<const std::uint8_t> data);
  bool deliver(std::uint8_t socket, std::uint8_t source, std::span<const std::uint8_t> data);
  void answer(const FrameHeader& reply, FrameKind request_kind, Answer answer);
  void reply(const FrameHeader& request, FrameKind kind);

  const UdpLinkSettings settings_;
  const std::uint32_t epoch_;
  Descriptor socket_;
  Descriptor wake_;  // written once to stop the receive thread

  std::mutex request_mutex_;  // one send or echo at a time
  std::uint32_t next_sequence_ = 0;

  std::mutex mutex_;  // guards receives_ and request_
  std::condition_variable answered_;
  std::array<std::optional<Receive>, SOCKET_COUNT> receives_;
  Request request_;

  std::mutex delivery_mutex_;  // held by the receive thread while a Delivery runs

  std::array<PeerRecord, FRAME_STATIONS> peers_;  // the receive thread's own

  std::mutex fault_mutex_;
  std::mt19937 fault_random_;

  mutable std::mutex counters_mutex_;
  LinkCounters counters_;

  std::thread thread_;  // last: started once everything above is ready
};

}  // namespace emuboard
