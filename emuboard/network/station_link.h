// The station protocol: the network link as the transporter sees it, on top of a datagram
// layer. Every message and echo is one exchange: a request frame and the answer to it (a
// verdict, an echo reply). A request that meets silence is sent again, after a wait taken from
// the round trips measured to its destination that doubles on silence (round_trip_estimate.h),
// until an answer comes or the exchange's budget is spent; it is never sent again because some
// other answer came in. Only the answer to a request sent once is a round trip measured.
//
// Every frame is sealed under the network's shared key and is believed only when it opens, it
// is of this frame version, and it comes from its claimed station's entry of the station table;
// anything else is dropped and counted. Frames that keep failing their seal and nothing else,
// from the address of the station they claim, tell that the station has another key, and
// frames of another version from there that it speaks another version: the link says so
// (KeyMismatch).
//
// Only authentic frames decide an outcome. The network's report that nothing listens where a
// request went (an ICMP error) is believed at once only when this host made it itself (a
// closed port on a loopback address). One that came over the network, which anyone there can
// forge, may only make the request go again sooner: the first such report after a
// transmission sends the next try at once, as if its wait had run out in silence, until the
// request has gone as many times as silence alone would send it within its budget; a report
// after the last of those tries lets the exchange give up when no authentic answer has come
// within UNREACHABLE_SILENCE. So no outsider ends an exchange before the request has had every
// try that silence gives it, and an answer to any of them decides.
//
// The receiving side takes each message once (replay_guard.h). Per source station it keeps the
// source's current boot, the order of its boots by the tickets this station gave them, and the
// last message taken with its verdict: a repeat of that one gets the same verdict again and is
// never delivered twice; anything older, a captured frame sent again included, is dropped and
// counted; a message made for another boot of this station, or from a boot of its sender that
// it cannot place, is answered with this station's boot and a ticket, and its sender sends it
// again at once. A message for a socket with no receive pending is kept unclaimed for a short grace
// before "not listening" is answered, in case the receive is being set up that moment: a
// receive set up within the grace takes it at once, and a repeat that finds a receive set up
// meanwhile is taken then.
//
// A message whose exchange ended with no reply goes again as the same message, its sequence
// kept, when the next send is of the same data to the same station and socket (the driver's
// retry): a destination that took it and whose verdicts were all lost answers with that verdict
// again, so that the retry ends as the message did and the program never shows a failure of a
// message its destination took.
//
// The sender of a message confirms an "accepted" verdict. To a station on this host the
// confirmation waits up to CONFIRMATION_HOLD for a verdict that goes to that station anyway
// (the one on its reply) and rides on it; it goes alone when the hold is over, when the
// program ends, or when the verdict comes again. To a station on another host, which sends
// its verdict again on silence, it goes at once. A station whose program ends goes on
// answering repeats until each message it took lately is confirmed or no repeat can still come
// (finish()), as a board goes on answering the network after the program on its PC has ended:
// the last verdict of a run is not lost with it. Meanwhile each verdict goes again on silence,
// its waits doubling up to its path's ceiling; one whose sender may have given up without it
// goes again up to the longest wait, and is kept until that sender's driver has sent the
// message again.
//
// The link works on one processor (processor.h), the board's: an exchange sends its request
// and reads its answer, or the error the host queued for it, on the same thread, and answers
// what the network asks meanwhile. Nothing it does waits for the transporter or the program. A
// call from another thread is carried out on the processor.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "emuboard/device/device_clock.h"
#include "emuboard/device/network_link.h"
#include "emuboard/device/processor.h"
#include "emuboard/network/datagrams.h"
#include "emuboard/network/frame.h"
#include "emuboard/network/frame_key.h"
#include "emuboard/network/frame_seal.h"
#include "emuboard/network/replay_guard.h"
#include "emuboard/network/round_trip_estimate.h"
#include "lanboard/board_map.h"

