// The station protocol over UDP on loopback: verdicts, receives, echoes, frames it must not
// trust, repeated and late frames, the grace of a message that finds no receive, the
// retransmission schedule, injected loss and duplication, and taken stations. Device time is a
// stepped clock that moves only when a test moves it.
#include "emuboard/network/station_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emuboard/assembly/board_settings.h"
#include "host/settings.h"
#include "network_support.h"
#include "support/eventually.h"

namespace {

using emuboard::FrameHeader;
using emuboard::FrameKind;
using emuboard::LinkCounters;
using emuboard::SendOutcome;
using emuboard::StationLink;
using network_testing::bytes_of;
using network_testing::encoded;
using network_testing::header_of;
using network_testing::Inbox;
using network_testing::PATIENCE;
using network_testing::RawSocket;
using network_testing::while_time_passes;
using testing_support::eventually;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

constexpr std::uint8_t SOCKET = 0xA0;
constexpr std::uint8_t OTHER_SOCKET = 0xA1;
constexpr std::uint16_t CAPACITY = 256;
constexpr std::uint8_t SENDER = 1;
constexpr std::uint8_t RECEIVER = 2;
constexpr std::uint8_t THIRD = 3;
constexpr std::uint8_t ABSENT = 40;

class network_link : public ::testing::Test {
 protected:
  std::unique_ptr<StationLink> link(std::uint8_t station, std::uint8_t loss_percent = 0,
                                    std::uint8_t duplicate_percent = 0) {
    return stations_.station(station, loss_percent, duplicate_percent);
  }
  emuboard::DatagramCounters datagrams(const StationLink& station) const {
    return stations_.datagrams(station);
  }
  emuboard::FaultCounters faults(const StationLink& station) const {
    return stations_.faults(station);
  }
  std::uint16_t port(std::uint8_t station) const { return stations_.port(station); }
  emuboard::SteppedClock& clock() { return stations_.clock; }
  // Each outcome is also told once, before the call returns, as the one it returns.
  SendOutcome send(StationLink& from, std::uint8_t to, std::uint8_t socket, const Bytes& message) {
    std::vector<SendOutcome> told;
    const SendOutcome outcome = while_time_passes(clock(), [&] {
      return from.send(to, socket, message, [&](SendOutcome said) { told.push_back(said); });
    });
    EXPECT_EQ(told, std::vector<SendOutcome>{outcome});
    return outcome;
  }
  bool echo(StationLink& from, std::uint8_t station) {
    std::vector<bool> told;
    const bool present = while_time_passes(
        clock(), [&] { return from.echo(station, [&](bool said) { told.push_back(said); }); });
    EXPECT_EQ(told, std::vector<bool>{present});
    return present;
  }

  network_testing::Stations stations_;
};

TEST_F(network_link, SendGetsTheDestinationsVerdict) {
  enum class Destination { listening, listening_elsewhere, idle, absent };
  struct Case {
    const char* name;
    Destination destination;
    SendOutcome expected;
  };
  const Case cases[] = {
      {"a receive pending on the socket", Destination::listening, SendOutcome::accepted},
      {"a receive pending on another socket", Destination::listening_elsewhere,
       SendOutcome::not_listening},
      {"no receive pending", Destination::idle, SendOutcome::not_listening},
      {"no station there", Destination::absent, SendOutcome::no_reply},
  };
  const Bytes message = bytes_of("the test message");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sender = link(SENDER);
    std::unique_ptr<StationLink> receiver;
    Inbox inbox;
    if (c.destination != Destination::absent) receiver = link(RECEIVER);
    if (c.destination == Destination::listening) {
      ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    }
    if (c.destination == Destination::listening_elsewhere) {
      ASSERT_TRUE(receiver->listen(OTHER_SOCKET, CAPACITY, inbox.delivery()));
    }

    EXPECT_EQ(send(*sender, RECEIVER, SOCKET, message), c.expected);

    // An accepted message has been delivered before its verdict left the receiver.
    const std::vector<Inbox::Message> delivered = inbox.messages();
    if (c.expected == SendOutcome::accepted) {
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0].source, SENDER);
      EXPECT_EQ(delivered[0].data, message);
    } else {
      EXPECT_TRUE(delivered.empty());
    }
    // A closed port is known at once from the network's report, not by waiting out silence.
    EXPECT_EQ(sender->counters().refusals, c.destination == Destination::absent ? 1u : 0u);
  }
}

TEST_F(network_link, AnAbsentStationIsKnownWithoutWaiting) {
  const auto sender = link(SENDER);
  // Device time never moves here: only the network's report can end these exchanges.
  EXPECT_EQ(sender->send(ABSENT, SOCKET, bytes_of("anyone?")), SendOutcome::no_reply);
  EXPECT_FALSE(sender->echo(ABSENT));
  EXPECT_EQ(sender->counters().refusals, 2u);
  EXPECT_EQ(sender->counters().retransmissions, 0u);
}

// The destination's port is open but nothing there answers the request; it only sends answers
// to requests that are not waiting. Each silence, and only silence, brings another try, after a
// wait that begins at its path's (a station on this host: the shortest) and doubles up to its
// ceiling, until most of the driver's 3 seconds are spent; then the last try still waits its
// wait and the ceiling of its destination's waits before the verdict would go again.
TEST_F(network_link, SilenceBringsRetransmissionsBackingOffThenNoReply) {
  const auto sender = link(SENDER);
  const emuboard::RoundTripEstimate path = sender->path(RECEIVER);
  ASSERT_EQ(path.wait(), emuboard::SHORTEST_LOCAL_WAIT);
  const RawSocket silent(port(RECEIVER));
  std::future<SendOutcome> outcome = std::async(
      std::launch::async, [&] { return sender->send(RECEIVER, SOCKET, bytes_of("anyone?")); });
  std::vector<Bytes> received;
  std::vector<emuboard::DeviceClock::Time> arrivals;
  std::uint64_t stale_answers = 0;
  while (outcome.wait_for(milliseconds(0)) != std::future_status::ready) {
    if (std::optional<Bytes> datagram = silent.receive(milliseconds(1))) {
      arrivals.push_back(clock().now());
      const std::optional<FrameHeader> request = header_of(datagram);
      ASSERT_TRUE(request);
      received.push_back(std::move(*datagram));
      FrameHeader stale = *request;
      std::swap(stale.source, stale.destination);
      stale.kind = FrameKind::verdict_accepted;
      stale.sequence -= 1;
      silent.send_to(port(SENDER), encoded(stale));
      ++stale_answers;
      ASSERT_TRUE(eventually([&] { return sender->counters().answers_ignored == stale_answers; }));
    }
    // Time moves on only once every transmission made so far is in hand, judged while the
    // sender can neither begin nor end a wait (it counts a retransmission before its wait).
    clock().advance_to_next_deadline_if(
        [&] { return received.size() == sender->counters().retransmissions + 1; });
  }

  EXPECT_EQ(outcome.get(), SendOutcome::no_reply);
  EXPECT_TRUE(silent.drain().empty());
  ASSERT_GE(received.size(), 2u);
  // Every copy is the same frame but for its times.
  const auto untimed = [](const Bytes& copy) {
    FrameHeader header = header_of(copy).value();
    header.time = header.echoed = header.held = 0;
    return header;
  };
  for (const Bytes& copy : received) {
    EXPECT_EQ(untimed(copy), untimed(received.front()));
    EXPECT_EQ(copy.size(), received.front().size());
  }
  // Each tells the driver's pause, in milliseconds.
  EXPECT_EQ(std::chrono::milliseconds(untimed(received.front()).pause), emuboard::DRIVER_PAUSE);
  EXPECT_EQ(sender->counters().retransmissions, received.size() - 1);
  const emuboard::RetrySchedule& schedule = emuboard::SEND_SCHEDULE;
  EXPECT_EQ(arrivals.front(), emuboard::DeviceClock::Time(0));
  EXPECT_EQ(arrivals[1] - arrivals[0], path.wait());
  for (std::size_t i = 2; i < arrivals.size(); ++i) {
    const auto gap = arrivals[i] - arrivals[i - 1];
    EXPECT_EQ(gap, std::min(2 * (arrivals[i - 1] - arrivals[i - 2]), path.ceiling()));
  }
  ASSERT_GT(path.ceiling(), path.wait());
  // It kept trying to the last cap before its budget, and gave up when the answer to that
  // try, or a verdict sent again after it, would have come.
  EXPECT_LT(arrivals.back(), schedule.budget);
  EXPECT_GE(arrivals.back() + path.ceiling(), schedule.budget);
  EXPECT_EQ(clock().now(), std::max(schedule.budget, arrivals.back() + 2 * path.ceiling()));
  EXPECT_GT(schedule.budget, std::chrono::seconds(2));
  // Nothing measured: the next exchange begins where the back-off stopped.
  EXPECT_EQ(sender->counters().round_trips_measured, 0u);
  EXPECT_EQ(sender->path(RECEIVER).wait(), path.ceiling());
}

