// The station protocol: the network link as the transporter sees it, on top of a datagram
// layer. Every message and echo is one exchange: a request frame and the answer to it (a
// verdict, an echo reply). A request that meets silence is sent again, after a wait taken from
// the round trips measured to its destination that doubles on silence (round_trip_estimate.h),
// until an answer comes or the exchange's budget is spent, and the answer to its last try has
// had the time to come; it is never sent again because some other answer came in. Every frame
// carries its time and echoes the time of a frame of its destination's (frame.h): the one it
// answers, the verdict it confirms, or for a request the last frame taken from there. So every
// answer measures its path, an answer to a request sent again too, and so does a confirmation
// of a verdict and a message that echoes a frame of ours.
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
// within UNREACHABLE_SILENCE, or the path's wait where that is longer. So no outsider ends an
// exchange before the request has had every try that silence gives it, and an answer to any of
// them decides.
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
// meanwhile is taken then. A reply that comes while this station's own message to its sender is
// still going (its verdicts lost) has its grace from the end of that exchange: the program sets
// up its receive for the reply only once its send is done.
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
// its verdict again on silence, it goes at once. An unconfirmed verdict for a sender on another
// host goes again on silence while the program runs, its waits doubling up to its path's
// ceiling, for as long as that sender may still be trying the copy it answered, so that where
// frames are lost the sender has more than its own repeats to get it by; so does every
// unconfirmed verdict once the program has ended. A station whose program ends goes on
// answering repeats until each message it took lately is confirmed or no repeat can still come
// (finish()), as a board goes on answering the network after the program on its PC has ended:
// the last verdict of a run is not lost with it. A sender that may have given up without the
// verdict sends the message again after its driver's pause, which every message tells: such a
// verdict is kept until that try, too, has had its whole exchange.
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
// So does an echo: a station first met across the slowest links of a lab (a round trip of 1.6 s
// with its address found on the way) answers within it, and one that answers only one try in
// four is missed less than once in 10^4 echoes. A silent station costs the whole of it.
inline constexpr RetrySchedule ECHO_SCHEDULE{milliseconds(2500)};
// How long past its budget an exchange still waits for the answer to its last try: that try's
// wait and, for a message, the ceiling of its destination's waits before it sends the verdict
// again (a verdict on its way when the budget ran out), but no longer than this. It ends well
// before the driver stops waiting for the result.
inline constexpr DeviceClock::Duration LAST_TRY_TAIL = milliseconds(300);
// The longest an exchange lasts, from its first try to giving up.
inline constexpr DeviceClock::Duration EXCHANGE_SPAN = SEND_SCHEDULE.budget + LAST_TRY_TAIL;
// How long a message for a socket with no receive pending waits for one to be set up.
inline constexpr DeviceClock::Duration LISTEN_GRACE = milliseconds(200);
// How often one message is sent again at once because its destination named a boot of its own
// that the message did not: more than once only when the destination restarts meanwhile.
inline constexpr int OTHER_BOOT_RESENDS = 2;
// How long an exchange still waits for an authentic answer once the network has reported,
// from outside this host, that nothing listens at the destination, after the request's last
// try by silence: longer than a round trip between the hosts of a lab, so that a forged report
// costs nothing where the destination answers; on a path whose wait is longer, that wait.
inline constexpr DeviceClock::Duration UNREACHABLE_SILENCE = milliseconds(200);

// How long the confirmation of a verdict from a station on this host waits for a verdict of
// its own to that station to ride on: long enough for the program there to take the message
// and send its reply, and a small part of the linger of a station whose program has ended.
inline constexpr DeviceClock::Duration CONFIRMATION_HOLD = milliseconds(50);

// The longest a driver pauses before it sends a message again that met no reply, which a link's
// messages tell unless it is given another: the Test Station's 150 ticks at the PC's 18.2 Hz, in
// whole milliseconds. A board's link tells it at the board's own tick rate.
inline constexpr DeviceClock::Duration DRIVER_PAUSE = milliseconds(8242);
// The most a sender's told pause counts for: 150 ticks at the slowest tick rate, 0.1 Hz.
inline constexpr DeviceClock::Duration MOST_DRIVER_PAUSE = std::chrono::seconds(1500);
// How old a frame of a station may be for a request to echo it: a sample taken from it is off
// by no more than the two hosts' clocks drift apart in that time.
inline constexpr DeviceClock::Duration ECHO_AGE_LIMIT = std::chrono::seconds(10);