namespace emuboard {

// When an exchange gives up; the waits between its tries are its destination's path's.
struct RetrySchedule {
  DeviceClock::Duration budget;  // from the first transmission to giving up
};

using std::chrono::milliseconds;

// A message keeps trying for most of the 3 seconds a driver waits for a command's result, so
// that heavy loss costs time, not the message.
inline constexpr RetrySchedule SEND_SCHEDULE{milliseconds(2500)};
// An echo of a live station on a loaded machine is never missed; one of a silent station costs
// well under a second.
inline constexpr RetrySchedule ECHO_SCHEDULE{milliseconds(600)};
// How long a message for a socket with no receive pending waits for one to be set up.
inline constexpr DeviceClock::Duration LISTEN_GRACE = milliseconds(200);
// How often one message is sent again at once because its destination named a boot of its own
// that the message did not: more than once only when the destination restarts meanwhile.
inline constexpr int OTHER_BOOT_RESENDS = 2;
// How long an exchange still waits for an authentic answer once the network has reported,
// from outside this host, that nothing listens at the destination, after the request's last
// try by silence: longer than a round trip between the hosts of a lab, so that a forged report
// costs nothing where the destination answers.
inline constexpr DeviceClock::Duration UNREACHABLE_SILENCE = milliseconds(200);

// How long the confirmation of a verdict from a station on this host waits for a verdict of
// its own to that station to ride on: long enough for the program there to take the message
// and send its reply, and a small part of the linger of a station whose program has ended.
inline constexpr DeviceClock::Duration CONFIRMATION_HOLD = milliseconds(50);

// How long a driver pauses before it sends again a message that met no reply: the Good
// Station's 50 ticks of the PC's 18.2 Hz clock, and a little more.
inline constexpr DeviceClock::Duration DRIVER_RETRY_PAUSE = milliseconds(2750);
// How long after it took a message a station whose program has ended keeps the verdict for a
// sender that may have given up without it: past the sender's budget and its driver's pause,
// with time left for the driver's next try to go several times (its waits backed off to the
// longest) and be answered.
inline constexpr DeviceClock::Duration UNCONFIRMED_LINGER = milliseconds(7000);

static_assert(LONGEST_WAIT < ECHO_SCHEDULE.budget, "an echo goes more than once before it ends");
static_assert(SEND_SCHEDULE.budget + DRIVER_RETRY_PAUSE + 4 * LONGEST_WAIT <= UNCONFIRMED_LINGER,
              "a driver's next try of a message taken goes four times within the linger");
static_assert(SEND_SCHEDULE.budget < std::chrono::seconds(3),
              "a message gives up before the driver stops waiting for the result");
static_assert(LISTEN_GRACE < SEND_SCHEDULE.budget, "an unclaimed message is answered in time");
static_assert(CONFIRMATION_HOLD * 2 <= LINGER_WAITS * LINGER_LEAST_WAIT,
              "a held confirmation comes well within the linger of a finishing station");
static_assert(UNREACHABLE_SILENCE < ECHO_SCHEDULE.budget,
              "a station reported unreachable costs less than one that is silent");

// How many frames in a row from a station's own address, for this station, must fail their
// seal (well formed, of this version) or be of another version before the station is taken to
// have another key or to speak another version: more than a frame or two that someone who can
// send from its address forged.
inline constexpr std::uint64_t KEY_MISMATCH_FRAMES = 3;

// Told, on the link's processor, of each frame that fails its seal, or is of another version,
// from the address of the station it claims once that station's last KEY_MISMATCH_FRAMES
// frames or more have all failed so; `frames` is how many in a row. `version` is the last
// frame's when the last KEY_MISMATCH_FRAMES were all of other versions (that station speaks
// another), else FRAME_VERSION (it has another key). Quick: the datagram waits.
using KeyMismatch =
    std::function<void(std::uint8_t station, std::uint64_t frames, std::uint8_t version)>;

// What the protocol has seen and done since it was made.
struct LinkCounters {
  std::uint64_t frames_taken = 0;          // authentic, for this station, from its station
  std::uint64_t frames_malformed = 0;      // not a frame: dropped
  std::uint64_t frames_unauthentic = 0;    // that do not open under our key: dropped
  std::uint64_t frames_other_version = 0;  // a frame of another version: dropped
  std::uint64_t frames_misaddressed = 0;   // for another station: dropped
  std::uint64_t frames_spoofed = 0;        // not from its claimed station's address: dropped
  std::uint64_t frames_replayed = 0;       // older than what its source sent since: dropped
  std::uint64_t other_boot_answered = 0;   // made for another boot of ours: answered, not taken
  std::uint64_t duplicates_answered = 0;   // a repeated message, answered with its verdict
  std::uint64_t answers_ignored = 0;       // an answer that no waiting request asked for
  std::uint64_t late_answers_learned = 0;  // of those, ones that taught a peer's boot
  std::uint64_t refusals = 0;              // own requests that ended reported unreachable
  std::uint64_t reports_from_afar = 0;     // unreachable reports from outside this host heeded
  std::uint64_t tries_sooner = 0;          // retransmissions sent sooner for such a report
  std::uint64_t reports_ignored = 0;       // unreachable reports for no waiting request
  std::uint64_t retransmissions = 0;       // requests sent again after silence
  std::uint64_t round_trips_measured = 0;  // answers to requests sent once
  std::uint64_t other_boot_resends = 0;    // messages sent again at once for a restarted peer
  std::uint64_t messages_unclaimed = 0;    // messages that came with no receive pending
  std::uint64_t unclaimed_taken = 0;       // of those, taken by a receive set up in the grace
  std::uint64_t unclaimed_refused = 0;     // of those, answered "not listening" after it
  std::uint64_t verdicts_confirmed = 0;    // messages taken whose sender has the verdict
  std::uint64_t confirmations_held = 0;    // own confirmations that waited for a frame to ride on
  std::uint64_t confirmations_rode = 0;    // of those, sent on a verdict that went anyway
  std::uint64_t verdicts_resent = 0;       // verdicts sent again on silence while finishing
  std::uint64_t senders_gone = 0;          // messages taken whose sender's port this host closed