TEST_F(network_link, AnswersToNoWaitingRequestAreIgnored) {
  const auto sender = link(SENDER);
  const RawSocket peer(port(RECEIVER));
  std::future<SendOutcome> outcome =
      std::async(std::launch::async, [&] { return sender->send(RECEIVER, SOCKET, bytes_of("x")); });

  const std::optional<FrameHeader> request = header_of(peer.receive(PATIENCE));
  ASSERT_TRUE(request);
  const FrameHeader asked = *request;
  const FrameHeader right{
      FrameKind::verdict_not_listening, RECEIVER, SENDER, SOCKET, asked.boot, asked.sequence};
  struct Wrong {
    const char* name;
    FrameHeader answer;
  };
  // Each wrong answer says "accepted"; only the right one says "not listening".
  FrameHeader accepted = right;
  accepted.kind = FrameKind::verdict_accepted;
  Wrong wrong[] = {{"an older sequence", accepted},
                   {"another boot", accepted},
                   {"another socket", accepted},
                   {"an echo reply", accepted}};
  wrong[0].answer.sequence -= 1;
  wrong[1].answer.boot += 1;
  wrong[2].answer.socket = OTHER_SOCKET;
  wrong[3].answer.kind = FrameKind::echo_reply;
  for (const Wrong& w : wrong) peer.send_to(port(SENDER), encoded(w.answer));
  peer.send_to(port(SENDER), encoded(right));

  ASSERT_EQ(outcome.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_EQ(outcome.get(), SendOutcome::not_listening);
  EXPECT_EQ(sender->counters().answers_ignored, std::size(wrong));
  EXPECT_EQ(sender->counters().retransmissions, 0u);
}

// A station played by hand at RECEIVER's port: it reads the requests that come and answers
// them as it is told.
class HandmadePeer {
 public:
  static constexpr std::uint64_t BOOT = 0x0123'4567'89AB'CDEF;

  explicit HandmadePeer(std::uint16_t own_port, std::uint16_t sender_port)
      : socket_(own_port), sender_port_(sender_port) {}

  // The next request, its bytes as they came.
  Bytes request() const {
    std::optional<Bytes> datagram = socket_.receive(PATIENCE);
    EXPECT_TRUE(datagram);
    return datagram.value_or(Bytes{});
  }
  void answer(const Bytes& request, FrameKind kind, std::uint64_t ticket = 0) const {
    const std::optional<FrameHeader> asked = header_of(request);
    ASSERT_TRUE(asked);
    socket_.send_to(sender_port_, encoded({kind, RECEIVER, SENDER, asked->socket, asked->boot,
                                           asked->sequence, BOOT, ticket}));
  }
  // An answer to `request` that echoes the time `echoed`, held `held`.
  void answer_echoing(const Bytes& request, std::uint32_t echoed,
                      std::chrono::microseconds held) const {
    const std::optional<FrameHeader> asked = header_of(request);
    ASSERT_TRUE(asked);
    FrameHeader answer{FrameKind::verdict_accepted,
                       RECEIVER,
                       SENDER,
                       asked->socket,
                       asked->boot,
                       asked->sequence,
                       BOOT};
    answer.time = 99;
    answer.echoed = echoed;
    answer.held = static_cast<std::uint32_t>(held.count());
    socket_.send_to(sender_port_, encoded(answer));
  }
  void send_to(const Bytes& datagram) const { socket_.send_to(sender_port_, datagram); }
  std::vector<Bytes> drain() const { return socket_.drain(); }
  // The next request, if one comes within `limit`.
  std::optional<Bytes> poll(milliseconds limit) const { return socket_.receive(limit); }

 private:
  RawSocket socket_;
  std::uint16_t sender_port_;
};

// Reports that nothing listens at the destination, handed up as from afar (anyone on the
// network can forge one, naming a request whose boot and sequence travel in the clear) or as
// made by this host, after each try. The sender takes its destination to be on another
// host, where its waits are a first contact's. A report from afar brings the next try forward
// and never ends the exchange before the request has gone as often as silence sends it: a
// destination whose verdict was lost still gets the message's next try, and its verdict of any
// try decides. After a report that follows the last of those tries nothing more goes, and the
// exchange ends UNREACHABLE_SILENCE later unless an answer comes. One made by this host ends it
// at once.
TEST_F(network_link, AReportFromAfarNeverEndsAnExchangeBeforeSilenceWould) {
  using emuboard::ReportSource;
  using emuboard::UNREACHABLE_SILENCE;
  constexpr int NEVER = 0;
  constexpr int LAST_TRY = -1;  // the last that silence gives
  struct Case {
    const char* name;
    std::optional<ReportSource> reports;  // none: silence
    int burst;                            // reports after each try
    int answered_at;                      // the try whose verdict comes back
    SendOutcome expected;
  };
  const Case cases[] = {
      {"silence", std::nullopt, 0, NEVER, SendOutcome::no_reply},
      {"reported from afar at every try", ReportSource::afar, 1, NEVER, SendOutcome::no_reply},
      // Which try a report is about cannot be told, so a burst may bring several forward; never
      // more than silence gives.
      {"a burst of reports from afar at every try", ReportSource::afar, 5, NEVER,
       SendOutcome::no_reply},
      {"reported from afar, the first try's verdict lost", ReportSource::afar, 1, 2,
       SendOutcome::accepted},
      {"reported from afar, answered at the last try", ReportSource::afar, 1, LAST_TRY,
       SendOutcome::accepted},
      {"reported by this host", ReportSource::this_host, 1, NEVER, SendOutcome::no_reply},
  };
  const emuboard::DeviceClock::Duration budget = emuboard::SEND_SCHEDULE.budget;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sender = stations_.station_far_from_the_others(SENDER);
    const HandmadePeer peer(port(RECEIVER), port(SENDER));
    ASSERT_FALSE(sender->path(RECEIVER).measured());
    const int tries = sender->path(RECEIVER).tries_in_silence(budget);
    ASSERT_GT(tries, 2);
    const int answer_at = c.answered_at == LAST_TRY ? tries : c.answered_at;
    const emuboard::DeviceClock::Time start = clock().now();
    std::future<SendOutcome> outcome = std::async(std::launch::async, [&] {
      return sender->send(RECEIVER, SOCKET, bytes_of("still there?"));
    });
    int transmissions = 0;
    bool silence_after_the_last_report = false;
    emuboard::DeviceClock::Time last_sent = start;
    while (outcome.wait_for(milliseconds(0)) != std::future_status::ready) {
      std::optional<Bytes> request = peer.poll(milliseconds(1));
      // Time moves on for silence alone: a try that a report brings forward goes at once.
      const bool from_afar = c.reports == ReportSource::afar && transmissions != answer_at;
      if (!request && from_afar && transmissions > 0 && transmissions < tries) {
        request = peer.poll(PATIENCE);
        if (!request) {
          ADD_FAILURE() << "try " << transmissions + 1 << " did not go at the report";
          break;
        }
      }
      if (!request && from_afar && transmissions >= tries && !silence_after_the_last_report) {
        // After the last try's report the exchange ends once this much has passed, by itself.
        silence_after_the_last_report = true;
        clock().advance(UNREACHABLE_SILENCE);
        if (outcome.wait_for(PATIENCE) != std::future_status::ready) ADD_FAILURE();
        continue;
      }
      if (!request) {
        clock().advance_to_next_deadline_if([&] {
          return sender->counters().retransmissions + 1 == static_cast<unsigned>(transmissions);
        });
        continue;
      }
      if (++transmissions > tries) {
        ADD_FAILURE() << "more tries than silence gives";
        break;
      }
      last_sent = clock().now();
      if (transmissions == answer_at) {
        // Time stands still until the answer is in.
        peer.answer(*request, FrameKind::verdict_accepted);
        if (outcome.wait_for(PATIENCE) != std::future_status::ready) ADD_FAILURE();
        break;
      }
      for (int burst = 0; burst < c.burst; ++burst) {
        stations_.report_unreachable(*sender, *request, RECEIVER, *c.reports);
      }
      if (c.reports == ReportSource::this_host) {
        if (outcome.wait_for(PATIENCE) != std::future_status::ready) ADD_FAILURE();
        break;
      }
    }
    while (outcome.wait_for(milliseconds(1)) != std::future_status::ready) {
      clock().advance_to_next_deadline();
    }
    EXPECT_EQ(outcome.get(), c.expected);
    const LinkCounters counters = sender->counters();
    if (c.reports == ReportSource::this_host) {
      EXPECT_EQ(transmissions, 1);
      EXPECT_EQ(clock().now(), start);
      EXPECT_EQ(counters.refusals, 1u);
      continue;
    }
    if (c.expected == SendOutcome::accepted) {
      EXPECT_EQ(transmissions, answer_at);
      // The message it took is confirmed, never reported failed.
      ASSERT_TRUE(eventually([&] {
        for (const Bytes& datagram : peer.drain()) {
          const std::optional<FrameHeader> frame = header_of(datagram);
          if (frame && frame->kind == FrameKind::verdict_seen) return true;
        }
        return false;
      }));
      EXPECT_EQ(counters.reports_from_afar, static_cast<unsigned>(answer_at - 1));
      continue;
    }
    // Every try that silence gives went; reports only made them go sooner.
    EXPECT_EQ(transmissions, tries);
    if (c.reports) {
      EXPECT_EQ(clock().now() - last_sent, UNREACHABLE_SILENCE);
      EXPECT_EQ(counters.tries_sooner, static_cast<unsigned>(tries - 1));
      EXPECT_EQ(counters.refusals, 1u);
    } else {
      // The last try waited its wait and the destination's before a verdict would go again.
      const emuboard::DeviceClock::Duration ceiling = sender->path(RECEIVER).ceiling();
      EXPECT_EQ(clock().now(), std::max(start + budget, last_sent + 2 * ceiling));
      EXPECT_EQ(counters.refusals, 0u);
    }
  }
}

// On a path slower than UNREACHABLE_SILENCE, a report from afar after the last try still leaves
// the last try the time its answer takes: the path's wait, as silence would.
TEST_F(network_link, AReportAfterTheLastTryWaitsForASlowPathsAnswer) {
  using emuboard::ReportSource;
  using emuboard::UNREACHABLE_SILENCE;
  const auto sender = stations_.station_far_from_the_others(SENDER);
  const HandmadePeer peer(port(RECEIVER), port(SENDER));
  // One message answered 300 ms after it went measures the path.
  std::future<SendOutcome> first = std::async(
      std::launch::async, [&] { return sender->send(RECEIVER, SOCKET, bytes_of("first")); });
  const Bytes asked = peer.request();
  const std::optional<FrameHeader> asked_header = header_of(asked);
  ASSERT_TRUE(asked_header);
  clock().advance(milliseconds(300));
  peer.answer_echoing(asked, asked_header->time, std::chrono::microseconds(0));
  ASSERT_EQ(first.wait_for(PATIENCE), std::future_status::ready);
  ASSERT_EQ(first.get(), SendOutcome::accepted);
  peer.drain();
  const emuboard::DeviceClock::Duration wait = sender->path(RECEIVER).wait();
  ASSERT_GT(wait, UNREACHABLE_SILENCE);
  const int tries = sender->path(RECEIVER).tries_in_silence(emuboard::SEND_SCHEDULE.budget);

  // The next message meets a report from afar at every try: each brings the next try forward.
  std::future<SendOutcome> outcome = std::async(
      std::launch::async, [&] { return sender->send(RECEIVER, SOCKET, bytes_of("second")); });
  for (int transmissions = 1; transmissions <= tries; ++transmissions) {
    const std::optional<Bytes> request = peer.poll(PATIENCE);
    ASSERT_TRUE(request) << "try " << transmissions;
    stations_.report_unreachable(*sender, *request, RECEIVER, ReportSource::afar);
  }
  const emuboard::DeviceClock::Time last_sent = clock().now();
  clock().advance(UNREACHABLE_SILENCE);
  EXPECT_NE(outcome.wait_for(milliseconds(50)), std::future_status::ready);
  while (outcome.wait_for(milliseconds(1)) != std::future_status::ready) {
    clock().advance_to_next_deadline();
  }
  EXPECT_EQ(outcome.get(), SendOutcome::no_reply);
  EXPECT_EQ(clock().now() - last_sent, wait);
  EXPECT_TRUE(peer.drain().empty()) << "no try after the last report";
}

