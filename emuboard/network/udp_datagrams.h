// The datagram layer over UDP: every station is one UDP endpoint, IPv4 or IPv6, at its entry of
// the station table (by default on 127.0.0.1, station s at port `port_base + s`). The layer
// binds exactly its own station's entry, never every interface, sends to the others' entries,
// and tells the protocol which station's entry each datagram came from. A station the table
// leaves out cannot be reached at all; the "port unreachable" (or "host unreachable") that the
// network reports for a datagram (read from the socket's error queue) tells an absent station:
// a closed port only when the report comes from the station's own address, and said to come
// from this host only when its sender is a loopback address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "emuboard/network/datagrams.h"
#include "emuboard/network/station_table.h"
#include "host/descriptor.h"

namespace emuboard {

// Where the layer tells of every datagram it sends and receives, for a recorder; called on the
// thread that sends and serves the layer.
class DatagramObserver {
 public:
  // A datagram handed to the host, from this station's address `from` to `to`; `note` says
  // why it went ("sent again (duplicate fault)"), if not for the first time.
  virtual void sent(const StationAddress& from, const StationAddress& to,
                    std::span<const std::uint8_t> bytes, std::string_view note) = 0;
  // A datagram read from the station's socket, from `from` to this station's address `to`,
  // and what the station protocol made of it: told before the protocol acts on it.
  virtual void received(const sockaddr_storage& from, const StationAddress& to,
                        std::span<const std::uint8_t> bytes, Fate fate) = 0;
  // A datagram read and dropped before anything looked at it, and why.
  virtual void refused(std::span<const std::uint8_t> bytes, std::string_view why) = 0;
  // Anything else a reader of the record should know.
  virtual void note(std::string_view text) = 0;

 protected:
  ~DatagramObserver() = default;
};

// Why the layer cannot bind its station's entry: the station number is at fault (outside 0-63,
// or its port taken on this host) or the station table is (no entry for the station, or an
// address that is not this host's). The message says what, naming neither setting: whoever
// gave the station and the table words that.
class BindRefused : public std::runtime_error {
 public:
  enum class Fault { station, table };
  BindRefused(Fault fault, const std::string& what) : std::runtime_error(what), fault_(fault) {}
  Fault fault() const { return fault_; }

 private:
  Fault fault_;
};

struct UdpSettings {
  std::uint8_t station = 0;
  StationTable network = StationTable::loopback(DEFAULT_PORT_BASE);
};

// What the layer has carried since it was made.
struct DatagramCounters {
  std::uint64_t sent = 0;             // handed to the host, copies sent again included
  std::uint64_t received = 0;         // read from the station's socket
  std::uint64_t oversized = 0;        // longer than DATAGRAM_MAX_SIZE: dropped
  std::uint64_t unreachable = 0;      // reports of a closed port or unreachable host handed up
  std::uint64_t reports_dropped = 0;  // a closed port reported by another address than its own
};

class UdpDatagrams final : public Datagrams {
 public:
  // Binds the station's entry of the table. Throws BindRefused when the station is out of
  // range or its port is taken on this host, and when the entry is missing or its address is
  // not one of this host's (naming the table's file and line); std::system_error when the host
  // gives no socket.
  // An `observer`, if any, must outlive the layer.
  explicit UdpDatagrams(const UdpSettings& settings, DatagramObserver* observer = nullptr);
  ~UdpDatagrams() override = default;
  UdpDatagrams(const UdpDatagrams&) = delete;
  UdpDatagrams& operator=(const UdpDatagrams&) = delete;

  std::uint8_t station() const override { return settings_.station; }
  void start(DatagramReceiver& receiver) override;
  void stop() override;
  int descriptor() const override { return socket_.get(); }
  void serve(short events) override;
  bool reaches(std::uint8_t station) const override;
  bool on_this_host(std::uint8_t station) const override;
  void send(std::uint8_t station, std::span<const std::uint8_t> bytes) override;
  void send_again(std::uint8_t station, std::span<const std::uint8_t> bytes,
                  std::string_view why) override;

  // The address and port this layer is bound to.
  const StationAddress& address() const { return *settings_.network.address(settings_.station); }
  const StationTable& network() const { return settings_.network; }
  DatagramCounters counters() const;

 private:
  void read_datagrams(DatagramReceiver& receiver);
  void read_errors(DatagramReceiver& receiver);
  void send_noted(std::uint8_t station, std::span<const std::uint8_t> bytes, std::string_view note);
  void count(std::uint64_t DatagramCounters::*counter, std::uint64_t by = 1);
  void record_sent(const StationAddress& to, std::span<const std::uint8_t> bytes,
                   std::string_view note);
  class AddressOrigin;
  // The address this station is bound to: its entry of the table.
  const StationAddress& own_address() const;

  const UdpSettings settings_;
  DatagramObserver* const observer_;
  host::Descriptor socket_;
  DatagramReceiver* receiver_ = nullptr;

  mutable std::mutex counters_mutex_;  // the counters are read from any thread
  DatagramCounters counters_;
};

}  // namespace emuboard