  std::uint64_t frames_dropped() const {
    return frames_malformed + frames_unauthentic + frames_other_version + frames_misaddressed +
           frames_spoofed + frames_replayed;
  }
};

class StationLink final : public NetworkLink, private DatagramReceiver, private Processor::Part {
 public:
  // Takes the datagram layer over and starts it on `processor` (which must outlive the link),
  // or on a processor of its own; frames are sealed and checked under `key`. The boot
  // identifier is a new random one (new_boot) unless one is given. A station that seems to
  // have another key is told to `mismatch`, if given.
  StationLink(std::unique_ptr<Datagrams> datagrams, const FrameKey& key,
              DeviceClock& clock = real_clock(), std::optional<std::uint64_t> boot = std::nullopt,
              Processor* processor = nullptr, KeyMismatch mismatch = {});
  ~StationLink() override;  // leaves the processor and stops the datagram layer first
  StationLink(const StationLink&) = delete;
  StationLink& operator=(const StationLink&) = delete;

  using NetworkLink::echo;
  using NetworkLink::send;

  std::uint8_t station() const override { return station_; }
  Processor* processor() override { return &processor_; }
  bool reaches(std::uint8_t station) const override {
    return station < LAN_STATION_COUNT && datagrams_->reaches(station);
  }
  SendOutcome send(std::uint8_t destination, std::uint8_t socket,
                   std::span<const std::uint8_t> data, const SendDone& done) override;
  bool echo(std::uint8_t station, const EchoDone& done) override;
  bool listen(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) override;
  bool stop_listening(std::uint8_t socket) override;

  // Waits, answering the network meanwhile, until every message taken lately is confirmed by
  // its sender, or no repeat of it can still come: for a sender on this host, its path's
  // linger has passed since it was last answered, within SEND_SCHEDULE.budget of when it was
  // taken (the sender, still trying, would have sent again had it not heard the verdict);
  // otherwise, when the sender may have given up without the verdict, UNCONFIRMED_LINGER since
  // it was taken, so that its driver's next try is answered. A verdict is sent again whenever it
  // has gone unconfirmed for a wait, the first its path's, each next one twice the last up to
  // its path's ceiling, or LONGEST_WAIT for one whose sender may have given up: a sender that is
  // gone costs a few frames a second.
  // For the end of a program: nothing is sent or received through the link after it but
  // answers.
  void finish();