// A report that does not name the waiting request, as it went, changes nothing: the request
// waits out its own course and takes the answer that comes.
TEST_F(network_link, AReportForAnythingButTheWaitingRequestIsIgnored) {
  const auto sender = link(SENDER);
  const HandmadePeer peer(port(RECEIVER), port(SENDER));
  std::future<SendOutcome> outcome =
      std::async(std::launch::async, [&] { return sender->send(RECEIVER, SOCKET, bytes_of("x")); });
  const Bytes request = peer.request();
  const std::optional<FrameHeader> asked = header_of(request);
  ASSERT_TRUE(asked);
  const auto changed = [&](auto change) {
    FrameHeader header = *asked;
    change(header);
    return encoded(header, bytes_of("x"));
  };
  struct Case {
    const char* name;
    Bytes returned;
    std::uint8_t to;
  };
  const Case cases[] = {
      {"another sequence", changed([](FrameHeader& h) { h.sequence += 1; }), RECEIVER},
      {"another boot of the sender", changed([](FrameHeader& h) { h.boot ^= 1; }), RECEIVER},
      {"another station's frame", changed([](FrameHeader& h) { h.source = THIRD; }), RECEIVER},
      {"an echo request", changed([](FrameHeader& h) { h.kind = FrameKind::echo_request; }),
       RECEIVER},
      {"sent to another station's address", request, THIRD},
      {"cut short of a header", Bytes(request.begin(), request.begin() + 20), RECEIVER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t ignored = sender->counters().reports_ignored;
    stations_.report_unreachable(*sender, c.returned, c.to, emuboard::ReportSource::this_host);
    ASSERT_TRUE(eventually([&] { return sender->counters().reports_ignored == ignored + 1; }));
  }
  clock().advance(emuboard::UNREACHABLE_SILENCE * 2);
  peer.answer(request, FrameKind::verdict_not_listening);
  ASSERT_EQ(outcome.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_EQ(outcome.get(), SendOutcome::not_listening);
  EXPECT_EQ(sender->counters().refusals, 0u);
}

// An "accepted" that comes once its exchange has ended in silence is not confirmed: the send
// was reported failed, and the receiver is not told that its verdict arrived.
TEST_F(network_link, AVerdictAfterTheExchangeEndedIsNotConfirmed) {
  const auto sender = link(SENDER);
  const HandmadePeer peer(port(RECEIVER), port(SENDER));
  EXPECT_EQ(send(*sender, RECEIVER, SOCKET, bytes_of("too late")), SendOutcome::no_reply);
  const std::vector<Bytes> tries = peer.drain();
  ASSERT_FALSE(tries.empty());
  const std::uint64_t ignored = sender->counters().answers_ignored;
  peer.answer(tries.back(), FrameKind::verdict_accepted);
  ASSERT_TRUE(eventually([&] { return sender->counters().answers_ignored == ignored + 1; }));
  EXPECT_TRUE(peer.drain().empty());
}

// The driver's next try of a message that met no reply, the same data to the same station and
// socket, goes as the same message: a destination that took it answers it with its verdict
// again. Anything else is a new message.
TEST_F(network_link, ASendAgainOfAMessageThatMetNoReplyIsTheSameMessage) {
  struct Case {
    const char* name;
    bool first_answered;
    bool echo_between;
    const char* again;
    std::uint8_t again_socket;
    bool same_message;
  };
  const Case cases[] = {
      {"no reply, then the same", false, false, "the message", SOCKET, true},
      {"no reply, an echo, then the same", false, true, "the message", SOCKET, true},
      {"no reply, then other data", false, false, "the message!", SOCKET, false},
      {"no reply, then the same to another socket", false, false, "the message", OTHER_SOCKET,
       false},
      {"accepted, then the same", true, false, "the message", SOCKET, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sender = link(SENDER);
    const HandmadePeer peer(port(RECEIVER), port(SENDER));
    std::optional<FrameHeader> first;
    if (c.first_answered) {
      std::future<SendOutcome> outcome = std::async(std::launch::async, [&] {
        return sender->send(RECEIVER, SOCKET, bytes_of("the message"));
      });
      const Bytes request = peer.request();
      first = header_of(request);
      peer.answer(request, FrameKind::verdict_accepted);
      ASSERT_EQ(outcome.get(), SendOutcome::accepted);
    } else {
      EXPECT_EQ(send(*sender, RECEIVER, SOCKET, bytes_of("the message")), SendOutcome::no_reply);
      const std::vector<Bytes> tries = peer.drain();
      ASSERT_FALSE(tries.empty());
      first = header_of(tries.front());
    }
    ASSERT_TRUE(first);
    if (c.echo_between) {
      EXPECT_FALSE(echo(*sender, RECEIVER));
    }
    static_cast<void>(peer.drain());

    std::future<SendOutcome> outcome = std::async(std::launch::async, [&] {
      return sender->send(RECEIVER, c.again_socket, bytes_of(c.again));
    });
    const Bytes request = peer.request();
    const std::optional<FrameHeader> again = header_of(request);
    ASSERT_TRUE(again);
    peer.answer(request, FrameKind::verdict_accepted);
    EXPECT_EQ(outcome.get(), SendOutcome::accepted);
    EXPECT_EQ(again->sequence == first->sequence, c.same_message);
    EXPECT_EQ(again->boot, first->boot);
  }
}

// An echo reply (like an "other boot" verdict) that comes after its exchange has ended still
// tells the station's boot and a ticket: the next message names them at once.
TEST_F(network_link, AnAnswerAfterItsExchangeEndedStillTeachesThePeersBoot) {
  constexpr std::uint64_t TICKET = 9;
  const auto sender = link(SENDER);
  const HandmadePeer peer(port(RECEIVER), port(SENDER));
  EXPECT_FALSE(echo(*sender, RECEIVER));
  const std::vector<Bytes> tries = peer.drain();
  ASSERT_FALSE(tries.empty());
  peer.answer(tries.back(), FrameKind::echo_reply, TICKET);
  ASSERT_TRUE(eventually([&] { return sender->counters().late_answers_learned == 1; }));

  std::future<SendOutcome> outcome =
      std::async(std::launch::async, [&] { return sender->send(RECEIVER, SOCKET, bytes_of("x")); });
  const Bytes request = peer.request();
  const std::optional<FrameHeader> asked = header_of(request);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->peer_boot, HandmadePeer::BOOT);
  EXPECT_EQ(asked->ticket, TICKET);
  peer.answer(request, FrameKind::verdict_accepted);
  ASSERT_EQ(outcome.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_EQ(outcome.get(), SendOutcome::accepted);
  EXPECT_EQ(sender->counters().other_boot_resends, 0u);
}

TEST_F(network_link, DeliveryIsCutToTheReceiveCapacity) {
  struct Case {
    std::uint16_t capacity;
    std::size_t size;
  };
  const Case cases[] = {{256, 10}, {10, 10},    {5, 10},      {0, 10},
                        {256, 0},  {256, 3840}, {3840, 3840}, {3839, 3840}};
  const auto sender = link(SENDER);
  const auto receiver = link(RECEIVER);
  for (const Case& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", " + std::to_string(c.size) +
                 " bytes");
    Bytes message(c.size);
    for (std::size_t i = 0; i < c.size; ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 1);
    Inbox inbox;
    ASSERT_TRUE(receiver->listen(SOCKET, c.capacity, inbox.delivery()));
    ASSERT_EQ(sender->send(RECEIVER, SOCKET, message), SendOutcome::accepted);
    const std::vector<Inbox::Message> delivered = inbox.messages();
    ASSERT_EQ(delivered.size(), 1u);
    const std::size_t kept = std::min<std::size_t>(c.capacity, c.size);
    EXPECT_EQ(delivered[0].data, Bytes(message.begin(), message.begin() + static_cast<long>(kept)));
  }
}

TEST_F(network_link, AReceiveTakesOneMessageAndAnEndedOneNone) {
  const auto sender = link(SENDER);
  const auto receiver = link(RECEIVER);
  Inbox inbox;
  EXPECT_FALSE(receiver->stop_listening(SOCKET));
  ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
  EXPECT_FALSE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
  EXPECT_EQ(send(*sender, RECEIVER, SOCKET, bytes_of("first")), SendOutcome::accepted);
  EXPECT_EQ(send(*sender, RECEIVER, SOCKET, bytes_of("second")), SendOutcome::not_listening);
  EXPECT_FALSE(receiver->stop_listening(SOCKET));

  ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
  EXPECT_TRUE(receiver->stop_listening(SOCKET));
  EXPECT_FALSE(receiver->stop_listening(SOCKET));
  EXPECT_EQ(send(*sender, RECEIVER, SOCKET, bytes_of("third")), SendOutcome::not_listening);

  const std::vector<Inbox::Message> delivered = inbox.messages();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].data, bytes_of("first"));
}

TEST_F(network_link, AStationSendsToItself) {
  const auto station = link(SENDER);
  Inbox inbox;
  ASSERT_TRUE(station->listen(SOCKET, CAPACITY, inbox.delivery()));
  EXPECT_EQ(station->send(SENDER, SOCKET, bytes_of("to me")), SendOutcome::accepted);
  const std::vector<Inbox::Message> delivered = inbox.messages();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].source, SENDER);
  EXPECT_EQ(delivered[0].data, bytes_of("to me"));
}

TEST_F(network_link, EchoIsAnsweredByEveryLiveStationOnly) {
  const auto station = link(SENDER);
  const auto other = link(RECEIVER);
  const RawSocket silent(port(THIRD));
  struct Case {
    const char* name;
    std::uint8_t station;
    bool answers;
  };
  const Case cases[] = {
      {"its own station", SENDER, true},
      {"another live station", RECEIVER, true},
      {"a port that never answers", THIRD, false},
      {"no station there", ABSENT, false},
      {"beyond the last station", LAN_STATION_COUNT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.station != THIRD) {
      EXPECT_EQ(echo(*station, c.station), c.answers);
      continue;
    }
    // Each silence brings one more try, for as long as the echo's budget lasts: the tries that
    // silence gives it, read as they come.
    const int tries = station->path(THIRD).tries_in_silence(emuboard::ECHO_SCHEDULE.budget);
    const std::uint64_t retransmissions = station->counters().retransmissions;
    std::future<bool> present =
        std::async(std::launch::async, [&] { return station->echo(THIRD); });
    std::uint64_t received = 0;
    while (present.wait_for(milliseconds(0)) != std::future_status::ready) {
      received += silent.drain().size();
      clock().advance_to_next_deadline_if(
          [&] { return received == station->counters().retransmissions - retransmissions + 1; });
    }
    EXPECT_FALSE(present.get());
    received += silent.drain().size();
    EXPECT_EQ(received, station->counters().retransmissions - retransmissions + 1);
    EXPECT_EQ(received, static_cast<std::uint64_t>(tries));
  }
}

TEST_F(network_link, UntrustedFramesAreDroppedAndCounted) {
  const auto receiver = link(RECEIVER);
  Inbox inbox;
  ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));

  const FrameHeader data{FrameKind::data, SENDER, RECEIVER, SOCKET, 1, 1};
  FrameHeader misaddressed = data;
  misaddressed.destination = THIRD;
  const FrameHeader echo{FrameKind::echo_request, SENDER, RECEIVER, 0, 1, 2};
  Bytes unknown_version = encoded(data, bytes_of("v"));
  unknown_version[emuboard::FRAME_VERSION_OFFSET] = emuboard::FRAME_VERSION + 1;
  // A frame of the version before, as far as its bytes go: another version, another seal.
  Bytes old_version = encoded(data, bytes_of("v3"));
  old_version.resize(old_version.size() - emuboard::FRAME_TAG_SIZE);
  old_version[emuboard::FRAME_VERSION_OFFSET] = emuboard::FRAME_VERSION - 1;
  Bytes code_changed = encoded(data, bytes_of("forged"));
  code_changed.back() ^= 1;
  Bytes data_changed = encoded(data, bytes_of("forged"));
  data_changed[emuboard::FRAME_DATA_OFFSET] ^= 1;
  Bytes nonce_changed = encoded(data, bytes_of("forged"));
  nonce_changed[emuboard::FRAME_NONCE_OFFSET] ^= 1;
  // One data byte more than a frame holds, under a right seal.
  Bytes too_long = encoded(data, Bytes(emuboard::FRAME_MAX_DATA, 'L'));
  too_long.resize(too_long.size() - emuboard::FRAME_TAG_SIZE);
  too_long.push_back('L');
  too_long[emuboard::FRAME_LENGTH_OFFSET] = (emuboard::FRAME_MAX_DATA + 1) >> 8;
  too_long[emuboard::FRAME_LENGTH_OFFSET + 1] = (emuboard::FRAME_MAX_DATA + 1) & 0xFF;
  too_long.resize(too_long.size() + emuboard::FRAME_TAG_SIZE);
  emuboard::FrameSeal(network_testing::test_key())
      .seal(too_long, too_long.size() - emuboard::FRAME_TAG_SIZE);
  Bytes eight_kilobytes = encoded(data, bytes_of("junk"));
  eight_kilobytes.resize(emuboard::DATAGRAM_MAX_SIZE, 0x5A);

  using Counter = std::uint64_t LinkCounters::*;
  struct Case {
    const char* name;
    std::optional<std::uint8_t> from_station;  // the port it comes from; else any port
    Bytes datagram;
    Counter counter;
  };
  const Case cases[] = {
      {"claims a station from a port no station has", std::nullopt,
       encoded(data, bytes_of("spoof")), &LinkCounters::frames_spoofed},
      {"claims a station from another station's port", THIRD, encoded(data, bytes_of("spoof")),
       &LinkCounters::frames_spoofed},
      {"an echo request from a port no station has", std::nullopt, encoded(echo),
       &LinkCounters::frames_spoofed},
      {"for another station", SENDER, encoded(misaddressed, bytes_of("not yours")),
       &LinkCounters::frames_misaddressed},
      {"not a frame", SENDER, bytes_of("hello, station 2"), &LinkCounters::frames_malformed},
      {"empty", SENDER, Bytes{}, &LinkCounters::frames_malformed},
      {"of a later version", SENDER, unknown_version, &LinkCounters::frames_other_version},
      {"of the version before", SENDER, old_version, &LinkCounters::frames_other_version},
      {"with a code under another key", SENDER,
       encoded(data, bytes_of("forged"), network_testing::other_key()),
       &LinkCounters::frames_unauthentic},
      {"an echo request with a code under another key", SENDER,
       encoded(echo, {}, network_testing::other_key()), &LinkCounters::frames_unauthentic},
      {"with its code changed", SENDER, code_changed, &LinkCounters::frames_unauthentic},
      {"with its data changed", SENDER, data_changed, &LinkCounters::frames_unauthentic},
      {"with its nonce changed", SENDER, nonce_changed, &LinkCounters::frames_unauthentic},
      // Its length field then says more than the datagram holds.
      {"without its code", SENDER,
       Bytes(code_changed.begin(), code_changed.end() - emuboard::FRAME_TAG_SIZE),
       &LinkCounters::frames_malformed},
      {"longer than the largest frame", SENDER, too_long, &LinkCounters::frames_malformed},
      {"8 KB after the magic and the version", SENDER, eight_kilobytes,
       &LinkCounters::frames_malformed},
      // The cheap checks come before the code: each is counted by its own reason.
      {"for another station, under another key", SENDER,
       encoded(misaddressed, bytes_of("not yours"), network_testing::other_key()),
       &LinkCounters::frames_misaddressed},
      {"from another station's port, under another key", THIRD,
       encoded(data, bytes_of("spoof"), network_testing::other_key()),
       &LinkCounters::frames_spoofed},
      {"of a later version, its code cut", SENDER,
       Bytes(unknown_version.begin(), unknown_version.end() - emuboard::FRAME_TAG_SIZE),
       &LinkCounters::frames_other_version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkCounters before = receiver->counters();
    const std::uint64_t received = datagrams(*receiver).received;
    const RawSocket raw(c.from_station ? std::optional(port(*c.from_station)) : std::nullopt);
    raw.send_to(port(RECEIVER), c.datagram);
    ASSERT_TRUE(eventually(
        [&] { return receiver->counters().frames_dropped() == before.frames_dropped() + 1; }));
    const LinkCounters after = receiver->counters();
    EXPECT_EQ(after.*c.counter, before.*c.counter + 1);
    EXPECT_EQ(datagrams(*receiver).received, received + 1);
    EXPECT_EQ(inbox.size(), 0u);
    EXPECT_FALSE(raw.receive(milliseconds(0)));  // nothing answered it
  }
  // None of them took the pending receive.
  EXPECT_TRUE(receiver->stop_listening(SOCKET));
}

