#include "emuboard/station_link.h"

#include <algorithm>
#include <random>
#include <utility>

namespace emuboard {
namespace {

std::uint32_t fresh_epoch() {
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

// How far `sequence` is ahead of `newest` (negative: behind), across the wrap.
std::int32_t age(std::uint32_t sequence, std::uint32_t newest) {
  return static_cast<std::int32_t>(sequence - newest);
}

}  // namespace

// ---- what is kept per source ------------------------------------------------------------------

void StationLink::Source::restart(std::uint32_t new_epoch) {
  if (known) retired_epoch = epoch;
  known = true;
  epoch = new_epoch;
  taken_any = false;
  verdicts_kept = 0;
  next_verdict = 0;
  held.reset();
  unconfirmed.reset();
}

void StationLink::Source::keep(std::uint32_t sequence, FrameKind verdict) {
  verdicts[next_verdict] = Verdict{sequence, verdict};
  next_verdict = (next_verdict + 1) % VERDICTS_KEPT;
  verdicts_kept = std::min(verdicts_kept + 1, VERDICTS_KEPT);
}

std::optional<FrameKind> StationLink::Source::verdict_of(std::uint32_t sequence) const {
  for (std::size_t i = 0; i < verdicts_kept; ++i) {
    if (verdicts[i].sequence == sequence) return verdicts[i].kind;
  }
  return std::nullopt;
}

// ---- the link ---------------------------------------------------------------------------------

StationLink::StationLink(std::unique_ptr<Datagrams> datagrams, DeviceClock& clock,
                         std::optional<std::uint32_t> epoch)
    : datagrams_(std::move(datagrams)),
      clock_(clock),
      station_(datagrams_->station()),
      epoch_(epoch.value_or(fresh_epoch())) {
  datagrams_->start(*this);
}

StationLink::~StationLink() { datagrams_->stop(); }

LinkCounters StationLink::counters() const {
  const std::lock_guard lock(counters_mutex_);
  return counters_;
}

void StationLink::count(std::uint64_t LinkCounters::*counter) {
  const std::lock_guard lock(counters_mutex_);
  ++(counters_.*counter);
}

SendOutcome StationLink::send(std::uint8_t destination, std::uint8_t socket,
                              std::span<const std::uint8_t> data) {
  // Nothing on the network could carry it; the transporter never offers such a message.
  if (destination >= LAN_STATION_COUNT || data.size() > FRAME_MAX_DATA) {
    return SendOutcome::no_reply;
  }
  const std::lock_guard one_request(request_mutex_);
  const FrameHeader header{FrameKind::data, station_, destination, socket,
                           epoch_,          ++next_sequence_};
  switch (exchange(header, data, SEND_SCHEDULE)) {
    case Answer::accepted:
      return SendOutcome::accepted;
    case Answer::not_listening:
      return SendOutcome::not_listening;
    case Answer::none:        // silence to the end
    case Answer::refused:     // nothing listens at the station's address
    case Answer::echo_reply:  // never the answer to data
      break;
  }
  return SendOutcome::no_reply;
}

bool StationLink::echo(std::uint8_t station) {
  if (station >= LAN_STATION_COUNT) return false;
  const std::lock_guard one_request(request_mutex_);
  const FrameHeader header{FrameKind::echo_request, station_, station, 0, epoch_,
                           ++next_sequence_};
  return exchange(header, {}, ECHO_SCHEDULE) == Answer::echo_reply;
}

// Sends the request and waits for its answer. It is sent again only when its wait ran out in
// silence: answers to other (earlier) requests neither end the wait nor cause another try.
StationLink::Answer StationLink::exchange(const FrameHeader& header,
                                          std::span<const std::uint8_t> data,
                                          const RetrySchedule& schedule) {
  {
    const std::lock_guard lock(mutex_);
    request_ = Request{true, header, Answer::none};
    if (header.kind == FrameKind::data) last_data_ = header;
  }
  const DeviceClock::Time give_up = clock_.now() + schedule.budget;
  DeviceClock::Duration wait = schedule.first_wait;
  for (bool first = true;; first = false) {
    if (!first) count(&LinkCounters::retransmissions);
    transmit(header, data);
    std::unique_lock lock(mutex_);
    const DeviceClock::Time deadline = std::min(clock_.now() + wait, give_up);
    const bool answered = clock_.wait_until(lock, answered_, deadline,
                                            [this] { return request_.answer != Answer::none; });
    if (answered || clock_.now() >= give_up) break;
    wait = std::min(wait * 2, schedule.longest_wait);
  }
  const std::lock_guard lock(mutex_);
  request_.active = false;
  return request_.answer;
}

void StationLink::transmit(const FrameHeader& header, std::span<const std::uint8_t> data) {
  FrameBuffer frame;
  const std::size_t size = encode_frame(header, data, frame);
  datagrams_->send(header.destination, std::span(frame.data(), size));
}

FrameHeader StationLink::reply_to(const FrameHeader& request, FrameKind kind) const {
  return FrameHeader{kind,           station_,      request.source,
                     request.socket, request.epoch, request.sequence};
}

bool StationLink::listen(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) {
  std::optional<FrameHeader> verdict;
  {
    const std::lock_guard lock(mutex_);
    if (receives_[socket]) return false;
    // A message held for this socket within its grace is taken at once, the oldest first.
    Source* oldest = nullptr;
    const DeviceClock::Time now = clock_.now();
    for (Source& source : sources_) {
      if (!source.held || source.held->socket != socket ||
          now - source.held->arrived >= LISTEN_GRACE) {
        continue;
      }
      if (oldest == nullptr || source.held->arrived < oldest->held->arrived) oldest = &source;
    }
    if (oldest == nullptr) {
      receives_[socket] = Receive{capacity, std::move(deliver)};
      return true;
    }
    const auto source_station = static_cast<std::uint8_t>(oldest - sources_.data());
    const Held held = std::move(*oldest->held);
    oldest->held.reset();
    receives_[socket] = Receive{capacity, std::move(deliver)};
    hand_over(*oldest, source_station, socket, held.sequence, held.data);
    verdict = FrameHeader{FrameKind::verdict_accepted, station_,     source_station,
                          socket,                      oldest->epoch, held.sequence};
  }
  count(&LinkCounters::held_taken);
  transmit(*verdict);
  return true;
}

void StationLink::hand_over(Source& source, std::uint8_t station, std::uint8_t socket,
                            std::uint32_t sequence, std::span<const std::uint8_t> data) {
  // A receive takes one message: it is over before its delivery runs.
  const Receive receive = std::move(*receives_[socket]);
  receives_[socket].reset();
  receive.deliver(station, data.first(std::min<std::size_t>(data.size(), receive.capacity)));
  source.keep(sequence, FrameKind::verdict_accepted);
  source.unconfirmed = Source::Taken{sequence, clock_.now()};
}

bool StationLink::stop_listening(std::uint8_t socket) {
  const std::lock_guard lock(mutex_);
  if (!receives_[socket]) return false;
  receives_[socket].reset();
  return true;
}

// ---- the receive path -------------------------------------------------------------------------

void StationLink::datagram(std::span<const std::uint8_t> bytes, const Origin& from) {
  const DecodedFrame frame = decode_frame(bytes);
  if (frame.error != FrameError::none) return count(&LinkCounters::frames_malformed);
  const FrameHeader& header = frame.header;
  if (header.destination != station_) return count(&LinkCounters::frames_misaddressed);
  if (!from.is_station(header.source)) return count(&LinkCounters::frames_spoofed);
  switch (header.kind) {
    case FrameKind::data:
      if (const std::optional<FrameHeader> verdict = take_data(header, frame.data)) {
        transmit(*verdict);
      }
      break;
    case FrameKind::verdict_accepted:
      if (const std::optional<FrameHeader> seen = take_answer(header, Answer::accepted)) {
        transmit(*seen);
      }
      break;
    case FrameKind::verdict_not_listening:
      take_answer(header, Answer::not_listening);
      break;
    case FrameKind::echo_request:
      transmit(reply_to(header, FrameKind::echo_reply));
      break;
    case FrameKind::echo_reply:
      take_answer(header, Answer::echo_reply);
      break;
    case FrameKind::verdict_seen:
      take_confirmation(header);
      break;
  }
}

// A message is taken once. A repeat of one with a kept verdict gets that verdict again; a
// repeat of a held one goes to a receive set up meanwhile, and is otherwise answered "not
// listening" once its grace is over, and not at all before; an older one is ignored; a new
// one, or one of a new boot of its source, goes to the socket's pending receive, or is held
// when there is none.
std::optional<FrameHeader> StationLink::take_data(const FrameHeader& header,
                                                  std::span<const std::uint8_t> data) {
  const auto reply = [&](FrameKind kind) { return std::optional(reply_to(header, kind)); };
  const std::lock_guard lock(mutex_);
  Source& source = sources_[header.source];
  if (source.known && header.epoch != source.epoch) {
    if (source.retired_epoch == header.epoch) {
      count(&LinkCounters::stale_frames);  // from before its source restarted
      return std::nullopt;
    }
    source.restart(header.epoch);
  }
  if (!source.known) source.restart(header.epoch);

  if (const std::optional<FrameKind> verdict = source.verdict_of(header.sequence)) {
    count(&LinkCounters::duplicates_answered);
    return reply(*verdict);
  }
  const DeviceClock::Time now = clock_.now();
  if (source.held && source.held->sequence == header.sequence) {
    // Its sender is still waiting for the verdict, so a receive set up meanwhile may take it.
    if (receives_[header.socket]) {
      source.held.reset();
      hand_over(source, header.source, header.socket, header.sequence, data);
      count(&LinkCounters::held_taken);
      return reply(FrameKind::verdict_accepted);
    }
    if (now - source.held->arrived < LISTEN_GRACE) return std::nullopt;
    source.held.reset();
    source.keep(header.sequence, FrameKind::verdict_not_listening);
    count(&LinkCounters::held_refused);
    return reply(FrameKind::verdict_not_listening);
  }
  if (source.taken_any && age(header.sequence, source.newest) <= 0) {
    count(&LinkCounters::stale_frames);
    return std::nullopt;
  }

  source.taken_any = true;
  source.newest = header.sequence;
  // Its sender has moved on: it is done with what came before.
  source.held.reset();
  source.unconfirmed.reset();
  if (!receives_[header.socket]) {
    source.held = Held{header.sequence, header.socket, now, {data.begin(), data.end()}};
    count(&LinkCounters::messages_held);
    return std::nullopt;
  }
  hand_over(source, header.source, header.socket, header.sequence, data);
  return reply(FrameKind::verdict_accepted);
}

std::optional<FrameHeader> StationLink::take_answer(const FrameHeader& answer, Answer meaning) {
  const auto answers = [&](const FrameHeader& asked) {
    return answer.source == asked.destination && answer.socket == asked.socket &&
           answer.epoch == asked.epoch && answer.sequence == asked.sequence;
  };
  const std::lock_guard lock(mutex_);
  const FrameHeader& asked = request_.header;
  const FrameKind asked_kind =
      meaning == Answer::echo_reply ? FrameKind::echo_request : FrameKind::data;
  if (request_.active && request_.answer == Answer::none && asked.kind == asked_kind &&
      answers(asked)) {
    request_.answer = meaning;
    answered_.notify_all();
  } else {
    count(&LinkCounters::answers_ignored);
  }
  // "Accepted" for the newest message is confirmed, again for every repeat of the verdict: the
  // receiver goes on answering until it knows.
  if (meaning != Answer::accepted || !last_data_ || !answers(*last_data_)) return std::nullopt;
  return FrameHeader{FrameKind::verdict_seen, station_,          last_data_->destination,
                     last_data_->socket,      last_data_->epoch, last_data_->sequence};
}

void StationLink::take_confirmation(const FrameHeader& confirmation) {
  const std::lock_guard lock(mutex_);
  Source& source = sources_[confirmation.source];
  if (!source.known || source.epoch != confirmation.epoch || !source.unconfirmed ||
      source.unconfirmed->sequence != confirmation.sequence) {
    count(&LinkCounters::answers_ignored);
    return;
  }
  source.unconfirmed.reset();
  count(&LinkCounters::verdicts_confirmed);
  confirmed_.notify_all();
}

DeviceClock::Time StationLink::last_unconfirmed_limit() const {
  DeviceClock::Time limit = DeviceClock::Time::min();
  for (const Source& source : sources_) {
    if (source.unconfirmed) limit = std::max(limit, source.unconfirmed->at + SEND_SCHEDULE.budget);
  }
  return limit;
}

void StationLink::finish() {
  std::unique_lock lock(mutex_);
  for (DeviceClock::Time limit = last_unconfirmed_limit(); limit > clock_.now();
       limit = last_unconfirmed_limit()) {
    clock_.wait_until(lock, confirmed_, limit, [&] { return last_unconfirmed_limit() != limit; });
  }
}

// The start of one of our own frames came back: trust it only when it is ours, and went to the
// address of the station it names.
void StationLink::unreachable(std::span<const std::uint8_t> returned, const Origin& to) {
  const DecodedFrame frame = decode_frame_header(returned);
  if (frame.error != FrameError::none || frame.header.source != station_ ||
      frame.header.epoch != epoch_ || !to.is_station(frame.header.destination)) {
    return;
  }
  const std::lock_guard lock(mutex_);
  if (request_.active && request_.answer == Answer::none && request_.header == frame.header) {
    request_.answer = Answer::refused;
    count(&LinkCounters::refusals);
    answered_.notify_all();
  }
}

}  // namespace emuboard