  // The estimate of the path to a station, as it stands.
  RoundTripEstimate path(std::uint8_t station) const;

  std::uint64_t boot() const { return boot_; }
  LinkCounters counters() const;

 private:
  struct Receive {
    std::uint16_t capacity;
    Delivery deliver;
  };

  // A message that came with no receive pending on its socket: unclaimed, for the grace.
  // When the copies of one message came, and the shortest gap that its sender's waits put
  // between two of them, if any: the sender's waits, which the linger for it may go by.
  struct Copies {
    DeviceClock::Time last;
    std::optional<DeviceClock::Duration> shortest_gap = std::nullopt;
    void came(DeviceClock::Time now);
  };

  struct Unclaimed {
    std::uint64_t boot;
    std::uint32_t sequence;
    std::uint8_t socket;
    DeviceClock::Time arrived;
    std::vector<std::uint8_t> data;
    Copies copies;
  };

  // A message taken, until its sender confirms the verdict or moves on.
  struct Taken {
    std::uint64_t boot;
    std::uint32_t sequence;
    std::uint8_t socket;
    DeviceClock::Time at;
    DeviceClock::Time answered;  // when its verdict last went in answer to a copy
    Copies copies;
    DeviceClock::Time verdict_went;     // when its verdict last went, answered or sent again
    DeviceClock::Duration resend_wait;  // the silence after which it goes again
  };

  // What waits on one source station's last message; which messages are new is the guard's.
  struct Source {
    std::optional<Unclaimed> unclaimed;
    std::optional<Taken> unconfirmed;
  };

  enum class Answer { none, accepted, not_listening, echo_reply, refused, other_boot };
  // Told the outcome of the exchange in progress the moment it is decided.
  using Decided = std::function<void(Answer)>;

  // The one request (send or echo) waiting for its answer.
  struct Request {
    bool active = false;
    FrameHeader header;  // as last sent
    Answer answer = Answer::none;
    int other_boot_resends = 0;
    int transmissions = 0;
    // The transmissions silence alone gives it within its budget, and those made so far that
    // followed a silence or a report (the first included, a resend for another boot not).
    int tries_in_silence = 0;
    int tries = 0;
    bool reported = false;         // from afar, since the last transmission
    bool go_again = false;         // a report brings the next try forward to now
    DeviceClock::Time sent{};      // the last transmission
    DeviceClock::Time answered{};  // when the answer came
    // When the network reported from afar, after the last try silence gives, that nothing
    // listens at the destination: the exchange gives up at this time unless an authentic
    // answer comes first.
    std::optional<DeviceClock::Time> unreachable_until;
    const Decided* decided = nullptr;
  };

  Answer exchange(FrameHeader header, std::span<const std::uint8_t> data,
                  const RetrySchedule& schedule, const Decided& decided);
  // Ends the exchange with its outcome, once.
  void decide(Answer answer);
  void transmit(const FrameHeader& header, std::span<const std::uint8_t> data = {});
  SendOutcome send_here(std::uint8_t destination, std::uint8_t socket,
                        std::span<const std::uint8_t> data, const SendDone& done);
  bool echo_here(std::uint8_t station, const EchoDone& done);
  bool listen_here(std::uint8_t socket, std::uint16_t capacity, Delivery deliver);
  void finish_here();
  void count(std::uint64_t LinkCounters::*counter);
  // Tells the datagram layer what became of a datagram, and counts it.
  void drop(const Origin& from, Fate fate, std::uint64_t LinkCounters::*counter);
  void take(const Origin& from);
  // A frame from `station`'s address, for this station, opened (`right`), or failed its seal
  // or was of another `version`.
  void code_checked(std::uint8_t station, bool right, std::uint8_t version = FRAME_VERSION);
  void other_version(std::span<const std::uint8_t> bytes, const Origin& from);
  FrameHeader reply_to(const FrameHeader& request, FrameKind kind);

  // The processor's part: what the datagram layer has read.
  int descriptor() const override { return datagrams_->descriptor(); }
  DeviceClock::Time deadline() const override { return held_until_; }
  void serve(short events) override {
    datagrams_->serve(events);
    send_held(false);
  }