// Frames that fail their seal and nothing else, or are of another version, from the address
// of the station they claim, tell that the station has another key once KEY_MISMATCH_FRAMES
// of them come in a row, and each one after; that it speaks another version when those were
// all of it. Frames that fail a cheaper check tell nothing, and one under the right key begins
// the count again.
TEST_F(network_link, FramesThatKeepFailingTheirCodeTellAKeyMismatch) {
  enum class Frame {
    other_key,
    right_key,
    other_key_from_another_port,
    other_key_elsewhere,
    other_version,
    other_version_from_another_port,
  };
  using enum Frame;
  using Told = std::pair<std::uint64_t, std::uint8_t>;  // frames in a row, the last's version
  constexpr std::uint8_t OURS = emuboard::FRAME_VERSION;
  constexpr std::uint8_t LATER = emuboard::FRAME_VERSION + 1;
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<Told> told;  // at each telling
  };
  static_assert(emuboard::KEY_MISMATCH_FRAMES == 3);
  const Case cases[] = {
      {"two under another key", {other_key, other_key}, {}},
      {"three under another key", {other_key, other_key, other_key}, {{3, OURS}}},
      {"five under another key",
       {other_key, other_key, other_key, other_key, other_key},
       {{3, OURS}, {4, OURS}, {5, OURS}}},
      {"one under our key between them",
       {other_key, other_key, right_key, other_key, other_key},
       {}},
      {"from another station's port",
       {other_key_from_another_port, other_key_from_another_port, other_key_from_another_port},
       {}},
      {"for another station", {other_key_elsewhere, other_key_elsewhere, other_key_elsewhere}, {}},
      {"another version between them",
       {other_key, other_key, other_version, other_key, other_version},
       {{3, OURS}, {4, OURS}, {5, OURS}}},
      {"three of another version", {other_version, other_version, other_version}, {{3, LATER}}},
      {"of another version from another station's port",
       {other_version_from_another_port, other_version_from_another_port,
        other_version_from_another_port},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<Told> told;
    const auto receiver = stations_.station_telling(
        RECEIVER, [&](std::uint8_t station, std::uint64_t frames, std::uint8_t version) {
          EXPECT_EQ(station, SENDER);
          const std::lock_guard lock(mutex);
          told.emplace_back(frames, version);
        });
    const RawSocket sender(port(SENDER));
    const RawSocket elsewhere(port(THIRD));
    std::uint32_t sequence = 0;
    for (const Frame frame : c.frames) {
      FrameHeader request{FrameKind::echo_request, SENDER, RECEIVER, 0, 1, ++sequence};
      if (frame == other_key_elsewhere) request.destination = THIRD;
      Bytes datagram =
          encoded(request, {},
                  frame == right_key ? network_testing::test_key() : network_testing::other_key());
      if (frame == other_version || frame == other_version_from_another_port) {
        datagram[emuboard::FRAME_VERSION_OFFSET] = LATER;
      }
      const bool from_elsewhere =
          frame == other_key_from_another_port || frame == other_version_from_another_port;
      (from_elsewhere ? elsewhere : sender).send_to(port(RECEIVER), datagram);
    }
    ASSERT_TRUE(eventually([&] {
      const LinkCounters counters = receiver->counters();
      return counters.frames_dropped() + counters.frames_taken == c.frames.size();
    }));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(told, c.told);
  }
}

// A socket that plays station 1 by hand sends data frames to station 2, naming the receiver's
// boot and the ticket the receiver gave the boot it sends as, and reads the answers. Its first
// frame of each boot of its own asks for that ticket.
class HandmadeSender {
 public:
  // Its messages tell `pause` as their driver's.
  HandmadeSender(std::uint16_t own_port, const StationLink& receiver, std::uint16_t receiver_port,
                 milliseconds pause = milliseconds(0))
      : socket_(own_port),
        receiver_port_(receiver_port),
        receiver_boot_(receiver.boot()),
        pause_(pause) {}

  void send(std::uint64_t boot, std::uint32_t sequence, std::string_view text) const {
    socket_.send_to(receiver_port_, datagram(boot, sequence, text));
  }
  // The datagram send() sends, as one that captured it would have it.
  Bytes datagram(std::uint64_t boot, std::uint32_t sequence, std::string_view text) const {
    FrameHeader header{FrameKind::data, SENDER,         RECEIVER,    SOCKET, boot,
                       sequence,        receiver_boot_, ticket(boot)};
    header.time = COPY_TIME;
    header.pause = static_cast<std::uint32_t>(pause_.count());
    return encoded(header, bytes_of(text));
  }
  void send_datagram(const Bytes& datagram) const { socket_.send_to(receiver_port_, datagram); }
  void send_frame(const FrameHeader& header) const {
    socket_.send_to(receiver_port_, encoded(header));
  }
  // The time its messages go with, as their sender's clock would stamp it.
  static constexpr std::uint32_t COPY_TIME = 1234;

  // The answer to the frame just sent, or nothing within `limit`.
  std::optional<FrameHeader> answer_frame(std::uint64_t boot, std::uint32_t sequence,
                                          milliseconds limit = PATIENCE) const {
    const std::optional<FrameHeader> answer = header_of(socket_.receive(limit));
    if (!answer) return std::nullopt;
    EXPECT_EQ(answer->peer_boot, receiver_boot_) << "an answer names its station's boot";
    EXPECT_EQ(answer->boot, boot);
    EXPECT_EQ(answer->sequence, sequence);
    EXPECT_EQ(answer->source, RECEIVER);
    EXPECT_EQ(answer->destination, SENDER);
    return answer;
  }
  // The next frame that comes, whatever it is.
  std::optional<FrameHeader> next_frame(milliseconds limit) const {
    return header_of(socket_.receive(limit));
  }
  std::optional<FrameKind> answer(std::uint64_t boot, std::uint32_t sequence,
                                  milliseconds limit = PATIENCE) const {
    const std::optional<FrameHeader> answer = answer_frame(boot, sequence, limit);
    if (!answer) return std::nullopt;
    return answer->kind;
  }
  std::optional<FrameKind> verdict(std::uint64_t boot, std::uint32_t sequence,
                                   std::string_view text, milliseconds limit = PATIENCE) const {
    send(boot, sequence, text);
    return answer(boot, sequence, limit);
  }

 private:
  // Asked for with a frame that has not heard of the receiver, sequence 0.
  std::uint64_t ticket(std::uint64_t boot) const {
    if (const auto known = tickets_.find(boot); known != tickets_.end()) return known->second;
    socket_.send_to(receiver_port_,
                    encoded({FrameKind::data, SENDER, RECEIVER, SOCKET, boot, 0, 0}));
    const std::optional<FrameHeader> answer = header_of(socket_.receive(PATIENCE));
    EXPECT_TRUE(answer && answer->kind == FrameKind::verdict_other_boot && answer->ticket != 0);
    return tickets_[boot] = answer ? answer->ticket : 0;
  }

  RawSocket socket_;
  std::uint16_t receiver_port_;
  std::uint64_t receiver_boot_;
  milliseconds pause_;
  mutable std::map<std::uint64_t, std::uint64_t> tickets_;
};

constexpr std::uint64_t BOOT = 77;

TEST_F(network_link, ARepeatedMessageGetsTheSameVerdictAndIsNeverDeliveredTwice) {
  const auto receiver = link(RECEIVER);
  const HandmadeSender sender(port(SENDER), *receiver, port(RECEIVER));
  Inbox inbox;

  ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
  EXPECT_EQ(sender.verdict(BOOT, 10, "first"), FrameKind::verdict_accepted);
  ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
  EXPECT_EQ(sender.verdict(BOOT, 10, "first"), FrameKind::verdict_accepted);
  EXPECT_EQ(inbox.size(), 1u);
  EXPECT_TRUE(receiver->stop_listening(SOCKET));  // the repeat did not take the new receive

  // With no receive pending, the message is kept unclaimed for its grace, unanswered; its repeat
  // after the grace hears "not listening", and so does every repeat after that.
  sender.send(BOOT, 11, "second");
  ASSERT_TRUE(eventually([&] { return receiver->counters().messages_unclaimed == 1; }));
  clock().advance(emuboard::LISTEN_GRACE);
  EXPECT_EQ(sender.verdict(BOOT, 11, "second"), FrameKind::verdict_not_listening);
  ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
  EXPECT_EQ(sender.verdict(BOOT, 11, "second"), FrameKind::verdict_not_listening);
  EXPECT_EQ(inbox.size(), 1u);

  EXPECT_EQ(sender.verdict(BOOT, 12, "third"), FrameKind::verdict_accepted);
  const std::vector<Inbox::Message> delivered = inbox.messages();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].data, bytes_of("first"));
  EXPECT_EQ(delivered[1].data, bytes_of("third"));
  EXPECT_EQ(receiver->counters().duplicates_answered, 2u);
}

