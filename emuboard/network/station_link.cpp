#include "emuboard/network/station_link.h"

#include <algorithm>
#include <bitset>
#include <utility>

namespace emuboard {
namespace {

// A frame's time: the device clock in microseconds, modulo 2^32, never 0 (which means none).
std::uint32_t frame_time(DeviceClock::Time now) {
  const auto microseconds = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  return microseconds == 0 ? 1 : microseconds;
}

// A duration as a frame's 32-bit count of units, at most the largest.
template <class Unit>
std::uint32_t counted(DeviceClock::Duration duration) {
  const auto units = std::chrono::duration_cast<Unit>(duration).count();
  return static_cast<std::uint32_t>(std::clamp<decltype(units)>(units, 0, UINT32_MAX));
}

std::bitset<LAN_STATION_COUNT> stations_on_this_host(const Datagrams& datagrams) {
  std::bitset<LAN_STATION_COUNT> here;
  for (std::uint8_t station = 0; station < LAN_STATION_COUNT; ++station) {
    here[station] = datagrams.on_this_host(station);
  }
  return here;
}

}  // namespace

// ---- the link ---------------------------------------------------------------------------------

StationLink::StationLink(std::unique_ptr<Datagrams> datagrams, const FrameKey& key,
                         DeviceClock& clock, std::optional<std::uint64_t> boot,
                         Processor* processor, KeyMismatch mismatch,
                         DeviceClock::Duration driver_pause)
    : datagrams_(std::move(datagrams)),
      clock_(clock),
      own_processor_(processor == nullptr ? std::make_unique<Processor>(clock) : nullptr),
      processor_(processor == nullptr ? *own_processor_ : *processor),
      station_(datagrams_->station()),
      boot_(boot.value_or(new_boot())),
      driver_pause_(counted<std::chrono::milliseconds>(std::min(driver_pause, MOST_DRIVER_PAUSE))),
      seal_(key),
      guard_(boot_),
      mismatch_(std::move(mismatch)),
      paths_(stations_on_this_host(*datagrams_)) {
  processor_.run([this] {
    datagrams_->start(*this);
    processor_.attach(*this);
  });
}

StationLink::~StationLink() {
  processor_.run([this] {
    send_held(true);
    processor_.detach(*this);
    datagrams_->stop();
  });
}

LinkCounters StationLink::counters() const {
  const std::lock_guard lock(counters_mutex_);
  return counters_;
}

RoundTripEstimate StationLink::path(std::uint8_t station) const {
  return processor_.run([&] { return paths_.estimate(station); });
}

void StationLink::count(std::uint64_t LinkCounters::*counter) {
  const std::lock_guard lock(counters_mutex_);
  ++(counters_.*counter);
}

void StationLink::drop(const Origin& from, Fate fate, std::uint64_t LinkCounters::*counter) {
  from.judged(fate);
  count(counter);
}

void StationLink::take(const Origin& from) {
  from.judged(Fate::taken);
  count(&LinkCounters::frames_taken);
}

void StationLink::code_checked(std::uint8_t station, bool right, std::uint8_t version) {
  const std::uint64_t failed = right ? 0 : codes_failed_[station] + 1;
  codes_failed_[station] = failed;
  const std::uint64_t other = right || version == FRAME_VERSION ? 0 : other_versions_[station] + 1;
  other_versions_[station] = other;
  if (failed >= KEY_MISMATCH_FRAMES && mismatch_) {
    mismatch_(station, failed, other >= KEY_MISMATCH_FRAMES ? version : FRAME_VERSION);
  }
}

// A frame of another version, for this station from the address of the station it claims (the
// magic, version and stations sit where they sit in every version), fails as one that does not
// open: that station speaks another version.
void StationLink::other_version(std::span<const std::uint8_t> bytes, const Origin& from) {
  if (bytes.size() <= FRAME_DESTINATION_OFFSET) return;
  const std::uint8_t source = bytes[FRAME_SOURCE_OFFSET];
  if (source >= LAN_STATION_COUNT || bytes[FRAME_DESTINATION_OFFSET] != station_ ||
      !from.is_station(source)) {
    return;
  }
  code_checked(source, false, bytes[FRAME_VERSION_OFFSET]);
}

SendOutcome StationLink::send(std::uint8_t destination, std::uint8_t socket,
                              std::span<const std::uint8_t> data, const SendDone& done) {
  return processor_.run([&] { return send_here(destination, socket, data, done); });
}

bool StationLink::echo(std::uint8_t station, const EchoDone& done) {
  return processor_.run([&] { return echo_here(station, done); });
}

bool StationLink::listen(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) {
  return processor_.run([&] { return listen_here(socket, capacity, std::move(deliver)); });
}

bool StationLink::stop_listening(std::uint8_t socket) {
  return processor_.run([&] {
    if (!receives_[socket]) return false;
    receives_[socket].reset();
    return true;
  });
}

void StationLink::finish() {
  processor_.run([this] { finish_here(); });
}

SendOutcome StationLink::send_here(std::uint8_t destination, std::uint8_t socket,
                                   std::span<const std::uint8_t> data, const SendDone& done) {
  const auto told = [&done](SendOutcome outcome) {
    if (done) done(outcome);
    return outcome;
  };
  // Nothing on the network could carry it; the transporter never offers such a message.
  if (destination >= LAN_STATION_COUNT || data.size() > FRAME_MAX_DATA) {
    return told(SendOutcome::no_reply);
  }
  if (!datagrams_->reaches(destination)) return told(SendOutcome::no_reply);  // not there
  // The driver's next try of a message that met no reply is the same message: a destination
  // that took it, its verdicts lost, answers it again rather than refusing or taking it twice.
  const bool again =
      unanswered_ && unanswered_->destination == destination && unanswered_->socket == socket &&
      std::equal(data.begin(), data.end(), unanswered_->data.begin(), unanswered_->data.end());
  const FrameHeader header{FrameKind::data, station_,
                           destination,     socket,
                           boot_,           again ? unanswered_->sequence : ++next_sequence_};
  unanswered_.reset();
  const auto outcome = [](Answer answer) {
    switch (answer) {
      case Answer::accepted:
        return SendOutcome::accepted;
      case Answer::not_listening:
        return SendOutcome::not_listening;
      case Answer::none:        // silence to the end
      case Answer::refused:     // nothing listens at the station's address, and no one answered
      case Answer::echo_reply:  // never the answer to data
      case Answer::other_boot:  // never the outcome of an exchange
        break;
    }
    return SendOutcome::no_reply;
  };
  const Decided decided = [&](Answer answer) { told(outcome(answer)); };
  const SendOutcome sent = outcome(exchange(header, data, SEND_SCHEDULE, decided));
  if (sent == SendOutcome::no_reply) {
    unanswered_ = Unanswered{destination, socket, header.sequence, {data.begin(), data.end()}};
  }
  return sent;
}

bool StationLink::echo_here(std::uint8_t station, const EchoDone& done) {
  if (station >= LAN_STATION_COUNT || !datagrams_->reaches(station)) {
    if (done) done(false);
    return false;
  }
  const FrameHeader header{FrameKind::echo_request, station_, station, 0, boot_, ++next_sequence_};
  const Decided decided = [&done](Answer answer) {
    if (done) done(answer == Answer::echo_reply);
  };
  return exchange(header, {}, ECHO_SCHEDULE, decided) == Answer::echo_reply;
}

// Sends the request and waits for its answer. It is sent again when its wait (its path's)
// ran out in silence, until its budget is spent, and at once when its destination answered that
// it names another boot of the destination (with the destination's boot now known); answers to
// other (earlier) requests neither end the wait nor cause another try. After the budget it
// still waits for the answer to its last try: that try's wait, and for a message that its
// destination took, the destination's wait before it sends its verdict again, up to
// LAST_TRY_TAIL. A data frame names the destination's boot and ticket as last heard each time
// it goes. A report from afar that nothing listens at the destination ends the wait of the try
// it follows (unreachable()).
StationLink::Answer StationLink::exchange(FrameHeader header, std::span<const std::uint8_t> data,
                                          const RetrySchedule& schedule, const Decided& decided) {
  request_ = Request{};
  request_.active = true;
  request_.header = header;
  request_.tries_in_silence = paths_.estimate(header.destination).tries_in_silence(schedule.budget);
  request_.decided = &decided;
  guard_.sent(header.destination, header.sequence);
  request_.first_sent = clock_.now();
  const DeviceClock::Time last_try = request_.first_sent + schedule.budget;
  const DeviceClock::Time latest_end = last_try + LAST_TRY_TAIL;
  DeviceClock::Time give_up = last_try;
  DeviceClock::Time next_try = request_.first_sent;
  bool waiting = false;  // for the answer to a try, whose wait has not run out
  for (bool again_at_once = true, first = true, brought_forward = false;;) {
    // Once a report from afar came after the last try that silence gives, nothing more goes.
    const bool may_try = clock_.now() < last_try && !request_.unreachable_until;
    if (again_at_once || (clock_.now() >= next_try && may_try)) {
      const bool a_try = first || !again_at_once;
      if (!first) {
        count(again_at_once ? &LinkCounters::other_boot_resends : &LinkCounters::retransmissions);
      }
      if (!again_at_once && brought_forward) count(&LinkCounters::tries_sooner);
      first = false;
      if (header.kind == FrameKind::data) {
        const PeerName peer = guard_.named(header.destination);
        header.peer_boot = peer.boot;
        header.ticket = peer.ticket;
      }
      request_.header = header;
      if (a_try) ++request_.tries;
      request_.reported = false;
      const RoundTripEstimate path = paths_.estimate(header.destination);
      const DeviceClock::Time now = clock_.now();
      transmit(header, data, heard_[header.destination]);
      next_try = now + path.wait();
      waiting = true;
      const DeviceClock::Duration tail =
          header.kind == FrameKind::data ? path.wait() + path.ceiling() : path.wait();
      give_up = std::max(give_up, std::min(now + tail, latest_end));
    }
    // The answer, or the host's report, may be queued already: the first look does not sleep.
    const std::optional<DeviceClock::Time> reported = request_.unreachable_until;
    const DeviceClock::Time limit = reported ? std::min(give_up, *reported) : give_up;
    // A try is still to come only before the last one's time: a thread that woke after it
    // waits for the answer alone, never again for a try that will not go.
    const bool try_to_come = next_try < last_try && clock_.now() < last_try && !reported;
    processor_.serve_until(
        [&] {
          return request_.answer != Answer::none || request_.go_again ||
                 request_.unreachable_until != reported;
        },
        try_to_come ? std::min(next_try, limit) : limit);
    brought_forward = request_.go_again && clock_.now() < next_try;
    if (request_.go_again) {
      request_.go_again = false;
      next_try = std::min(next_try, clock_.now());
    }
    again_at_once = request_.answer == Answer::other_boot;
    if (again_at_once) {
      request_.answer = Answer::none;
      // The request names the boot just learned from now on, so that a copy of the same answer
      // that comes before the frame goes again is known as one and causes no second try.
      if (header.kind == FrameKind::data) {
        const PeerName peer = guard_.named(header.destination);
        header.peer_boot = peer.boot;
        header.ticket = peer.ticket;
        request_.header = header;
      }
    }
    if (request_.answer != Answer::none) break;
    if (request_.unreachable_until && clock_.now() >= *request_.unreachable_until) {
      decide(Answer::refused);
      count(&LinkCounters::refusals);
      break;
    }
    if (!again_at_once && waiting && clock_.now() >= next_try) {
      paths_.silence(header.destination);
      waiting = false;
    }
    if (!again_at_once && clock_.now() >= give_up) {
      decide(Answer::none);  // silence to the end
      break;
    }
  }
  request_.active = false;
  request_.decided = nullptr;
  // A message of the destination's that waits for a receive has its grace from now.
  if (std::optional<Unclaimed>& waiting_for = sources_[header.destination].unclaimed) {
    waiting_for->arrived = std::max(waiting_for->arrived, clock_.now());
  }
  return request_.answer;
}

void StationLink::decide(Answer answer) {
  request_.answer = answer;
  // From now on a repeat of this verdict is confirmed again.
  if (answer == Answer::accepted) last_accepted_ = request_.header;
  if (request_.decided != nullptr) {
    const Decided& decided = *request_.decided;
    request_.decided = nullptr;  // once
    decided(answer);
  }
}

// A verdict to a station whose confirmation is held carries it: the confirmed message's
// sequence in the ticket (its boot is this station's, the verdict's peer boot).
std::uint32_t StationLink::transmit(const FrameHeader& header, std::span<const std::uint8_t> data,
                                    const std::optional<Heard>& echo) {
  FrameHeader sent = header;
  const DeviceClock::Time now = clock_.now();
  if (echo && now - echo->arrival <= ECHO_AGE_LIMIT) {
    sent.echoed = echo->time;
    sent.held = counted<std::chrono::microseconds>(now - echo->arrival);
  }
  if (header.kind == FrameKind::data) sent.pause = driver_pause_;
  std::optional<Held>& held = held_[header.destination];
  if (held && (header.kind == FrameKind::verdict_accepted ||
               header.kind == FrameKind::verdict_not_listening)) {
    sent.ticket = held->confirmation.sequence;
    held.reset();
    count(&LinkCounters::confirmations_rode);
  }
  sent.time = frame_time(now);
  FrameBuffer frame;
  const std::size_t size = seal_.seal(frame, encode_frame(sent, data, frame));
  datagrams_->send(header.destination, std::span(frame.data(), size));
  return sent.time;
}

// A frame sent again, or a replay, is older by its sender's clock than one taken since, and
// leaves it the one echoed; after ECHO_AGE_LIMIT any newer frame replaces it, whatever its time
// (the 32-bit times have no order across much longer gaps).
void StationLink::heard(std::uint8_t station, const FrameHeader& frame) {
  std::optional<Heard>& last = heard_[station];
  const DeviceClock::Time now = clock_.now();
  if (last && now - last->arrival <= ECHO_AGE_LIMIT &&
      static_cast<std::int32_t>(frame.time - last->time) <= 0) {
    return;
  }
  last = Heard{frame.time, now};
}

// The echoed time is of this station's clock: how long ago it went is known to the
// microsecond. One older than `since` is not of the frames this sample may be of.
void StationLink::measure(std::uint8_t station, const FrameHeader& frame, DeviceClock::Time since) {
  if (frame.echoed == 0) return;
  const DeviceClock::Time now = clock_.now();
  const std::uint32_t elapsed = frame_time(now) - frame.echoed;  // modulo 2^32
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(now - since).count();
  if (elapsed > window + 1 || frame.held > elapsed) return;
  paths_.sample(station, std::chrono::microseconds(elapsed - frame.held));
  count(&LinkCounters::round_trips_measured);
}

// Every answer names the request it answers and this station's own boot; the ones that tell a
// sender our boot give its boot a ticket.
FrameHeader StationLink::reply_to(const FrameHeader& request, FrameKind kind) {
  FrameHeader answer{kind,         station_,         request.source, request.socket,
                     request.boot, request.sequence, boot_};
  if (kind == FrameKind::verdict_other_boot || kind == FrameKind::echo_reply) {
    answer.ticket = guard_.issue();
  }
  return answer;
}

bool StationLink::listen_here(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) {
  std::optional<FrameHeader> verdict;
  {
    if (receives_[socket]) return false;
    // A message unclaimed on this socket within its grace is taken at once, the oldest first.
    Source* oldest = nullptr;
    const DeviceClock::Time now = clock_.now();
    for (Source& source : sources_) {
      if (!source.unclaimed || source.unclaimed->socket != socket ||
          now - source.unclaimed->arrived >= LISTEN_GRACE) {
        continue;
      }
      if (oldest == nullptr || source.unclaimed->arrived < oldest->unclaimed->arrived)
        oldest = &source;
    }
    if (oldest == nullptr) {
      receives_[socket] = Receive{capacity, std::move(deliver)};
      return true;
    }
    const auto source_station = static_cast<std::uint8_t>(oldest - sources_.data());
    const Unclaimed unclaimed = std::move(*oldest->unclaimed);
    oldest->unclaimed.reset();
    receives_[socket] = Receive{capacity, std::move(deliver)};
    hand_over(*oldest, source_station, socket, unclaimed.boot, unclaimed.sequence, unclaimed.data,
              unclaimed.copies);
    verdict =
        FrameHeader{FrameKind::verdict_accepted, station_, source_station, socket, unclaimed.boot,
                    unclaimed.sequence,          boot_};
  }
  count(&LinkCounters::unclaimed_taken);
  transmit(*verdict, {}, sources_[verdict->destination].unconfirmed->copies.last);
  return true;
}

StationLink::Copies StationLink::Copies::first(DeviceClock::Time now, const FrameHeader& copy) {
  Copies copies{Heard{copy.time, now}, DeviceClock::Duration::zero()};
  copies.pause =
      std::min<DeviceClock::Duration>(std::chrono::milliseconds(copy.pause), MOST_DRIVER_PAUSE);
  return copies;
}

// A copy sent again at once (doubled on the way) shows no wait of its sender's.
void StationLink::Copies::came(DeviceClock::Time now, const FrameHeader& copy) {
  const DeviceClock::Duration gap = now - last.arrival;
  last = Heard{copy.time, now};
  pause = std::max(pause, first(now, copy).pause);
  if (gap < SHORTEST_LOCAL_WAIT / 2) return;
  shortest_gap = std::min(shortest_gap.value_or(gap), gap);
}

void StationLink::hand_over(Source& source, std::uint8_t station, std::uint8_t socket,
                            std::uint64_t boot, std::uint32_t sequence,
                            std::span<const std::uint8_t> data, const Copies& copies) {
  // A receive takes one message: it is over before its delivery runs.
  const Receive receive = std::move(*receives_[socket]);
  receives_[socket].reset();
  receive.deliver(station, cut_to_capacity(data, receive.capacity));
  guard_.settle(station, FrameKind::verdict_accepted);
  const DeviceClock::Time now = clock_.now();
  source.unconfirmed =
      Taken{boot, sequence, socket, now, now, copies, now, paths_.estimate(station).wait()};
  if (resends_now(station))
    resend_due_ = std::min(resend_due_, now + source.unconfirmed->resend_wait);
}

// ---- the receive path -------------------------------------------------------------------------

// Only an authentic frame of this version, for this station, from its claimed station's
// address, is looked at further. The cheap checks come first and the seal last, so that a
// datagram that could be no such frame costs no seal opened, whatever its size.
void StationLink::datagram(std::span<const std::uint8_t> bytes, const Origin& from) {
  if (of_other_version(bytes)) {
    other_version(bytes, from);
    return drop(from, Fate::other_version, &LinkCounters::frames_other_version);
  }
  const DecodedFrame frame = decode_frame(bytes);
  if (frame.error != FrameError::none) {
    return drop(from, Fate::malformed, &LinkCounters::frames_malformed);
  }
  const FrameHeader& header = frame.header;
  if (header.destination != station_) {
    return drop(from, Fate::misaddressed, &LinkCounters::frames_misaddressed);
  }
  if (!from.is_station(header.source)) {
    return drop(from, Fate::spoofed, &LinkCounters::frames_spoofed);
  }
  std::array<std::uint8_t, FRAME_MAX_DATA> opened;  // the data, decrypted
  const bool authentic = seal_.open(bytes, opened);
  code_checked(header.source, authentic);
  if (!authentic) return drop(from, Fate::bad_code, &LinkCounters::frames_unauthentic);
  const std::span<const std::uint8_t> data(opened.data(), frame.data.size());
  // A frame that echoes our last confirmation to another host shows it arrived.
  if (last_accepted_ && header.source == last_accepted_->destination && header.echoed != 0 &&
      header.echoed == confirmation_time_) {
    confirmed_afar_ = DeviceClock::Time::min();
  }
  // A message is judged once the guard has told a replay from a new one.
  if (header.kind != FrameKind::data) take(from);
  switch (header.kind) {
    case FrameKind::data:
      take_data(header, data, from);
      break;
    case FrameKind::verdict_accepted:
    case FrameKind::verdict_not_listening:
      // Its ticket confirms a message of ours that the sender took, if it names one.
      if (header.ticket != 0 && header.ticket <= UINT32_MAX) {
        take_confirmation(header.source, header.peer_boot,
                          static_cast<std::uint32_t>(header.ticket));
      }
      if (const std::optional<Confirmation> seen = take_answer(
              header, header.kind == FrameKind::verdict_accepted ? Answer::accepted
                                                                 : Answer::not_listening)) {
        confirm(*seen);
      }
      break;
    case FrameKind::verdict_other_boot:
      take_answer(header, Answer::other_boot);
      break;
    case FrameKind::echo_request:
      transmit(reply_to(header, FrameKind::echo_reply), {}, Heard{header.time, clock_.now()});
      break;
    case FrameKind::echo_reply:
      take_answer(header, Answer::echo_reply);
      break;
    case FrameKind::verdict_seen:
      take_confirmation(header.source, header.boot, header.sequence, &header);
      break;
  }
}

// A message is taken once. One made for another boot of this station, or from a boot of its
// sender that this station cannot place, is answered with this boot and a ticket; one older
// than the last taken from its source is dropped. A repeat of the last
// one gets its verdict again; a repeat of an unclaimed one goes to a receive set up meanwhile, and
// is otherwise answered "not listening" once its grace is over, and not at all before; a new
// one goes to the socket's pending receive, or is kept unclaimed when there is none.
void StationLink::take_data(const FrameHeader& header, std::span<const std::uint8_t> data,
                            const Origin& from) {
  const AdmissionResult admitted =
      guard_.admit({header.source, header.boot, header.sequence, header.peer_boot, header.ticket});
  if (admitted.admission == Admission::replay) {
    return drop(from, Fate::replayed, &LinkCounters::frames_replayed);
  }
  take(from);
  heard(header.source, header);
  Source& source = sources_[header.source];
  const DeviceClock::Time now = clock_.now();
  // Each answer echoes the copy it answers.
  const auto reply = [&](FrameKind kind) {
    transmit(reply_to(header, kind), {}, Heard{header.time, now});
  };
  switch (admitted.admission) {
    case Admission::other_boot:
      count(&LinkCounters::other_boot_answered);
      return reply(FrameKind::verdict_other_boot);
    case Admission::replay:
      return;
    case Admission::duplicate:
      if (admitted.verdict) {
        count(&LinkCounters::duplicates_answered);
        if (source.unconfirmed && source.unconfirmed->boot == header.boot &&
            source.unconfirmed->sequence == header.sequence) {
          source.unconfirmed->copies.came(now, header);
          source.unconfirmed->answered = now;
          source.unconfirmed->verdict_went = now;
        }
        return reply(*admitted.verdict);
      }
      // Unclaimed: its sender is still waiting for the verdict, so a receive set up meanwhile may
      // take it.
      if (!source.unclaimed || source.unclaimed->boot != header.boot ||
          source.unclaimed->sequence != header.sequence) {
        return;  // taken by a receive this moment, which sends the verdict
      }
      source.unclaimed->copies.came(now, header);
      if (receives_[header.socket]) {
        const Copies copies = source.unclaimed->copies;
        source.unclaimed.reset();
        hand_over(source, header.source, header.socket, header.boot, header.sequence, data, copies);
        count(&LinkCounters::unclaimed_taken);
        return reply(FrameKind::verdict_accepted);
      }
      // While a message of ours to its sender is still going, the program sets up its receive
      // only after that; the grace begins when that exchange ends.
      if (now - source.unclaimed->arrived < LISTEN_GRACE || sending_to(header.source)) return;
      source.unclaimed.reset();
      guard_.settle(header.source, FrameKind::verdict_not_listening);
      count(&LinkCounters::unclaimed_refused);
      return reply(FrameKind::verdict_not_listening);
    case Admission::fresh:
      break;
  }
  // A new message echoes the frame of ours its sender last took, within ECHO_AGE_LIMIT.
  measure(header.source, header, now - ECHO_AGE_LIMIT);
  // Its sender has moved on: it is done with what came before.
  source.unclaimed.reset();
  source.unconfirmed.reset();
  const Copies copies = Copies::first(now, header);
  if (!receives_[header.socket]) {
    source.unclaimed = Unclaimed{
        header.boot, header.sequence, header.socket, now, {data.begin(), data.end()}, copies};
    count(&LinkCounters::messages_unclaimed);
    return;
  }
  hand_over(source, header.source, header.socket, header.boot, header.sequence, data, copies);
  reply(FrameKind::verdict_accepted);
}

std::optional<StationLink::Confirmation> StationLink::take_answer(const FrameHeader& answer,
                                                                  Answer meaning) {
  const auto answers = [&](const FrameHeader& asked) {
    return answer.source == asked.destination && answer.socket == asked.socket &&
           answer.boot == asked.boot && answer.sequence == asked.sequence;
  };
  // An answer that names this boot and tells its station's boot (with a ticket for ours) is
  // fresh whenever it comes: it teaches that boot even after its exchange has ended.
  const bool learned =
      answer.boot == boot_ && (meaning == Answer::other_boot || meaning == Answer::echo_reply) &&
      guard_.learn(answer.source, answer.sequence, answer.peer_boot, answer.ticket);
  // Made after a request of this boot went: its station's frame that our requests echo.
  if (answer.boot == boot_) heard(answer.source, answer);
  const FrameHeader& asked = request_.header;
  const FrameKind asked_kind =
      meaning == Answer::echo_reply ? FrameKind::echo_request : FrameKind::data;
  const bool waited_for = request_.active && request_.answer == Answer::none &&
                          asked.kind == asked_kind && answers(asked);
  if (waited_for) measure(answer.source, answer, request_.first_sent);
  if (waited_for && meaning != Answer::other_boot) {
    decide(meaning);
  } else if (waited_for) {
    // Sent for a boot the destination no longer has, or without a ticket: at once again,
    // naming its boot and the ticket. A copy of that answer for a frame that named the boot
    // and a ticket already changes nothing.
    if ((answer.peer_boot != asked.peer_boot || asked.ticket == 0) &&
        request_.other_boot_resends < OTHER_BOOT_RESENDS) {
      ++request_.other_boot_resends;
      request_.answer = Answer::other_boot;
    }
  } else {
    count(&LinkCounters::answers_ignored);
    if (learned) count(&LinkCounters::late_answers_learned);
  }
  // "Accepted" is confirmed when it is the outcome of its exchange, and again for every repeat
  // of the verdict of the newest message accepted: the receiver goes on answering until it
  // knows. A message whose exchange ended otherwise is not confirmed.
  if (meaning != Answer::accepted) return std::nullopt;
  const FrameHeader* confirmed = waited_for ? &asked : nullptr;
  if (confirmed == nullptr && last_accepted_ && answers(*last_accepted_)) {
    confirmed = &*last_accepted_;
  }
  if (confirmed == nullptr) return std::nullopt;
  return Confirmation{FrameHeader{FrameKind::verdict_seen, station_, confirmed->destination,
                                  confirmed->socket, confirmed->boot, confirmed->sequence, 0},
                      waited_for, Heard{answer.time, clock_.now()}};
}

void StationLink::take_confirmation(std::uint8_t station, std::uint64_t boot,
                                    std::uint32_t sequence, const FrameHeader* seen) {
  Source& source = sources_[station];
  if (!source.unconfirmed || source.unconfirmed->boot != boot ||
      source.unconfirmed->sequence != sequence) {
    count(&LinkCounters::answers_ignored);
    return;
  }
  // A confirmation alone echoes one of our verdicts on the message: a round trip of the path.
  if (seen != nullptr) {
    measure(station, *seen, source.unconfirmed->at);
    heard(station, *seen);
  }
  source.unconfirmed.reset();
  count(&LinkCounters::verdicts_confirmed);
}

// The outcome's confirmation to a station on this host, which sends no verdict again on
// silence, is held; a verdict that came again is confirmed at once, as is one from afar.
void StationLink::confirm(const Confirmation& confirmation) {
  const std::uint8_t to = confirmation.frame.destination;
  std::optional<Held>& held = held_[to];
  if (confirmation.of_outcome && paths_.on_this_host(to)) {
    if (held) transmit(held->confirmation, {}, held->verdict);  // an older one goes first
    held = Held{confirmation.frame, clock_.now() + CONFIRMATION_HOLD, confirmation.verdict};
    held_until_ = std::min(held_until_, held->until);
    count(&LinkCounters::confirmations_held);
    return;
  }
  if (held && held->confirmation.sequence == confirmation.frame.sequence) held.reset();
  const DeviceClock::Time now = clock_.now();
  const std::uint32_t time = transmit(confirmation.frame, {}, confirmation.verdict);
  if (!paths_.on_this_host(to)) {
    confirmed_afar_ = now;
    confirmation_time_ = time;
  }
}

void StationLink::send_held(bool all) {
  if (held_until_ == DeviceClock::NEVER) return;
  const DeviceClock::Time now = clock_.now();
  held_until_ = DeviceClock::NEVER;
  for (std::optional<Held>& held : held_) {
    if (!held) continue;
    if (all || held->until <= now) {
      const Held going = *held;
      held.reset();
      transmit(going.confirmation, {}, going.verdict);
    } else {
      held_until_ = std::min(held_until_, held->until);
    }
  }
}

// A sender that had not heard the verdict sends again within its path's linger of the last
// answer, while it is still trying: silence for that long within its budget shows that it has
// the verdict (or is gone). A sender whose budget may run out within that linger may instead
// have given up without it, and its driver sends the message again after its pause; so may
// one on another host at any time, as reports from afar (anyone's) bring its tries forward
// and let it give up early.
bool StationLink::may_have_given_up(std::uint8_t station, const Taken& taken) const {
  return !paths_.on_this_host(station) ||
         taken.answered + paths_.linger(station, taken.copies.shortest_gap) >
             taken.at + SEND_SCHEDULE.budget;
}

DeviceClock::Time StationLink::linger_limit(std::uint8_t station, const Taken& taken) const {
  if (may_have_given_up(station, taken)) return keep_limit(taken);
  return taken.answered + paths_.linger(station, taken.copies.shortest_gap);
}

// The latest copy may be the first of an exchange that goes on for EXCHANGE_SPAN; should that
// end without the verdict, the driver pauses as long as the copies told, and its next try has
// an exchange of its own. A copy of that try keeps the verdict longer again.
DeviceClock::Time StationLink::keep_limit(const Taken& taken) {
  return taken.copies.last.arrival + EXCHANGE_SPAN + taken.copies.pause + EXCHANGE_SPAN;
}

DeviceClock::Time StationLink::last_unconfirmed_limit() const {
  DeviceClock::Time limit = DeviceClock::Time::min();
  for (std::uint8_t station = 0; station < LAN_STATION_COUNT; ++station) {
    const std::optional<Taken>& taken = sources_[station].unconfirmed;
    if (taken) limit = std::max(limit, linger_limit(station, *taken));
  }
  return limit;
}

// Only on silence: a verdict that just went in answer to a copy waits its whole wait again.
// One whose sender is still trying goes again too, so that where frames are lost the sender
// has more than its own repeats to get it by before its exchange ends (a repeat of the verdict
// is confirmed at once); its waits stop growing at its path's ceiling, as the sender's do. Once
// the exchange of the latest copy is over, the sender has the verdict, is gone, or pauses
// before its driver's next try, which the verdict answers when it comes: nothing goes until
// then. While the program runs, a sender on this host, which tries again within microseconds
// and holds its confirmation for a frame to ride on, gets only the answers to its copies.
DeviceClock::Time StationLink::resend_verdicts() {
  const DeviceClock::Time now = clock_.now();
  DeviceClock::Time next = DeviceClock::NEVER;
  for (std::uint8_t station = 0; station < LAN_STATION_COUNT; ++station) {
    std::optional<Taken>& taken = sources_[station].unconfirmed;
    if (!taken || linger_limit(station, *taken) <= now) continue;
    if (!resends_now(station)) continue;
    if (now >= taken->copies.last.arrival + EXCHANGE_SPAN) continue;
    if (now >= taken->verdict_went + taken->resend_wait) {
      transmit(FrameHeader{FrameKind::verdict_accepted, station_, station, taken->socket,
                           taken->boot, taken->sequence, boot_},
               {}, taken->copies.last);
      count(&LinkCounters::verdicts_resent);
      taken->verdict_went = now;
      const DeviceClock::Duration longest = paths_.estimate(station).ceiling();
      taken->resend_wait = std::min(taken->resend_wait * 2, std::max(longest, taken->resend_wait));
    }
    next = std::min(next, taken->verdict_went + taken->resend_wait);
  }
  return next;
}

void StationLink::serve(short events) {
  datagrams_->serve(events);
  send_held(false);
  if (clock_.now() >= resend_due_) resend_due_ = resend_verdicts();
}

// The newest message sent went to a station on another host, which sends its verdict again
// until it has the confirmation: the path's linger without a repeat of the verdict shows it has.
DeviceClock::Time StationLink::confirmation_limit() const {
  if (!last_accepted_ || paths_.on_this_host(last_accepted_->destination)) {
    return DeviceClock::Time::min();
  }
  return confirmed_afar_ + paths_.linger(last_accepted_->destination);
}

void StationLink::finish_here() {
  finishing_ = true;
  send_held(true);  // nothing of the program's goes after this for them to ride on
  const auto linger_limit = [this] {
    return std::max(last_unconfirmed_limit(), confirmation_limit());
  };
  for (DeviceClock::Time limit = linger_limit(); limit > clock_.now(); limit = linger_limit()) {
    const DeviceClock::Time resend = resend_verdicts();
    processor_.serve_until([&] { return linger_limit() != limit; }, std::min(limit, resend));
  }
}

// The start of one of our own frames came back: trust it only when it is ours, of this boot,
// and went to the address of the station it names. A report made by this host ends the
// exchange at once. The first one from afar after a transmission sends the next try at once
// while the request has not yet gone as often as silence would send it, and after its last
// such try lets the exchange give up UNREACHABLE_SILENCE later, or the path's wait when that is
// longer; a burst changes nothing more.
void StationLink::unreachable(std::span<const std::uint8_t> returned, const Origin& to,
                              ReportSource source) {
  const DecodedFrame frame = decode_frame_header(returned);
  if (frame.error != FrameError::none || frame.header.source != station_ ||
      !to.is_station(frame.header.destination)) {
    return count(&LinkCounters::reports_ignored);
  }
  if (frame.header.kind == FrameKind::verdict_accepted) {
    return verdict_unreachable(frame.header, source);
  }
  if (frame.header.boot != boot_) return count(&LinkCounters::reports_ignored);
  const FrameHeader& asked = request_.header;
  if (!request_.active || request_.answer != Answer::none || asked.kind != frame.header.kind ||
      asked.destination != frame.header.destination || asked.sequence != frame.header.sequence) {
    return count(&LinkCounters::reports_ignored);
  }
  if (source == ReportSource::this_host) {
    decide(Answer::refused);
    count(&LinkCounters::refusals);
  } else if (request_.reported || request_.unreachable_until) {
    return;  // the first report since the transmission has done what a report may
  } else {
    request_.reported = true;
    count(&LinkCounters::reports_from_afar);
    if (request_.tries < request_.tries_in_silence) {
      request_.go_again = true;
    } else {
      // The last try's answer may still be on its way: on a slow path it takes the path's wait.
      request_.unreachable_until =
          clock_.now() + std::max<DeviceClock::Duration>(UNREACHABLE_SILENCE,
                                                         paths_.estimate(asked.destination).wait());
    }
  }
}

// Nothing listens at the address of the sender of a message we took: its program has ended, so
// no repeat of the message, and no confirmation, can come any more, and no linger for it is
// needed. Only this host can tell that of a port of its own; a report from afar may be forged,
// and changes nothing.
void StationLink::verdict_unreachable(const FrameHeader& verdict, ReportSource source) {
  std::optional<Taken>& taken = sources_[verdict.destination].unconfirmed;
  if (source != ReportSource::this_host || verdict.peer_boot != boot_ || !taken ||
      taken->boot != verdict.boot || taken->sequence != verdict.sequence) {
    return count(&LinkCounters::reports_ignored);
  }
  taken.reset();
  count(&LinkCounters::senders_gone);
}

}  // namespace emuboard
