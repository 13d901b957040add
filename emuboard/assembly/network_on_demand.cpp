/*
 * Puts off building the StationLink until an echo, send or listen asks for it, then forwards the
 * calls to it. link() makes the one attempt and keeps either the link or the reason for failure,
 * both under the mutex; without a link, each call gives its own offline answer. The link is never
 * replaced once made, so its pointer can be used after the lock is released.
 */
#include "emuboard/assembly/network_on_demand.h"

#include <utility>

#include "host/settings.h"

namespace emuboard {

// The members are initialised in the order of their declaration: station_ is read before the
// pointer is moved, and table_ binds to the object, which stays where it is when its ownership
// later passes to the link.
NetworkOnDemand::NetworkOnDemand(std::unique_ptr<Datagrams> datagrams, KeySource key,
                                 KeyMismatch mismatch, DeviceClock::Duration driver_pause)
    : station_(datagrams->station()),
      key_(std::move(key)),
      mismatch_(std::move(mismatch)),
      driver_pause_(driver_pause),
      processor_(real_clock()),
      datagrams_(std::move(datagrams)),
      table_(*datagrams_) {}

NetworkOnDemand::~NetworkOnDemand() = default;

StationLink* NetworkOnDemand::link() {
  const std::lock_guard lock(mutex_);
  // A recorded failure returns null here, so the key source is not asked again.
  if (link_ || failure_) return link_.get();
  try {
    // key_() runs before make_unique is entered; if it throws, datagrams_ has not been moved from
    // and table_ still refers to a live object.
    link_ = std::make_unique<StationLink>(std::move(datagrams_), key_(), real_clock(), std::nullopt,
                                          &processor_, mismatch_, driver_pause_);
  } catch (const host::SettingError& error) {
    failure_ = error.what();
  }
  return link_.get();
}

StationLink* NetworkOnDemand::started() {
  const std::lock_guard lock(mutex_);
  return link_.get();
}

std::optional<std::string> NetworkOnDemand::failure() {
  const std::lock_guard lock(mutex_);
  return failure_;
}

SendOutcome NetworkOnDemand::send(std::uint8_t destination, std::uint8_t socket,
                                  std::span<const std::uint8_t> data, const SendDone& done) {
  if (StationLink* started = link()) return started->send(destination, socket, data, done);
  // `done` is called here on the caller's own thread, before send returns.
  if (done) done(SendOutcome::no_network);
  return SendOutcome::no_network;
}

bool NetworkOnDemand::echo(std::uint8_t station, const EchoDone& done) {
  if (StationLink* started = link()) return started->echo(station, done);
  const bool present = station == station_;  // the board itself answers without a network
  if (done) done(present);
  return present;
}

bool NetworkOnDemand::listen(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) {
  if (StationLink* started = link()) return started->listen(socket, capacity, std::move(deliver));
  // link() has released the mutex by now; it is not recursive, so locking it any earlier would
  // deadlock. Only the socket is kept, and a second listen on it returns false.
  const std::lock_guard lock(mutex_);
  return listening_.insert(socket).second;
}

bool NetworkOnDemand::stop_listening(std::uint8_t socket) {
  // Uses started() rather than link(), so that ending a receive never starts the network or asks
  // for a key.
  if (StationLink* started = this->started()) return started->stop_listening(socket);
  const std::lock_guard lock(mutex_);
  return listening_.erase(socket) == 1;
}

}  // namespace emuboard
