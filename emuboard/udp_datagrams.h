// The datagram layer over UDP: every station is one UDP endpoint on 127.0.0.1, station s at
// port `port_base + s`. The layer binds its own station's port, sends to the others', and
// tells the protocol where each datagram came from. The immediate "port unreachable" that the
// network reports for a closed port (read from the socket's error queue) tells an absent
// station at once. The loss and duplication faults act on every datagram it sends.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "emuboard/datagrams.h"
#include "emuboard/settings.h"

namespace emuboard {

class Capture;
class Trace;

// Where the layer reports every datagram it sends and receives; either may be null, and each
// must outlive the layer.
struct DatagramRecorders {
  Trace* trace = nullptr;
  Capture* capture = nullptr;
};

struct UdpSettings {
  std::uint8_t station = 0;
  std::uint16_t port_base = DEFAULT_PORT_BASE;
  std::uint8_t loss_percent = 0;            // of this station's outgoing datagrams, dropped
  std::uint8_t duplicate_percent = 0;       // of this station's outgoing datagrams, sent twice
  std::optional<std::uint32_t> fault_seed;  // for the loss and duplicate choices; else random

  // The board's station, port base and network faults.
  static UdpSettings from_board(const BoardSettings& board);
};

// What the layer has carried since it was made.
struct DatagramCounters {
  std::uint64_t sent = 0;         // handed to the host, copies of doubled ones included
  std::uint64_t received = 0;     // read from the station's socket
  std::uint64_t oversized = 0;    // longer than DATAGRAM_MAX_SIZE: dropped
  std::uint64_t lost = 0;         // dropped by the loss fault
  std::uint64_t doubled = 0;      // sent twice by the duplicate fault
  std::uint64_t unreachable = 0;  // reports of a closed port handed up
};

class UdpDatagrams final : public Datagrams {
 public:
  // Binds 127.0.0.1 at port_base + station. Throws machine::SettingError naming
  // LANBOARD_STATION when the station's port is taken on this host, or when the station or
  // port base is out of range; std::system_error when the host gives no socket.
  explicit UdpDatagrams(const UdpSettings& settings, DatagramRecorders recorders = {});
  ~UdpDatagrams() override;  // stops the receive thread
  UdpDatagrams(const UdpDatagrams&) = delete;
  UdpDatagrams& operator=(const UdpDatagrams&) = delete;

  std::uint8_t station() const override { return settings_.station; }
  void start(DatagramReceiver& receiver) override;
  void stop() override;
  void send(std::uint8_t station, std::span<const std::uint8_t> bytes) override;

  std::uint16_t port() const { return port_of(settings_.station); }
  std::uint16_t port_of(std::uint8_t station) const {
    return static_cast<std::uint16_t>(settings_.port_base + station);
  }
  DatagramCounters counters() const;

 private:
  // A file descriptor owned by the layer.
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

  void run(DatagramReceiver& receiver);
  void read_datagrams(DatagramReceiver& receiver);
  void read_errors(DatagramReceiver& receiver);
  bool fault_strikes(std::uint8_t percent);
  void count(std::uint64_t DatagramCounters::*counter, std::uint64_t by = 1);
  void record_sent(const sockaddr_in& to, std::span<const std::uint8_t> bytes, const char* note);
  void record_received(const sockaddr_in& from, std::span<const std::uint8_t> bytes);

  const UdpSettings settings_;
  const DatagramRecorders recorders_;
  Descriptor socket_;
  Descriptor wake_;  // written once to stop the receive thread

  std::mutex fault_mutex_;
  std::mt19937 fault_random_;

  mutable std::mutex counters_mutex_;
  DatagramCounters counters_;

  std::thread thread_;
};

}  // namespace emuboard
