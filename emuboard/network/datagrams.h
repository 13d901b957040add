// The datagram layer of the network link: it carries datagrams between stations and knows
// nothing of what is in them. It owns the host's sockets, the address of every station and the
// network's reports about datagrams that could not be delivered; the injected loss and
// duplication are a decorator of it (faulty_datagrams.h). The station protocol
// (station_link.h) sits on top of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace emuboard {

// The longest datagram the layer hands up; a longer one is dropped and counted.
inline constexpr std::size_t DATAGRAM_MAX_SIZE = 8192;

// What became of a datagram handed up: taken (looked at further), or dropped, and why.
enum class Fate : std::uint8_t {
  taken,
  malformed,      // not a frame
  bad_code,       // without the right code under the network's key
  other_version,  // a frame of another version
  misaddressed,   // for another station
  spoofed,        // not from its claimed station's address
  replayed,       // older than what its source has sent since
};
inline constexpr std::size_t FATE_COUNT = 7;

// Where a datagram came from, or where a returned one had been sent, as far as the datagram
// layer can tell: it answers whether that address is a given station's.
class Origin {
 public:
  virtual bool is_station(std::uint8_t station) const = 0;
  // The receiver tells what became of a datagram it was handed, once, before it acts on it, so
  // that a recorder of the datagram layer can tell taken frames from dropped ones and write
  // the datagram before any answer to it. Nothing for a returned datagram.
  virtual void judged(Fate fate) const = 0;

 protected:
  ~Origin() = default;
};

// Who made a report that a datagram could not be delivered.
enum class ReportSource {
  this_host,  // this host's own network stack, for a loopback address: no one else can
  afar,       // it came over the network: anyone who can send there may have forged it
};

// What the layer hands up, from serve().
class DatagramReceiver {
 public:
  // A datagram arrived from `from`.
  virtual void datagram(std::span<const std::uint8_t> bytes, const Origin& from) = 0;
  // The network reported that nothing listens where a datagram of ours went: `returned` is
  // the start of that datagram as the network gave it back, `to` the address it was sent to.
  // A closed port is reported only when the report came from that very address; a host or
  // network that cannot be reached, from wherever a router says so.
  virtual void unreachable(std::span<const std::uint8_t> returned, const Origin& to,
                           ReportSource source) = 0;

 protected:
  ~DatagramReceiver() = default;
};

class Datagrams {
 public:
  virtual ~Datagrams() = default;

  // The station whose address this layer owns.
  virtual std::uint8_t station() const = 0;

  // Hands every datagram that arrives from now on to `receiver`, from serve(), until stop().
  // Once.
  virtual void start(DatagramReceiver& receiver) = 0;
  // No call reaches the receiver once this returns. Called before the receiver goes away.
  virtual void stop() = 0;

  // The descriptor whose input or error tells that serve() has something to read, or -1.
  virtual int descriptor() const = 0;
  // Reads what has come (the poll `events` of the descriptor say what) without waiting, and
  // hands it to the receiver. Called on the receiver's thread.
  virtual void serve(short events) = 0;

  // Whether the station has an address on the network at all: one that has none is absent,
  // and a datagram for it goes nowhere.
  virtual bool reaches(std::uint8_t station) const = 0;

  // Whether the station's address is on this host, where a round trip takes microseconds. Every
  // layer answers, a decorator from the layer it wraps: a path said to be off the host is waited
  // for longer.
  virtual bool on_this_host(std::uint8_t station) const = 0;

  // Sends one datagram to the station's address. Never blocks: a datagram that cannot go now is
  // lost, as on any network.
  virtual void send(std::uint8_t station, std::span<const std::uint8_t> bytes) = 0;
  // Sends a datagram just sent once more, as a fault does; `why` tells the recorders of the
  // layer that carries it ("sent again (duplicate fault)"). Otherwise the same as send.
  virtual void send_again(std::uint8_t station, std::span<const std::uint8_t> bytes,
                          [[maybe_unused]] std::string_view why) {
    send(station, bytes);
  }
};

}  // namespace emuboard
