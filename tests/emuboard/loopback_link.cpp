/*
 * Holds at most one pending receive per socket in a table guarded by one mutex. listen fills a
 * slot, a send to the own station empties it and runs its delivery, and stop_listening empties it
 * without one. A done callback gets the same outcome that is returned, after offer has released
 * the mutex.
 */
#include "loopback_link.h"

#include <algorithm>
#include <utility>

namespace transporter_test {

using emuboard::SendOutcome;

LoopbackLink::LoopbackLink(std::uint8_t station) : station_(station) {}

SendOutcome LoopbackLink::send(std::uint8_t destination, std::uint8_t socket,
                               std::span<const std::uint8_t> data, const SendDone& done) {
  const SendOutcome outcome = offer(destination, socket, data);
  if (done) done(outcome);
  return outcome;
}

bool LoopbackLink::echo(std::uint8_t station, const EchoDone& done) {
  const bool present = station == station_;
  if (done) done(present);
  return present;
}

SendOutcome LoopbackLink::offer(std::uint8_t destination, std::uint8_t socket,
                                std::span<const std::uint8_t> data) {
  // station_ is const, so this test needs no lock, and a pending receive stays untouched.
  if (destination != station_) return SendOutcome::no_reply;
  const std::lock_guard lock(mutex_);
  std::optional<Receive>& pending = receives_[socket];
  if (!pending) return SendOutcome::not_listening;
  // A receive takes one message: it is over before its delivery runs.
  const Receive receive = std::move(*pending);
  // Moving out of an optional leaves it engaged; without the reset the socket would still count as
  // listening.
  pending.reset();
  receive.deliver(station_, emuboard::cut_to_capacity(data, receive.capacity));
  return SendOutcome::accepted;
}

bool LoopbackLink::listen(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) {
  const std::lock_guard lock(mutex_);
  std::optional<Receive>& pending = receives_[socket];
  if (pending) return false;
  pending.emplace(Receive{capacity, std::move(deliver)});
  return true;
}

bool LoopbackLink::stop_listening(std::uint8_t socket) {
  const std::lock_guard lock(mutex_);
  std::optional<Receive>& pending = receives_[socket];
  if (!pending) return false;
  pending.reset();
  return true;
}

}  // namespace transporter_test
