// What the transporter needs of the network: send a message to a station's socket, echo a
// station, and receive on a socket. Implemented by the station protocol over a datagram layer
// for the real network, and by a link that reaches only its own station for tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace emuboard {

class Processor;

enum class SendOutcome {
  accepted,       // the destination had a receive pending on the socket and took the message
  not_listening,  // the destination is up, with no receive pending on the socket
  no_reply,       // nothing answered
  no_network,     // the board's network could not start: nothing can be sent
};

// What a receive of `capacity` bytes takes of a message: its first `capacity` bytes.
inline std::span<const std::uint8_t> cut_to_capacity(std::span<const std::uint8_t> message,
                                                     std::size_t capacity) {
  return message.first(std::min(message.size(), capacity));
}

class NetworkLink {
 public:
  // Takes the message of a pending receive, at most the receive's capacity of it, before the
  // sender is told the message was accepted. Called on the link's processor, or on the thread
  // that sets up the receive when a message was already waiting for it; it must return at once
  // and must not call the link.
  using Delivery = std::function<void(std::uint8_t source, std::span<const std::uint8_t> data)>;
  // Told the outcome of a send or an echo the moment it is decided, once, before the call
  // returns, so that whoever waits for the outcome hears of it before the link's bookkeeping
  // of the exchange. It must return at once and must not call the link. An empty one tells
  // nobody.
  using SendDone = std::function<void(SendOutcome outcome)>;
  using EchoDone = std::function<void(bool present)>;

  virtual ~NetworkLink() = default;

  virtual std::uint8_t station() const = 0;

  // The processor whose thread the link does its work on, and on which its callers call it;
  // none for a link that works on its caller's thread.
  virtual Processor* processor() { return nullptr; }

  // Whether the station can be reached at all: one that cannot is absent, and the board
  // answers a command for it without the network.
  virtual bool reaches(std::uint8_t station) const = 0;

  // Offers one message to the destination's socket; returns its verdict within a bounded time,
  // and tells it to `done`.
  virtual SendOutcome send(std::uint8_t destination, std::uint8_t socket,
                           std::span<const std::uint8_t> data, const SendDone& done) = 0;
  SendOutcome send(std::uint8_t destination, std::uint8_t socket,
                   std::span<const std::uint8_t> data) {
    return send(destination, socket, data, {});
  }

  // Whether the station answers (every live station does, this one included), within a
  // bounded time; told to `done` as well.
  virtual bool echo(std::uint8_t station, const EchoDone& done) = 0;
  bool echo(std::uint8_t station) { return echo(station, {}); }

  // Sets up a receive: the next message for the socket goes to `deliver`, once. False when a
  // receive is already pending on the socket.
  virtual bool listen(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) = 0;

  // Ends a pending receive. False when none was pending. Once it returns, the receive's
  // `deliver` is not called any more.
  virtual bool stop_listening(std::uint8_t socket) = 0;
};

}  // namespace emuboard