// A frame older than the last one taken from its source, a captured one sent again included,
// is dropped and counted: older within its sender's boot, from a boot before its sender
// restarted, or made for a boot before the receiver restarted. Only the last one taken gets
// its verdict again.
TEST_F(network_link, ReplaysAreDroppedAndCounted) {
  struct Case {
    const char* name;
    std::uint64_t replayed_boot;  // the captured frame's
    std::uint32_t replayed_sequence;
    std::uint64_t later_boot;  // what its sender sent since
    bool receiver_restarts;
  };
  const Case cases[] = {
      {"an older sequence of the sender's boot", BOOT, 10, BOOT, false},
      {"a greater sequence of the sender's boot before its restart", BOOT, 12, BOOT + 1, false},
      {"made for the receiver's boot before its restart", BOOT, 10, BOOT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<StationLink> receiver = link(RECEIVER);
    std::optional<HandmadeSender> sender;
    sender.emplace(port(SENDER), *receiver, port(RECEIVER));
    Inbox inbox;
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    const Bytes captured = sender->datagram(c.replayed_boot, c.replayed_sequence, "captured");
    if (c.replayed_sequence == 10) {
      sender->send_datagram(captured);
      ASSERT_EQ(sender->answer(BOOT, 10), FrameKind::verdict_accepted);
      ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    }
    ASSERT_EQ(sender->verdict(c.later_boot, 11, "later"), FrameKind::verdict_accepted);
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    const std::size_t delivered = inbox.size();
    if (c.receiver_restarts) {
      sender.reset();
      receiver.reset();
      receiver = link(RECEIVER);
      sender.emplace(port(SENDER), *receiver, port(RECEIVER));
      ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    }
    const LinkCounters before = receiver->counters();

    sender->send_datagram(captured);
    if (c.receiver_restarts) {
      // Answered with the new boot and a ticket, so that a sender that missed the restart sends
      // again at once; never taken.
      EXPECT_EQ(sender->answer(BOOT, 10), FrameKind::verdict_other_boot);
      EXPECT_EQ(receiver->counters().other_boot_answered, before.other_boot_answered + 1);
    } else {
      EXPECT_TRUE(eventually(
          [&] { return receiver->counters().frames_replayed == before.frames_replayed + 1; }));
      EXPECT_EQ(sender->answer(BOOT, 0, milliseconds(0)), std::nullopt);
    }
    EXPECT_EQ(inbox.size(), delivered);
    EXPECT_TRUE(receiver->stop_listening(SOCKET)) << "the replay took no receive";
    if (!c.receiver_restarts) {
      EXPECT_EQ(sender->verdict(c.later_boot, 11, "later"), FrameKind::verdict_accepted)
          << "the last one taken is answered again, with its own verdict";
      EXPECT_EQ(inbox.size(), delivered);
    }
  }
}

// A station restarted with its clock set back, set forward or left alone draws a boot of any
// number: its partner reaches it, and it reaches its partner, on the very next send, with at
// most one "other boot" round on the way, both ways.
TEST_F(network_link, ARestartWithAnyBootReachesThePartnerOnTheNextAttempt) {
  constexpr std::uint64_t FIRST_BOOT = 0x0000'5000'0000'0000;
  constexpr std::uint64_t HOUR = 3'600'000'000;  // what a one-hour step was to a clock's epoch
  struct Case {
    const char* name;
    bool receiver_restarts;
    std::uint64_t restarted;
  };
  const Case cases[] = {
      {"the receiver, clock set back", true, FIRST_BOOT - HOUR},
      {"the receiver, clock set forward", true, FIRST_BOOT + HOUR},
      {"the receiver, clock unchanged", true, FIRST_BOOT + 1},
      {"the sender, clock set back", false, FIRST_BOOT - HOUR},
      {"the sender, clock set forward", false, FIRST_BOOT + HOUR},
      {"the sender, clock unchanged", false, FIRST_BOOT + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<StationLink> sender = stations_.station_with_boot(SENDER, FIRST_BOOT);
    std::unique_ptr<StationLink> receiver = stations_.station_with_boot(RECEIVER, FIRST_BOOT + 7);
    Inbox inbox;
    const auto round_trip = [&](const char* text) {
      ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
      EXPECT_EQ(send(*sender, RECEIVER, SOCKET, bytes_of(text)), SendOutcome::accepted);
      ASSERT_TRUE(sender->listen(SOCKET, CAPACITY, inbox.delivery()));
      EXPECT_EQ(send(*receiver, SENDER, SOCKET, bytes_of(text)), SendOutcome::accepted);
    };
    round_trip("before");
    std::unique_ptr<StationLink>& restarting = c.receiver_restarts ? receiver : sender;
    std::unique_ptr<StationLink>& staying = c.receiver_restarts ? sender : receiver;
    const LinkCounters before = staying->counters();
    restarting.reset();
    restarting = stations_.station_with_boot(c.receiver_restarts ? RECEIVER : SENDER, c.restarted);
    round_trip("after");
    EXPECT_EQ(inbox.size(), 4u);
    EXPECT_LE(staying->counters().other_boot_resends - before.other_boot_resends, 1u);
    EXPECT_LE(restarting->counters().other_boot_resends, 1u);
  }
}

TEST_F(network_link, ARestartedStationIsHeardAgain) {
  const auto receiver = link(RECEIVER);
  Inbox inbox;
  for (const char* text : {"before restart", "after restart"}) {
    const auto sender = link(SENDER);
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    EXPECT_EQ(sender->send(RECEIVER, SOCKET, bytes_of(text)), SendOutcome::accepted);
  }
  EXPECT_EQ(inbox.size(), 2u);
}

// The reply race: the answer to a message can come before its sender has set up the receive
// for it. Unclaimed for the grace, unanswered, it is taken by a receive set up meanwhile, at once;
// a receive set up later takes it with its sender's next repeat. Taken, it is never taken again.
TEST_F(network_link, AMessageWithNoReceiveWaitsForOne) {
  struct Case {
    const char* name;
    emuboard::DeviceClock::Duration listen_after;
    bool taken_at_once;
  };
  const Case cases[] = {
      {"a receive set up at once", milliseconds(0), true},
      {"a receive set up just within the grace", emuboard::LISTEN_GRACE - milliseconds(1), true},
      {"a receive set up when the grace is over", emuboard::LISTEN_GRACE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto receiver = link(RECEIVER);
    const HandmadeSender sender(port(SENDER), *receiver, port(RECEIVER));
    Inbox inbox;
    sender.send(BOOT, 1, "early reply");
    ASSERT_TRUE(eventually([&] { return receiver->counters().messages_unclaimed == 1; }));
    EXPECT_EQ(sender.answer(BOOT, 1, milliseconds(0)), std::nullopt);
    clock().advance(c.listen_after);

    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    if (c.taken_at_once) {
      EXPECT_EQ(sender.answer(BOOT, 1), FrameKind::verdict_accepted);
      EXPECT_EQ(inbox.size(), 1u);
    } else {
      EXPECT_EQ(sender.answer(BOOT, 1, milliseconds(0)), std::nullopt);
      EXPECT_EQ(inbox.size(), 0u);
    }
    EXPECT_EQ(sender.verdict(BOOT, 1, "early reply"), FrameKind::verdict_accepted);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox.messages()[0].data, bytes_of("early reply"));
    EXPECT_FALSE(receiver->stop_listening(SOCKET));
    EXPECT_EQ(receiver->counters().unclaimed_taken, 1u);
  }
}

// A reply that comes while its destination's own message to the replier is still going (every
// verdict on it lost so far) is kept unclaimed, unanswered, past the grace: the program there
// sets up its receive only once its send is done, and the grace begins then. The station played
// by hand at SENDER's port is the replier; the link at RECEIVER sends it the message.
TEST_F(network_link, AReplyWhileItsDestinationStillSendsWaitsForTheSendToEnd) {
  const auto test = link(RECEIVER);
  const HandmadeSender good(port(SENDER), *test, port(RECEIVER));
  static_cast<void>(good.datagram(BOOT, 5, "reply"));  // has its ticket first
  std::future<SendOutcome> message = std::async(
      std::launch::async, [&] { return test->send(SENDER, SOCKET, bytes_of("message")); });
  const std::optional<FrameHeader> copy = good.next_frame(PATIENCE);
  ASSERT_TRUE(copy && copy->kind == FrameKind::data);
  good.send(BOOT, 5, "reply");
  ASSERT_TRUE(eventually([&] { return test->counters().messages_unclaimed == 1; }));
  const auto answers_to_the_reply = [&] {
    std::vector<FrameKind> kinds;
    while (const std::optional<FrameHeader> frame = good.next_frame(milliseconds(20))) {
      if (frame->kind != FrameKind::data) kinds.push_back(frame->kind);
    }
    return kinds;
  };
  // Past the grace, a repeat of the reply is not refused: the message is still going.
  while (clock().now() < 2 * emuboard::LISTEN_GRACE) clock().advance_to_next_deadline();
  good.send(BOOT, 5, "reply");
  EXPECT_EQ(answers_to_the_reply(), std::vector<FrameKind>{});
  EXPECT_EQ(test->counters().unclaimed_refused, 0u);
  // The message's verdict gets through at last; the receive set up then takes the reply.
  good.send_frame(
      {FrameKind::verdict_accepted, SENDER, RECEIVER, SOCKET, copy->boot, copy->sequence, BOOT});
  ASSERT_EQ(message.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_EQ(message.get(), SendOutcome::accepted);
  clock().advance(emuboard::LISTEN_GRACE - milliseconds(1));
  Inbox replies;
  ASSERT_TRUE(test->listen(SOCKET, CAPACITY, replies.delivery()));
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(answers_to_the_reply(),
            (std::vector<FrameKind>{FrameKind::verdict_seen, FrameKind::verdict_accepted}));
}

TEST_F(network_link, AReplyBeforeTheReceiveIsSetUpIsTakenWithoutARetry) {
  const auto test = link(SENDER);
  const auto good = link(RECEIVER);
  Inbox inbox;
  // The reply is sent while the receive for it is not set up yet; device time does not move.
  std::future<SendOutcome> reply =
      std::async(std::launch::async, [&] { return good->send(SENDER, SOCKET, bytes_of("reply")); });
  ASSERT_TRUE(eventually([&] { return test->counters().messages_unclaimed == 1; }));
  ASSERT_TRUE(test->listen(SOCKET, CAPACITY, inbox.delivery()));
  ASSERT_EQ(reply.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_EQ(reply.get(), SendOutcome::accepted);
  EXPECT_EQ(inbox.size(), 1u);
  EXPECT_EQ(good->counters().retransmissions, 0u);
}

// The sender confirms an accepted verdict. To a station on this host the confirmation waits,
// with time standing still, for a verdict that goes there anyway and rides on it (a round trip
// of a message and its reply is then four frames after the first contact); without one it goes
// alone once the hold is over or the sender's program ends.
TEST_F(network_link, TheSenderConfirmsAnAcceptedVerdict) {
  enum class Then { reply, hold_over, sender_finishes };
  struct Case {
    const char* name;
    Then then;
    std::uint64_t rode;  // confirmations that went on a verdict
  };
  const Case cases[] = {
      {"rides on the verdict on the reply", Then::reply, 1},
      {"alone once the hold is over", Then::hold_over, 0},
      {"alone as the sender's program ends", Then::sender_finishes, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sender = link(SENDER);
    const auto receiver = link(RECEIVER);
    Inbox taken;
    Inbox replies;
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, taken.delivery()));
    ASSERT_TRUE(sender->listen(OTHER_SOCKET, CAPACITY, replies.delivery()));
    ASSERT_EQ(sender->send(RECEIVER, SOCKET, bytes_of("confirmed")), SendOutcome::accepted);
    ASSERT_TRUE(eventually([&] { return sender->counters().confirmations_held == 1; }));
    EXPECT_EQ(receiver->counters().verdicts_confirmed, 0u);
    const std::uint64_t sent = datagrams(*sender).sent;
    switch (c.then) {
      case Then::reply:
        ASSERT_EQ(receiver->send(SENDER, OTHER_SOCKET, bytes_of("reply")), SendOutcome::accepted);
        break;
      case Then::hold_over:
        // The sender's processor waits for the end of the hold, and no longer.
        ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
        clock().advance(emuboard::CONFIRMATION_HOLD - milliseconds(1));
        ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
        EXPECT_EQ(receiver->counters().verdicts_confirmed, 0u);
        clock().advance(milliseconds(1));
        break;
      case Then::sender_finishes:
        sender->finish();
        break;
    }
    EXPECT_TRUE(eventually([&] { return receiver->counters().verdicts_confirmed == 1; }));
    EXPECT_EQ(sender->counters().confirmations_rode, c.rode);
    // One frame more: the verdict on the reply, carrying it, or the confirmation alone (counted
    // just after it went; with time standing still no other can follow).
    EXPECT_TRUE(eventually([&] { return datagrams(*sender).sent == sent + 1; }));
    receiver->finish();  // nothing left to wait for: time stands still
    EXPECT_LE(clock().now(), emuboard::DeviceClock::Time(emuboard::CONFIRMATION_HOLD));
    EXPECT_EQ(taken.size(), 1u);
  }
}

// A station whose program has ended goes on answering the repeats of the message it took last,
// until its sender confirms the verdict or no repeat can still come: its path's linger after it
// last answered, each repeat answered beginning it again.
TEST_F(network_link, FinishingAnswersRepeatsUntilTheVerdictIsConfirmed) {
  enum class End { confirmed, sender_gave_up };
  for (const End end : {End::confirmed, End::sender_gave_up}) {
    SCOPED_TRACE(end == End::confirmed ? "confirmed" : "the sender gave up");
    const auto receiver = link(RECEIVER);
    const HandmadeSender sender(port(SENDER), *receiver, port(RECEIVER));
    Inbox inbox;
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    ASSERT_EQ(sender.verdict(BOOT, 5, "last"), FrameKind::verdict_accepted);
    const emuboard::DeviceClock::Duration linger = receiver->path(SENDER).linger();
    ASSERT_LT(linger, emuboard::SEND_SCHEDULE.budget);
    std::future<void> finished = std::async(std::launch::async, [&] { receiver->finish(); });
    ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
    clock().advance(linger - milliseconds(1));
    ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
    EXPECT_NE(finished.wait_for(milliseconds(0)), std::future_status::ready);
    // Meanwhile the verdict went again, once (the sender may still be trying without it): taken
    // off the socket, so that the next answer read is the one to the repeat.
    ASSERT_TRUE(eventually([&] { return receiver->counters().verdicts_resent == 1; }));
    ASSERT_EQ(sender.answer(BOOT, 5), FrameKind::verdict_accepted);
    // The verdict was lost: the sender's repeat still gets it, and the wait begins again.
    EXPECT_EQ(sender.verdict(BOOT, 5, "last"), FrameKind::verdict_accepted);
    const emuboard::DeviceClock::Time repeated = clock().now();
    if (end == End::confirmed) {
      sender.send_frame({FrameKind::verdict_seen, SENDER, RECEIVER, SOCKET, BOOT, 5});
    } else {
      clock().advance(linger - milliseconds(1));
      ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
      EXPECT_NE(finished.wait_for(milliseconds(0)), std::future_status::ready);
      clock().advance(milliseconds(1));
    }
    ASSERT_EQ(finished.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(clock().now(), end == End::confirmed ? repeated : repeated + linger);
    EXPECT_EQ(receiver->counters().verdicts_confirmed, end == End::confirmed ? 1u : 0u);
    EXPECT_EQ(inbox.size(), 1u);
  }
}

// Steps the clock an hour when it goes: should a check fail while a station finishes, its linger
// ends all the same, and the test with it.
struct EndOfTime {
  emuboard::SteppedClock& clock;
  ~EndOfTime() { clock.advance(std::chrono::hours(1)); }
};

// A finishing station sends its verdict again to a sender on this host that may still be
// trying without it (where frames are lost, the sender's repeats alone may all miss the
// linger): after its path's wait, each next one twice the last up to the path's ceiling; the
// confirmation that answers it ends the linger at once.
TEST_F(network_link, FinishingSendsTheVerdictAgainToASenderStillTrying) {
  using emuboard::DeviceClock;
  using std::chrono::nanoseconds;
  const auto receiver = link(RECEIVER);
  const HandmadeSender sender(port(SENDER), *receiver, port(RECEIVER));
  Inbox inbox;
  ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
  ASSERT_EQ(sender.verdict(BOOT, 5, "last"), FrameKind::verdict_accepted);
  const DeviceClock::Time answered = clock().now();
  const emuboard::RoundTripEstimate path = receiver->path(SENDER);
  std::future<void> finished = std::async(std::launch::async, [&] { receiver->finish(); });
  const EndOfTime end_of_time{clock()};
  ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
  DeviceClock::Time went = answered;
  DeviceClock::Duration wait = path.wait();
  for (std::uint64_t resent = 0; wait < path.ceiling() || resent < 5; ++resent) {
    clock().advance(went + wait - nanoseconds(1) - clock().now());
    ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
    EXPECT_EQ(receiver->counters().verdicts_resent, resent);
    clock().advance(nanoseconds(1));
    ASSERT_TRUE(eventually([&] { return receiver->counters().verdicts_resent == resent + 1; }));
    ASSERT_EQ(sender.answer(BOOT, 5), FrameKind::verdict_accepted);
    went += wait;
    wait = std::min(wait * 2, path.ceiling());
  }
  ASSERT_LT(clock().now(), answered + path.linger());
  sender.send_frame({FrameKind::verdict_seen, SENDER, RECEIVER, SOCKET, BOOT, 5});
  ASSERT_EQ(finished.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_EQ(clock().now(), went);
  EXPECT_EQ(receiver->counters().verdicts_confirmed, 1u);
  EXPECT_EQ(inbox.size(), 1u);
}

// A sender whose program has ended repeats nothing and confirms nothing: when this host reports
// its port closed to the first verdict sent again, the finishing station stops lingering for it
// at once. Reports that do not say so of that verdict change nothing: the linger goes on until
// the sender confirms.
TEST_F(network_link, FinishingEndsTheLingerWhenThisHostReportsTheSenderGone) {
  using emuboard::DeviceClock;
  struct Case {
    const char* name;
    bool port_closed;  // the sender's socket closes; else the report below is made by hand
    std::function<void(FrameHeader&)> change;  // to the verdict the hand-made report returns
    emuboard::ReportSource source;
  };
  const auto same = [](FrameHeader&) {};
  const Case cases[] = {
      {"the sender's port closed", true, same, emuboard::ReportSource::this_host},
      {"reported from afar", false, same, emuboard::ReportSource::afar},
      {"another message's verdict", false, [](FrameHeader& h) { h.sequence += 1; },
       emuboard::ReportSource::this_host},
      {"a verdict of another boot of ours", false, [](FrameHeader& h) { h.peer_boot ^= 1; },
       emuboard::ReportSource::this_host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto receiver = link(RECEIVER);
    std::optional<HandmadeSender> sender(std::in_place, port(SENDER), *receiver, port(RECEIVER));
    Inbox inbox;
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    ASSERT_EQ(sender->verdict(BOOT, 5, "last"), FrameKind::verdict_accepted);
    const DeviceClock::Time answered = clock().now();
    const DeviceClock::Time resend = answered + receiver->path(SENDER).wait();
    if (c.port_closed) sender.reset();
    std::future<void> finished = std::async(std::launch::async, [&] { receiver->finish(); });
    const EndOfTime end_of_time{clock()};
    ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
    if (!c.port_closed) {
      FrameHeader verdict{
          FrameKind::verdict_accepted, RECEIVER, SENDER, SOCKET, BOOT, 5, receiver->boot()};
      c.change(verdict);
      stations_.report_unreachable(*receiver, encoded(verdict), SENDER, c.source);
      ASSERT_TRUE(eventually([&] { return receiver->counters().reports_ignored == 1; }));
    }
    clock().advance(resend - clock().now());
    if (c.port_closed) {
      ASSERT_EQ(finished.wait_for(PATIENCE), std::future_status::ready);
      EXPECT_EQ(clock().now(), resend);
      EXPECT_EQ(receiver->counters().senders_gone, 1u);
      continue;
    }
    ASSERT_EQ(sender->answer(BOOT, 5), FrameKind::verdict_accepted);  // the verdict sent again
    EXPECT_EQ(finished.wait_for(milliseconds(20)), std::future_status::timeout);
    sender->send_frame({FrameKind::verdict_seen, SENDER, RECEIVER, SOCKET, BOOT, 5});
    ASSERT_EQ(finished.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(receiver->counters().senders_gone, 0u);
    EXPECT_EQ(receiver->counters().verdicts_confirmed, 1u);
  }
}

// A finishing station learns its sender's waits from the gaps between the copies of the message
// it took, answered or kept unclaimed: copies that came close together shorten the linger after
// the last answer to what those waits lead to; a copy that came at once (doubled on the way)
// shows no wait, and changes nothing.
TEST_F(network_link, FinishingLingersByTheWaitsTheSendersRepeatsShowed) {
  using emuboard::LINGER_WAITS;
  struct Case {
    const char* name;
    milliseconds gap;
    bool unclaimed;  // both copies came before the receive was set up
    emuboard::DeviceClock::Duration linger;
  };
  const Case cases[] = {
      {"repeats 2 ms apart", milliseconds(2), false, LINGER_WAITS * milliseconds(16)},
      {"a copy at once", milliseconds(0), false, LINGER_WAITS * emuboard::LINGER_LEAST_WAIT},
      {"unclaimed copies 2 ms apart", milliseconds(2), true, LINGER_WAITS * milliseconds(16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto receiver = link(RECEIVER);
    const HandmadeSender sender(port(SENDER), *receiver, port(RECEIVER));
    Inbox inbox;
    if (c.unclaimed) {
      sender.send(BOOT, 5, "last");
      ASSERT_TRUE(eventually([&] { return receiver->counters().messages_unclaimed == 1; }));
      const std::uint64_t taken = receiver->counters().frames_taken;
      clock().advance(c.gap);
      sender.send(BOOT, 5, "last");  // kept unclaimed too, unanswered within the grace
      ASSERT_TRUE(eventually([&] { return receiver->counters().frames_taken == taken + 1; }));
      ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
      ASSERT_EQ(sender.answer(BOOT, 5), FrameKind::verdict_accepted);
    } else {
      ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
      ASSERT_EQ(sender.verdict(BOOT, 5, "last"), FrameKind::verdict_accepted);
      clock().advance(c.gap);
      ASSERT_EQ(sender.verdict(BOOT, 5, "last"), FrameKind::verdict_accepted);
    }
    const emuboard::DeviceClock::Time repeated = clock().now();
    std::future<void> finished = std::async(std::launch::async, [&] { receiver->finish(); });
    ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
    clock().advance(c.linger - milliseconds(1));
    ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
    EXPECT_NE(finished.wait_for(milliseconds(0)), std::future_status::ready);
    clock().advance(milliseconds(1));
    ASSERT_EQ(finished.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(clock().now(), repeated + c.linger);
    EXPECT_EQ(inbox.size(), 1u);
  }
}

// A finishing station whose verdict its sender may not have had when its budget ran out (the
// sender's repeats came until then, every answer lost) keeps the verdict for the driver's next
// try of the message: it sends the verdict again on silence while the sender may still be in
// the exchange of its last copy, the first wait its path's and each next one twice the last up
// to the path's ceiling, then waits silently through the driver's pause that the copies told,
// and answers the next try with the same verdict, never delivering the message twice. A
// confirmation ends the wait at once; without one it ends when the next try's exchange would
// have.
TEST_F(network_link, AVerdictLostUntilItsSenderGaveUpIsKeptForTheDriversNextTry) {
  using emuboard::DeviceClock;
  using emuboard::EXCHANGE_SPAN;
  using std::chrono::nanoseconds;
  enum class End { next_try_confirmed, resend_confirmed, never_confirmed };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"the driver's next try after its pause, confirmed", End::next_try_confirmed},
      {"the verdict sent again, confirmed", End::resend_confirmed},
      {"never confirmed", End::never_confirmed},
  };
  constexpr milliseconds REPEAT_GAP(200);
  constexpr milliseconds PAUSE(8242);  // what the sender's copies tell
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto receiver = link(RECEIVER);
    const HandmadeSender sender(port(SENDER), *receiver, port(RECEIVER), PAUSE);
    Inbox inbox;
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    const DeviceClock::Time taken = clock().now();
    ASSERT_EQ(sender.verdict(BOOT, 5, "last"), FrameKind::verdict_accepted);
    while (clock().now() + REPEAT_GAP < taken + emuboard::SEND_SCHEDULE.budget) {
      clock().advance(REPEAT_GAP);
      ASSERT_EQ(sender.verdict(BOOT, 5, "last"), FrameKind::verdict_accepted);
    }
    const DeviceClock::Time last_repeat = clock().now();
    // Silence for the linger would end past the sender's budget: it proves nothing.
    ASSERT_GT(last_repeat + receiver->path(SENDER).linger(REPEAT_GAP),
              taken + emuboard::SEND_SCHEDULE.budget);
    const emuboard::RoundTripEstimate path = receiver->path(SENDER);
    DeviceClock::Duration wait = path.wait();
    std::future<void> finished = std::async(std::launch::async, [&] { receiver->finish(); });
    const EndOfTime end_of_time{clock()};
    ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));

    // Moves time on to the next resend, with none before it.
    DeviceClock::Time went = last_repeat;
    std::uint64_t resent = 0;
    const auto next_resend = [&] {
      const DeviceClock::Time due = went + wait;
      ASSERT_LT(due, last_repeat + EXCHANGE_SPAN);
      clock().advance(due - nanoseconds(1) - clock().now());
      ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
      EXPECT_EQ(receiver->counters().verdicts_resent, resent);
      clock().advance(nanoseconds(1));
      ASSERT_TRUE(eventually([&] { return receiver->counters().verdicts_resent == resent + 1; }));
      ASSERT_EQ(sender.answer(BOOT, 5), FrameKind::verdict_accepted);
      ++resent;
      went = due;
      wait = std::min(wait * 2, path.ceiling());
    };
    const DeviceClock::Time quiet = last_repeat + EXCHANGE_SPAN;
    const DeviceClock::Time next_try = quiet + PAUSE;

    DeviceClock::Time ended{};
    switch (c.end) {
      case End::next_try_confirmed: {
        while (went + wait < quiet) ASSERT_NO_FATAL_FAILURE(next_resend());
        EXPECT_EQ(wait, path.ceiling());
        // Nothing goes in the driver's pause.
        ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
        clock().advance(next_try - clock().now());
        EXPECT_FALSE(sender.answer(BOOT, 5, milliseconds(20)));
        EXPECT_EQ(receiver->counters().verdicts_resent, resent);
        EXPECT_EQ(sender.verdict(BOOT, 5, "last"), FrameKind::verdict_accepted);
        ended = clock().now();
        sender.send_frame({FrameKind::verdict_seen, SENDER, RECEIVER, SOCKET, BOOT, 5});
        break;
      }
      case End::resend_confirmed:
        ASSERT_NO_FATAL_FAILURE(next_resend());
        ended = clock().now();
        sender.send_frame({FrameKind::verdict_seen, SENDER, RECEIVER, SOCKET, BOOT, 5});
        break;
      case End::never_confirmed:
        ended = next_try + EXCHANGE_SPAN;
        while (went + wait < quiet) ASSERT_NO_FATAL_FAILURE(next_resend());
        ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
        clock().advance(ended - nanoseconds(1) - clock().now());
        ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
        EXPECT_NE(finished.wait_for(milliseconds(0)), std::future_status::ready);
        clock().advance(nanoseconds(1));
        break;
    }
    ASSERT_EQ(finished.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(clock().now(), ended);
    EXPECT_EQ(receiver->counters().verdicts_resent, resent);
    EXPECT_EQ(receiver->counters().verdicts_confirmed, c.end == End::never_confirmed ? 0u : 1u);
    EXPECT_EQ(inbox.size(), 1u);
    EXPECT_GE(resent, 1u);
  }
}

// Every answer names the time of the copy it answers: an answer to a request sent again
// measures the path too, by that copy, less what its station held it. An echoed time older than
// the request, or more held than has passed, is no sample.
TEST_F(network_link, AnAnswerMeasuresThePathByTheCopyItEchoes) {
  using std::chrono::microseconds;
  constexpr int OLDER = -1;  // a time before the request's first copy
  struct Case {
    const char* name;
    int echoes;  // the copy, 1-3; 0 for none
    microseconds held;
    std::optional<milliseconds> sample;
  };
  const Case cases[] = {
      {"the third copy", 3, microseconds(0), milliseconds(30)},
      {"the third copy, held 10 ms", 3, microseconds(10000), milliseconds(20)},
      {"the first copy, answered late", 1, microseconds(0), milliseconds(105)},
      {"no copy", 0, microseconds(0), std::nullopt},
      {"a time before the request", OLDER, microseconds(0), std::nullopt},
      {"held longer than has passed", 3, microseconds(40000), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sender = stations_.station_far_from_the_others(SENDER);
    const HandmadePeer peer(port(RECEIVER), port(SENDER));
    ASSERT_FALSE(sender->path(RECEIVER).measured());
    std::future<SendOutcome> outcome = std::async(
        std::launch::async, [&] { return sender->send(RECEIVER, SOCKET, bytes_of("there?")); });
    std::vector<Bytes> copies;
    while (copies.size() < 3) {
      if (std::optional<Bytes> copy = peer.poll(milliseconds(1))) {
        copies.push_back(std::move(*copy));
        continue;
      }
      clock().advance_to_next_deadline_if(
          [&] { return sender->counters().retransmissions + 1 == copies.size(); });
    }
    clock().advance(milliseconds(30));  // 105 ms after the first copy, 30 after the third
    const auto time_of = [&](int copy) {
      return header_of(copies.at(static_cast<std::size_t>(copy - 1)))->time;
    };
    const std::uint32_t echoed = c.echoes == 0       ? 0
                                 : c.echoes == OLDER ? time_of(1) - 1000
                                                     : time_of(c.echoes);
    peer.answer_echoing(copies.back(), echoed, c.held);
    ASSERT_EQ(outcome.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(outcome.get(), SendOutcome::accepted);
    EXPECT_EQ(sender->path(RECEIVER).measured(), c.sample.has_value());
    EXPECT_EQ(sender->counters().round_trips_measured, c.sample ? 1u : 0u);
    if (c.sample) {
      EXPECT_EQ(sender->path(RECEIVER).smoothed(), *c.sample);
    }
  }
}

// A message and the confirmation of a verdict echo a frame of their destination's: the station
// that only answered measures its path to the sender too, before it sends anything of its own.
TEST_F(network_link, AMessageAndItsConfirmationMeasureTheReceiversPath) {
  const auto sender = stations_.station_far_from_the_others(SENDER);
  const auto receiver = stations_.station_far_from_the_others(RECEIVER);
  Inbox inbox;
  ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
  EXPECT_TRUE(echo(*sender, RECEIVER));
  EXPECT_EQ(receiver->counters().round_trips_measured, 0u);
  EXPECT_EQ(send(*sender, RECEIVER, SOCKET, bytes_of("measured")), SendOutcome::accepted);
  // The message echoes the echo reply, the confirmation the verdict.
  ASSERT_TRUE(eventually([&] { return receiver->counters().verdicts_confirmed == 1; }));
  EXPECT_EQ(receiver->counters().round_trips_measured, 2u);
  EXPECT_TRUE(receiver->path(SENDER).measured());
  EXPECT_EQ(sender->counters().round_trips_measured, 2u);
}

// When its budget runs out, a message's last try still waits for a verdict on its way: its
// wait, and the ceiling of its destination's waits before it sends the verdict again. A verdict
// within that time decides; none, and the message met no reply.
TEST_F(network_link, TheLastTryWaitsForAVerdictOnItsWay) {
  using emuboard::DeviceClock;
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered just in time" : "never answered");
    const auto sender = stations_.station_far_from_the_others(SENDER);
    const HandmadePeer peer(port(RECEIVER), port(SENDER));
    // The waits the sender goes by, followed here: its processor is busy with the exchange.
    emuboard::RoundTripEstimate path = sender->path(RECEIVER);
    std::future<SendOutcome> outcome = std::async(
        std::launch::async, [&] { return sender->send(RECEIVER, SOCKET, bytes_of("late")); });
    const DeviceClock::Time start = clock().now();
    const DeviceClock::Time last_try = start + emuboard::SEND_SCHEDULE.budget;
    Bytes last;
    DeviceClock::Time sent{};
    std::uint64_t copies = 0;
    // Every try silence gives, until the next would come after the budget.
    for (;;) {
      if (std::optional<Bytes> copy = peer.poll(milliseconds(1))) {
        last = std::move(*copy);
        sent = clock().now();
        ++copies;
        if (sent + path.wait() >= last_try) break;
        path.silence();
      }
      clock().advance_to_next_deadline_if(
          [&] { return sender->counters().retransmissions + 1 == copies; });
    }
    const DeviceClock::Time give_up = std::max(last_try, sent + path.wait() + path.ceiling());
    ASSERT_GT(give_up, last_try);
    ASSERT_LE(give_up, last_try + emuboard::LAST_TRY_TAIL);
    ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));  // for the last try
    clock().advance(give_up - std::chrono::nanoseconds(answered ? 1 : 0) - clock().now());
    if (answered) peer.answer(last, FrameKind::verdict_accepted);
    ASSERT_EQ(outcome.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(outcome.get(), answered ? SendOutcome::accepted : SendOutcome::no_reply);
    for (const Bytes& datagram : peer.drain()) {
      EXPECT_NE(header_of(datagram)->kind, FrameKind::data) << "no try after the budget";
    }
    EXPECT_EQ(sender->counters().retransmissions + 1, copies);
  }
}

// While its program runs, a station sends an unconfirmed verdict again on silence to a sender on
// another host, which may still be trying without it: after its path's wait, each next one twice
// the last up to the path's ceiling, echoing the copy it answers with the time held since, for
// as long as the exchange of that copy may last; a confirmation ends it. To a sender on this
// host, which tries again within microseconds, only its copies are answered.
TEST_F(network_link, VerdictsGoAgainOnSilenceWhileTheProgramRuns) {
  using emuboard::DeviceClock;
  using std::chrono::nanoseconds;
  for (const bool afar : {true, false}) {
    SCOPED_TRACE(afar ? "a sender on another host" : "a sender on this host");
    const auto receiver = afar ? stations_.station_far_from_the_others(RECEIVER) : link(RECEIVER);
    const HandmadeSender sender(port(SENDER), *receiver, port(RECEIVER));
    Inbox inbox;
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    ASSERT_EQ(sender.verdict(BOOT, 5, "resent"), FrameKind::verdict_accepted);
    const DeviceClock::Time taken = clock().now();
    const emuboard::RoundTripEstimate path = receiver->path(SENDER);
    if (!afar) {
      clock().advance(emuboard::EXCHANGE_SPAN);
      EXPECT_FALSE(sender.answer(BOOT, 5, milliseconds(20)));
      EXPECT_EQ(receiver->counters().verdicts_resent, 0u);
      continue;
    }
    DeviceClock::Time went = taken;
    DeviceClock::Duration wait = path.wait();
    std::uint64_t resent = 0;
    for (; went + wait < taken + emuboard::EXCHANGE_SPAN; ++resent) {
      clock().advance(went + wait - nanoseconds(1) - clock().now());
      EXPECT_FALSE(sender.answer(BOOT, 5, milliseconds(0)));
      clock().advance(nanoseconds(1));
      const std::optional<FrameHeader> verdict = sender.answer_frame(BOOT, 5);
      ASSERT_TRUE(verdict);
      EXPECT_EQ(verdict->kind, FrameKind::verdict_accepted);
      EXPECT_EQ(verdict->echoed, HandmadeSender::COPY_TIME);
      EXPECT_EQ(std::chrono::microseconds(verdict->held), clock().now() - taken);
      went += wait;
      wait = std::min(wait * 2, path.ceiling());
    }
    EXPECT_EQ(wait, path.ceiling());
    // Counted just after it went.
    EXPECT_TRUE(eventually([&] { return receiver->counters().verdicts_resent == resent; }));
    // The exchange of the copy is over: nothing goes until it comes again.
    clock().advance(emuboard::EXCHANGE_SPAN);
    EXPECT_FALSE(sender.answer(BOOT, 5, milliseconds(20)));
    EXPECT_EQ(receiver->counters().verdicts_resent, resent);
    sender.send_frame({FrameKind::verdict_seen, SENDER, RECEIVER, SOCKET, BOOT, 5});
    EXPECT_TRUE(eventually([&] { return receiver->counters().verdicts_confirmed == 1; }));
    EXPECT_EQ(inbox.size(), 1u);
  }
}

// A finishing station keeps the verdict for a sender on another host, which may have given up
// without it, through the driver's pause that the sender's copies told (at most
// MOST_DRIVER_PAUSE) and the exchange of the driver's next try; a copy of that try is answered
// with the same verdict and keeps it longer again.
TEST_F(network_link, AVerdictForASenderAfarIsKeptThroughItsDriversPause) {
  using emuboard::DeviceClock;
  using emuboard::EXCHANGE_SPAN;
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    milliseconds told;
    DeviceClock::Duration kept;
    bool next_try;
  };
  const Case cases[] = {
      {"the Test Station's pause", milliseconds(8242), milliseconds(8242), false},
      {"its next try after the pause", milliseconds(8242), milliseconds(8242), true},
      {"a pause longer than any driver's", milliseconds(UINT32_MAX), emuboard::MOST_DRIVER_PAUSE,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto receiver = stations_.station_far_from_the_others(RECEIVER);
    const HandmadeSender sender(port(SENDER), *receiver, port(RECEIVER), c.told);
    Inbox inbox;
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    ASSERT_EQ(sender.verdict(BOOT, 5, "kept"), FrameKind::verdict_accepted);
    DeviceClock::Time copy = clock().now();
    std::future<void> finished = std::async(std::launch::async, [&] { receiver->finish(); });
    const EndOfTime end_of_time{clock()};
    if (c.next_try) {
      clock().advance(copy + EXCHANGE_SPAN + c.kept - clock().now());
      while (sender.answer(BOOT, 5, milliseconds(20))) {
      }  // the verdicts sent again in the exchange of the first copy
      EXPECT_EQ(sender.verdict(BOOT, 5, "kept"), FrameKind::verdict_accepted);
      copy = clock().now();
    }
    const DeviceClock::Time kept_until = copy + EXCHANGE_SPAN + c.kept + EXCHANGE_SPAN;
    clock().advance(kept_until - nanoseconds(1) - clock().now());
    EXPECT_EQ(finished.wait_for(milliseconds(20)), std::future_status::timeout);
    clock().advance(nanoseconds(1));
    ASSERT_EQ(finished.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(clock().now(), kept_until);
    EXPECT_EQ(receiver->counters().verdicts_confirmed, 0u);
    EXPECT_EQ(inbox.size(), 1u);
  }
}

// A station whose program ends just after the verdict on its message came from another host
// stays to confirm that verdict again should it come again (the first confirmation lost), until
// the path's linger passes without a repeat, unless a frame of that host's station has echoed
// the confirmation meanwhile; one whose verdict came from this host does not wait.
TEST_F(network_link, AFinishingSenderConfirmsAVerdictThatComesAgainFromAfar) {
  using emuboard::DeviceClock;
  using std::chrono::nanoseconds;
  enum class Case { afar, afar_confirmation_echoed, here };
  for (const Case c : {Case::afar, Case::afar_confirmation_echoed, Case::here}) {
    SCOPED_TRACE(c == Case::here   ? "from this host"
                 : c == Case::afar ? "from another host"
                                   : "from another host, whose station echoed the confirmation");
    const auto sender =
        c == Case::here ? link(SENDER) : stations_.station_far_from_the_others(SENDER);
    const HandmadePeer peer(port(RECEIVER), port(SENDER));
    const auto confirmation = [&] {
      const std::optional<FrameHeader> seen = header_of(peer.poll(PATIENCE));
      EXPECT_TRUE(seen && seen->kind == FrameKind::verdict_seen);
      return seen.value_or(FrameHeader{});
    };
    std::future<SendOutcome> outcome = std::async(
        std::launch::async, [&] { return sender->send(RECEIVER, SOCKET, bytes_of("x")); });
    const Bytes request = peer.request();
    peer.answer(request, FrameKind::verdict_accepted);
    ASSERT_EQ(outcome.get(), SendOutcome::accepted);
    const DeviceClock::Time answered = clock().now();
    const auto finish = [&] { return std::async(std::launch::async, [&] { sender->finish(); }); };
    if (c == Case::here) {
      std::future<void> finished = finish();  // sends the held confirmation, and ends
      const EndOfTime end_of_time{clock()};
      confirmation();
      ASSERT_EQ(finished.wait_for(PATIENCE), std::future_status::ready);
      EXPECT_EQ(clock().now(), answered);
      continue;
    }
    const FrameHeader seen = confirmation();
    if (c == Case::afar_confirmation_echoed) {
      FrameHeader echo{FrameKind::echo_request, RECEIVER, SENDER, 0, HandmadePeer::BOOT, 1};
      echo.time = 7;
      echo.echoed = seen.time;
      peer.send_to(encoded(echo));
      ASSERT_TRUE(header_of(peer.poll(PATIENCE)));  // its reply
      std::future<void> finished = finish();
      const EndOfTime end_of_time{clock()};
      ASSERT_EQ(finished.wait_for(PATIENCE), std::future_status::ready);
      EXPECT_EQ(clock().now(), answered);
      continue;
    }
    const DeviceClock::Duration linger = sender->path(RECEIVER).linger();
    std::future<void> finished = finish();
    const EndOfTime end_of_time{clock()};
    ASSERT_TRUE(eventually([&] { return clock().sleepers() == 1; }));
    clock().advance(linger - milliseconds(1));
    EXPECT_EQ(finished.wait_for(milliseconds(20)), std::future_status::timeout);
    peer.answer(request, FrameKind::verdict_accepted);  // the verdict again
    confirmation();
    const DeviceClock::Time repeated = clock().now();
    clock().advance(linger - nanoseconds(1));
    EXPECT_EQ(finished.wait_for(milliseconds(20)), std::future_status::timeout);
    clock().advance(nanoseconds(1));
    ASSERT_EQ(finished.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(clock().now(), repeated + linger);
  }
}

// With frames lost and doubled both ways, each message is delivered once, or its send reports
// that it failed; a failed send may or may not have been delivered, but never twice, and no
// message is ever delivered in another's place or with other bytes.
TEST_F(network_link, WithLossAndDuplicationEachMessageArrivesOnceOrItsSendFails) {
  constexpr int MESSAGES = 200;
  constexpr std::uint8_t PERCENT = 25;
  const auto sender = link(SENDER, PERCENT, PERCENT);
  const auto receiver = link(RECEIVER, PERCENT, PERCENT);
  Inbox inbox;
  std::size_t taken = 0;
  int accepted = 0;
  for (int i = 0; i < MESSAGES; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    Bytes message = bytes_of("message " + std::to_string(i) + " ");
    message.resize(message.size() + static_cast<std::size_t>(i * 7 % 300),
                   static_cast<std::uint8_t>(i));
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY * 2, inbox.delivery()));
    const SendOutcome outcome = send(*sender, RECEIVER, SOCKET, message);
    const bool delivered = !receiver->stop_listening(SOCKET);

    ASSERT_NE(outcome, SendOutcome::not_listening);  // a receive was pending all along
    if (outcome == SendOutcome::accepted) {
      ++accepted;
      ASSERT_TRUE(delivered);
    }
    const std::vector<Inbox::Message> messages = inbox.messages();
    ASSERT_EQ(messages.size(), taken + (delivered ? 1 : 0));
    if (delivered) {
      EXPECT_EQ(messages.back().source, SENDER);
      EXPECT_EQ(messages.back().data, message);
      ++taken;
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(faults(*sender).lost, 0u);
  EXPECT_GT(faults(*sender).doubled, 0u);
  EXPECT_GT(sender->counters().retransmissions, 0u);
  EXPECT_GT(faults(*receiver).lost, 0u);
  EXPECT_GT(receiver->counters().duplicates_answered, 0u);
  RecordProperty("accepted", accepted);
}

// At half the frames lost each way, a message still gets through within its exchange: the
// retransmissions last long enough that losing one is rare.
TEST_F(network_link, AtHalfTheFramesLostAMessageStillGetsItsVerdict) {
  constexpr int MESSAGES = 100;
  constexpr std::uint8_t PERCENT = 50;
  const auto sender = link(SENDER, PERCENT);
  const auto receiver = link(RECEIVER, PERCENT);
  Inbox inbox;
  int accepted = 0;
  std::size_t delivered = 0;
  for (int i = 0; i < MESSAGES; ++i) {
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    const SendOutcome outcome = send(*sender, RECEIVER, SOCKET, bytes_of(std::to_string(i)));
    const bool taken = !receiver->stop_listening(SOCKET);
    if (outcome == SendOutcome::accepted) {
      ++accepted;
      ASSERT_TRUE(taken) << "message " << i;
    }
    if (taken) ++delivered;
    ASSERT_EQ(inbox.size(), delivered) << "message " << i;
  }
  // A message whose every try fails costs 1 in about 2000 with these seeds; 95 leaves margin
  // for any seed.
  EXPECT_GE(accepted, 95);
  RecordProperty("accepted", accepted);
}

TEST_F(network_link, FaultsAtFullStrength) {
  {
    SCOPED_TRACE("every outgoing frame lost");
    const auto sender = link(SENDER, 100, 0);
    const auto receiver = link(RECEIVER);
    Inbox inbox;
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    EXPECT_EQ(send(*sender, RECEIVER, SOCKET, bytes_of("lost")), SendOutcome::no_reply);
    EXPECT_FALSE(echo(*sender, RECEIVER));
    EXPECT_EQ(faults(*sender).lost, sender->counters().retransmissions + 2);
    EXPECT_EQ(datagrams(*sender).sent, 0u);
    EXPECT_TRUE(receiver->stop_listening(SOCKET));
  }
  {
    SCOPED_TRACE("every outgoing frame sent twice");
    const auto sender = link(SENDER, 0, 100);
    const auto receiver = link(RECEIVER, 0, 100);
    Inbox inbox;
    for (const char* text : {"one", "two"}) {
      ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
      EXPECT_EQ(sender->send(RECEIVER, SOCKET, bytes_of(text)), SendOutcome::accepted);
    }
    EXPECT_TRUE(sender->echo(RECEIVER));
    EXPECT_TRUE(eventually([&] { return receiver->counters().duplicates_answered >= 2; }));
    EXPECT_TRUE(eventually([&] { return sender->counters().answers_ignored >= 3; }));
    const std::vector<Inbox::Message> delivered = inbox.messages();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].data, bytes_of("one"));
    EXPECT_EQ(delivered[1].data, bytes_of("two"));
  }
}

// Whichever comes first, the message or the end of the receive, the two agree: an ended receive
// means "not listening" and no delivery; a taken one means "accepted"; and no Delivery runs once
// stop_listening has returned.
TEST_F(network_link, EndingAReceiveWhileAMessageArrivesIsOneOrTheOther) {
  constexpr int ROUNDS = 200;
  const auto sender = link(SENDER);
  const auto receiver = link(RECEIVER);
  int ended_first = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<bool>>(false);
    auto delivered = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(
        receiver->listen(SOCKET, CAPACITY, [=](std::uint8_t, std::span<const std::uint8_t>) {
          if (*stopped) *late = true;
          ++*delivered;
        }));
    // The receive is ended from another thread, a little later in each round, so that the
    // end falls before, during and after the message's arrival.
    std::atomic<bool> go = false;
    const auto lag = std::chrono::microseconds(round % 50);
    std::future<bool> ended_receive = std::async(std::launch::async, [&] {
      while (!go) std::this_thread::yield();
      const auto until = std::chrono::steady_clock::now() + lag;
      while (std::chrono::steady_clock::now() < until) {
      }
      const bool ended = receiver->stop_listening(SOCKET);
      *stopped = true;
      return ended;
    });
    go = true;
    const SendOutcome result = send(*sender, RECEIVER, SOCKET, bytes_of("race"));
    const bool ended = ended_receive.get();
    EXPECT_FALSE(*late);
    EXPECT_EQ(*delivered, ended ? 0 : 1);
    EXPECT_EQ(result, ended ? SendOutcome::not_listening : SendOutcome::accepted);
    if (ended) ++ended_first;
  }
  RecordProperty("ended_first", ended_first);
}

// With a station table: a station is where its entry says, over IPv4 or IPv6, a frame that
// claims it is believed from that entry alone, and a station the table leaves out is absent
// without a datagram sent or a moment waited.
TEST_F(network_link, TheStationTableSaysWhereEachStationIs) {
  struct Case {
    const char* name;
    const char* host;  // of both stations' entries
  };
  const Case cases[] = {{"IPv4", "127.0.0.1"}, {"IPv6", "::1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The receiver's entry is a port that is not its default one; THIRD is left out.
    const std::string receiver_port = std::to_string(port(ABSENT));
    const std::string host = c.host;
    const std::string table = "# a test network\n" + std::to_string(SENDER) + " " + host + "\n" +
                              std::to_string(RECEIVER) + " " + (host == "::1" ? "[::1]" : host) +
                              ":" + receiver_port + "\n";
    const auto sender = stations_.station_of(SENDER, table);
    const auto receiver = stations_.station_of(RECEIVER, table);
    Inbox inbox;
    ASSERT_TRUE(receiver->listen(SOCKET, CAPACITY, inbox.delivery()));
    EXPECT_EQ(send(*sender, RECEIVER, SOCKET, bytes_of("by the table")), SendOutcome::accepted);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox.messages()[0].source, SENDER);
    EXPECT_TRUE(echo(*receiver, SENDER));

    // Device time stands still: nothing may wait for an answer. The sender may still be
    // answering a request of the receiver's that was sent again while it was on its way, so
    // what counts is that nothing is sent anywhere but to the receiver.
    const LinkCounters sender_before = sender->counters();
    EXPECT_EQ(sender->send(THIRD, SOCKET, bytes_of("anyone?")), SendOutcome::no_reply);
    EXPECT_FALSE(sender->echo(THIRD));
    for (int station = 0; station < 256; ++station) {
      if (station == RECEIVER) continue;
      EXPECT_EQ(stations_.sent_to(*sender, static_cast<std::uint8_t>(station)), 0u) << station;
    }
    EXPECT_EQ(sender->counters().retransmissions, sender_before.retransmissions);

    if (host == "::1") continue;
    // A frame claiming the sender from the receiver's default port, which is no station's
    // entry here.
    const LinkCounters before = receiver->counters();
    const RawSocket impostor(port(RECEIVER));
    impostor.send_to(port(ABSENT),
                     encoded(FrameHeader{FrameKind::echo_request, SENDER, RECEIVER, 0, 1, 1}));
    EXPECT_TRUE(eventually(
        [&] { return receiver->counters().frames_spoofed == before.frames_spoofed + 1; }));
    EXPECT_FALSE(impostor.receive(milliseconds(0)));
  }
}

TEST_F(network_link, ATakenStationIsASettingErrorNamingStationAndPort) {
  constexpr std::uint8_t STATION = 7;
  const auto settings_for = [this](std::uint8_t station) {
    emuboard::UdpSettings settings;
    settings.station = station;
    settings.network = emuboard::StationTable::loopback(port(0));
    return settings;
  };
  const auto refusal = [&](std::uint8_t station) -> std::string {
    try {
      const auto second = emuboard::bound_datagrams(settings_for(station));
    } catch (const host::SettingError& error) {
      return error.what();
    }
    return "";
  };
  const std::string port_text = std::to_string(port(STATION));
  {
    SCOPED_TRACE("taken by another station");
    const auto first = link(STATION);
    const std::string message = refusal(STATION);
    EXPECT_NE(message.find("LANBOARD_STATION"), std::string::npos) << message;
    EXPECT_NE(message.find("station 7 "), std::string::npos) << message;
    EXPECT_NE(message.find(port_text), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
  {
    SCOPED_TRACE("taken by some other program's socket");
    const RawSocket other(port(STATION));
    EXPECT_NE(refusal(STATION).find(port_text), std::string::npos);
  }
  {
    SCOPED_TRACE("free again");
    EXPECT_EQ(refusal(STATION), "");
  }
  EXPECT_NE(refusal(LAN_STATION_COUNT).find("LANBOARD_STATION"), std::string::npos);
}

// The program's timer signal must reach only its main thread: the link's thread takes none.
TEST_F(network_link, TheLinkThreadTakesNoSignals) {
  static std::atomic<bool> handled = false;
  struct sigaction action {};
  action.sa_handler = [](int) { handled = true; };
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGUSR1);
  sigset_t old_mask;
  {
    // Made while this thread takes the signal, so its thread inherits nothing that blocks it.
    const auto station = link(SENDER);
    ASSERT_TRUE(station->echo(SENDER));  // its thread runs
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &only, &old_mask), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    sigset_t pending;
    EXPECT_TRUE(eventually([&] {
      sigpending(&pending);
      return sigismember(&pending, SIGUSR1) == 1 || handled;
    }));
    EXPECT_FALSE(handled);
    EXPECT_EQ(sigismember(&pending, SIGUSR1), 1);
  }
  const timespec now{0, 0};
  sigtimedwait(&only, nullptr, &now);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