static_assert(LONGEST_WAIT < ECHO_SCHEDULE.budget, "an echo goes more than once before it ends");
static_assert(ECHO_SCHEDULE.budget <= SEND_SCHEDULE.budget, "no exchange lasts longer");
static_assert(EXCHANGE_SPAN + milliseconds(150) < std::chrono::seconds(3),
              "an exchange ends before the driver stops waiting for the result");
static_assert(LONGEST_BACK_OFF * 3 <= LAST_TRY_TAIL,
              "a verdict on its way goes again more than once within the tail");
static_assert(DRIVER_PAUSE <= MOST_DRIVER_PAUSE);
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
  std::uint64_t round_trips_measured = 0;  // samples of a path from the times frames echo
  std::uint64_t other_boot_resends = 0;    // messages sent again at once for a restarted peer
  std::uint64_t messages_unclaimed = 0;    // messages that came with no receive pending
  std::uint64_t unclaimed_taken = 0;       // of those, taken by a receive set up in the grace
  std::uint64_t unclaimed_refused = 0;     // of those, answered "not listening" after it
  std::uint64_t verdicts_confirmed = 0;    // messages taken whose sender has the verdict
  std::uint64_t confirmations_held = 0;    // own confirmations that waited for a frame to ride on
  std::uint64_t confirmations_rode = 0;    // of those, sent on a verdict that went anyway
  std::uint64_t verdicts_resent = 0;       // verdicts sent again on silence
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
  // have another key is told to `mismatch`, if given. Every message tells `driver_pause`, the
  // longest this board's driver may pause before it sends a message again (at most
  // MOST_DRIVER_PAUSE).
  StationLink(std::unique_ptr<Datagrams> datagrams, const FrameKey& key,
              DeviceClock& clock = real_clock(), std::optional<std::uint64_t> boot = std::nullopt,
              Processor* processor = nullptr, KeyMismatch mismatch = {},
              DeviceClock::Duration driver_pause = DRIVER_PAUSE);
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
  // otherwise, when the sender may have given up without the verdict, until the exchange of
  // its latest copy, its driver's pause and the whole exchange of the driver's next try have
  // passed (keep_limit), so that the next try is answered. A verdict is sent again whenever it
  // has gone unconfirmed for a wait, the first its path's, each next one twice the last up to
  // its path's ceiling, while its sender may still be in the exchange of its latest copy: a
  // sender that is gone costs a few frames, and then none. When the verdict on the newest
  // message sent came from a station on another host, it also waits until that station has not
  // sent the verdict again for its path's linger since it was last confirmed, confirming each
  // repeat, unless a frame of that station has echoed the confirmation since: a confirmation
  // lost on the way does not leave that station keeping its verdict for a driver's next try that
  // never comes.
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

  // A frame of a station as it came: its time, and when it arrived. What a frame echoes.
  struct Heard {
    std::uint32_t time;
    DeviceClock::Time arrival;
  };

  // When the copies of one message came, the shortest gap that its sender's waits put between
  // two of them, if any (the sender's waits, which the linger for it may go by), the time of
  // the latest, and the longest driver's pause they told.
  struct Copies {
    Heard last;
    DeviceClock::Duration pause;
    std::optional<DeviceClock::Duration> shortest_gap = std::nullopt;
    static Copies first(DeviceClock::Time now, const FrameHeader& copy);
    void came(DeviceClock::Time now, const FrameHeader& copy);
  };

  // A message that came with no receive pending on its socket: unclaimed, for the grace.
  struct Unclaimed {
    std::uint64_t boot;
    std::uint32_t sequence;
    std::uint8_t socket;
    DeviceClock::Time arrived;  // or when our own exchange with its sender ended, if later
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
    // The transmissions silence alone gives it within its budget, and those made so far that
    // followed a silence or a report (the first included, a resend for another boot not).
    int tries_in_silence = 0;
    int tries = 0;
    bool reported = false;           // from afar, since the last transmission
    bool go_again = false;           // a report brings the next try forward to now
    DeviceClock::Time first_sent{};  // the first transmission: an answer echoes no earlier one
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
  // Sends a frame, stamped with its time, echoing `echo` when one is given and fresh enough,
  // and, a message, telling this board's driver's pause; returns the time it went with.
  std::uint32_t transmit(const FrameHeader& header, std::span<const std::uint8_t> data = {},
                         const std::optional<Heard>& echo = std::nullopt);
  // A frame of `station` that this link went by: the one a request to it echoes from now on,
  // unless the one held is newer by its station's clock.
  void heard(std::uint8_t station, const FrameHeader& frame);
  // A round trip of the path to `station` from a frame that echoes a frame of ours sent to it
  // no earlier than `since`, less what `station` held it.
  void measure(std::uint8_t station, const FrameHeader& frame, DeviceClock::Time since);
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

  // The processor's part: what the datagram layer has read, held confirmations and verdicts to
  // send again.
  int descriptor() const override { return datagrams_->descriptor(); }
  DeviceClock::Time deadline() const override { return std::min(held_until_, resend_due_); }
  void serve(short events) override;

  // The datagram layer's calls, on the processor.
  void datagram(std::span<const std::uint8_t> bytes, const Origin& from) override;
  void unreachable(std::span<const std::uint8_t> returned, const Origin& to,
                   ReportSource source) override;
  // Takes a message, or answers it.
  void take_data(const FrameHeader& header, std::span<const std::uint8_t> data, const Origin& from);
  // A message goes to the receive pending on the socket: delivered, its verdict kept, and
  // awaiting its sender's confirmation.
  // The message's copies came as `copies` tells.
  void hand_over(Source& source, std::uint8_t station, std::uint8_t socket, std::uint64_t boot,
                 std::uint32_t sequence, std::span<const std::uint8_t> data, const Copies& copies);
  // The confirmation to send for an answer, if any, whether it is the outcome of the exchange
  // in progress (else the answer came again), and the verdict it echoes.
  struct Confirmation {
    FrameHeader frame;
    bool of_outcome;
    Heard verdict;
  };
  std::optional<Confirmation> take_answer(const FrameHeader& answer, Answer meaning);
  // A confirmation of a message taken from `station`, alone (`seen`, which echoes the verdict)
  // or riding on a verdict.
  void take_confirmation(std::uint8_t station, std::uint64_t boot, std::uint32_t sequence,
                         const FrameHeader* seen = nullptr);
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
  // For a sender that may have given up without the verdict: the end of the exchange of its
  // latest copy, its driver's pause, and the whole exchange of the driver's next try.
  static DeviceClock::Time keep_limit(const Taken& taken);
  DeviceClock::Time last_unconfirmed_limit() const;
  // Until when a finishing station still answers a repeat of the verdict on its newest message
  // with its confirmation.
  DeviceClock::Time confirmation_limit() const;
  // Sends again each verdict still lingering that has gone unconfirmed for its wait, while its
  // sender may still be in the exchange of its latest copy: while the program runs those of
  // senders on another host, once it has ended every one. Returns when the next one is due
  // (NEVER: none).
  DeviceClock::Time resend_verdicts();
  // Whether a request of ours to another station, `station`, waits for its answer.
  bool sending_to(std::uint8_t station) const {
    return station != station_ && request_.active && request_.header.destination == station;
  }
  bool resends_now(std::uint8_t station) const {
    return finishing_ || !paths_.on_this_host(station);
  }
  // The host reported that a verdict of ours found nothing listening at its sender's address.
  void verdict_unreachable(const FrameHeader& verdict, ReportSource source);

  const std::unique_ptr<Datagrams> datagrams_;
  DeviceClock& clock_;
  const std::unique_ptr<Processor> own_processor_;
  Processor& processor_;
  const std::uint8_t station_;
  const std::uint64_t boot_;
  const std::uint32_t driver_pause_;  // in milliseconds, as a message tells it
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
  // When its confirmation last went to a station on another host, with that frame's time; min
  // once a frame of that station echoed it.
  DeviceClock::Time confirmed_afar_ = DeviceClock::Time::min();
  std::uint32_t confirmation_time_ = 0;
  std::array<std::optional<Receive>, LAN_SOCKET_COUNT> receives_;
  std::array<Source, LAN_STATION_COUNT> sources_;
  // Per station, the frame of it that a request to it echoes.
  std::array<std::optional<Heard>, LAN_STATION_COUNT> heard_;
  DeviceClock::Time resend_due_ = DeviceClock::NEVER;  // no later than the next verdict resent
  bool finishing_ = false;                             // the program has ended
  // Per station, the confirmation waiting for a verdict to ride on, and until when.
  struct Held {
    FrameHeader confirmation;
    DeviceClock::Time until;
    Heard verdict;  // that it confirms
  };
  std::array<std::optional<Held>, LAN_STATION_COUNT> held_;
  DeviceClock::Time held_until_ = DeviceClock::NEVER;  // the earliest of their ends
  RoundTripTable paths_;

  mutable std::mutex counters_mutex_;  // the counters are read from any thread
  LinkCounters counters_;
};

}  // namespace emuboard