  // The datagram layer's calls, on the processor.
  void datagram(std::span<const std::uint8_t> bytes, const Origin& from) override;
  void unreachable(std::span<const std::uint8_t> returned, const Origin& to,
                   ReportSource source) override;
  // The answer to send once the lock is let go, if any.
  std::optional<FrameHeader> take_data(const FrameHeader& header,
                                       std::span<const std::uint8_t> data, const Origin& from);
  // A message goes to the receive pending on the socket: delivered, its verdict kept, and
  // awaiting its sender's confirmation.
  // The message's copies came as `copies` tells.
  void hand_over(Source& source, std::uint8_t station, std::uint8_t socket, std::uint64_t boot,
                 std::uint32_t sequence, std::span<const std::uint8_t> data, const Copies& copies);
  // The confirmation to send for an answer, if any, and whether it is the outcome of the
  // exchange in progress (else the answer came again).
  struct Confirmation {
    FrameHeader frame;
    bool of_outcome;
  };
  std::optional<Confirmation> take_answer(const FrameHeader& answer, Answer meaning);
  // A confirmation of a message taken from `station`, alone or riding on a verdict.
  void take_confirmation(std::uint8_t station, std::uint64_t boot, std::uint32_t sequence);
  // Sends a confirmation, or holds it for a verdict to ride on.
  void confirm(const Confirmation& confirmation);
  // Sends alone each held confirmation whose hold is over, or every one.
  void send_held(bool all);
  // Whether the sender of a message taken from `station` may have given up without the
  // verdict: it is on another host, or silence for the path's linger after the last answer
  // would end past its budget, and so shows nothing.
  bool may_have_given_up(std::uint8_t station, const Taken& taken) const;
  // The last time a repeat of a message taken from `station`, or its confirmation, can still
  // come.
  DeviceClock::Time linger_limit(std::uint8_t station, const Taken& taken) const;
  DeviceClock::Time last_unconfirmed_limit() const;
  // Sends again each verdict still lingering that has gone unconfirmed for its wait, and
  // returns when the next one is due (NEVER: none).
  DeviceClock::Time resend_verdicts();
  // The host reported that a verdict of ours found nothing listening at its sender's address.
  void verdict_unreachable(const FrameHeader& verdict, ReportSource source);

  const std::unique_ptr<Datagrams> datagrams_;
  DeviceClock& clock_;
  const std::unique_ptr<Processor> own_processor_;
  Processor& processor_;
  const std::uint8_t station_;
  const std::uint64_t boot_;
  FrameSeal seal_;
  ReplayGuard guard_;

  // Everything below is the processor's own.
  std::uint32_t next_sequence_ = 0;
  // A message whose exchange ended with no reply, until the next send.
  struct Unanswered {
    std::uint8_t destination;
    std::uint8_t socket;
    std::uint32_t sequence;
    std::vector<std::uint8_t> data;
  };
  std::optional<Unanswered> unanswered_;
  // Per station, its frames in a row that failed their seal or were of another version, and
  // of those the last ones of another version.
  std::array<std::uint64_t, LAN_STATION_COUNT> codes_failed_{};
  std::array<std::uint64_t, LAN_STATION_COUNT> other_versions_{};
  const KeyMismatch mismatch_;
  Request request_;
  std::optional<FrameHeader> last_accepted_;  // the newest message sent, when it was accepted
  std::array<std::optional<Receive>, LAN_SOCKET_COUNT> receives_;
  std::array<Source, LAN_STATION_COUNT> sources_;
  // Per station, the confirmation waiting for a verdict to ride on, and until when.
  struct Held {
    FrameHeader confirmation;
    DeviceClock::Time until;
  };
  std::array<std::optional<Held>, LAN_STATION_COUNT> held_;
  DeviceClock::Time held_until_ = DeviceClock::NEVER;  // the earliest of their ends
  RoundTripTable paths_;

  mutable std::mutex counters_mutex_;  // the counters are read from any thread
  LinkCounters counters_;
};

}  // namespace emuboard
