// The loopback link: a station that reaches only itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_link.h"
#include "rig.h"

namespace transporter_test {
namespace {

using testing_support::PrintTo;

using emuboard::SendOutcome;

constexpr std::uint8_t SOCKET = 0xA0;

// Owns a copy of the bytes, because the span handed to a delivery is only a view of the sender's
// data.
struct Delivered {
  std::uint8_t source;
  std::vector<std::uint8_t> data;
};

// A delivery that records what it was given (called on the sender's thread).
LoopbackLink::Delivery recorder(std::optional<Delivered>& into) {
  // The optional is captured by reference, so it must outlive any delivery of the receive it is
  // given to. A second delivery would overwrite the first.
  return [&into](std::uint8_t source, std::span<const std::uint8_t> data) {
    into = Delivered{source, {data.begin(), data.end()}};
  };
}

// capacity matters only where listening is true; delivered is the length of the message's prefix
// that must arrive.
struct LoopbackSendCase {
  std::string name;
  std::uint8_t destination;
  bool listening;
  std::uint16_t capacity;
  std::size_t message;
  SendOutcome expected;
  std::optional<std::size_t> delivered;  // bytes, or none delivered
};

class transporter_loopback_link : public ::testing::TestWithParam<LoopbackSendCase> {};

TEST_P(transporter_loopback_link, DeliversOnlyToAReceiveOfItsOwnStation) {
  const LoopbackSendCase& send = GetParam();
  LoopbackLink link(STATION);
  std::optional<Delivered> delivered;
  if (send.listening) {
    ASSERT_TRUE(link.listen(SOCKET, send.capacity, recorder(delivered)));
  }

  const std::vector<std::uint8_t> message = pattern(send.message);
  EXPECT_EQ(link.send(send.destination, SOCKET, message), send.expected);
  ASSERT_EQ(delivered.has_value(), send.delivered.has_value());
  if (delivered) {
    EXPECT_EQ(delivered->source, STATION);
    EXPECT_EQ(delivered->data,
              std::vector<std::uint8_t>(
                  message.begin(), message.begin() + static_cast<std::ptrdiff_t>(*send.delivered)));
  }
  // A delivered receive is over; a receive that got nothing is still pending.
  EXPECT_EQ(link.stop_listening(SOCKET), send.listening && !delivered);
}

// A message that does not fit is cut, not refused: 10 bytes offered to a capacity of 4 are
// accepted and 4 arrive, and a capacity of 0 still uses up the receive. The two wrong destinations
// have a receive pending, which shows that no_reply leaves it in place.
INSTANTIATE_TEST_SUITE_P(
    table, transporter_loopback_link,
    ::testing::Values(
        LoopbackSendCase{"Whole", STATION, true, 16, 10, SendOutcome::accepted, 10},
        LoopbackSendCase{"CutToTheCapacity", STATION, true, 4, 10, SendOutcome::accepted, 4},
        LoopbackSendCase{"IntoNoRoom", STATION, true, 0, 10, SendOutcome::accepted, 0},
        LoopbackSendCase{"Empty", STATION, true, 16, 0, SendOutcome::accepted, 0},
        LoopbackSendCase{"NobodyListening", STATION, false, 0, 10, SendOutcome::not_listening,
                         std::nullopt},
        LoopbackSendCase{"AnotherStation", STATION + 1, true, 16, 10, SendOutcome::no_reply,
                         std::nullopt},
        LoopbackSendCase{"NoStationNumber", 200, true, 16, 10, SendOutcome::no_reply,
                         std::nullopt}),
    CaseName());

TEST(transporter_loopback_link, EchoAnswersForItsOwnStationOnly) {
  LoopbackLink link(STATION);
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int station = 0; station < 256; ++station) {
    EXPECT_EQ(link.echo(static_cast<std::uint8_t>(station)), station == STATION) << station;
  }
  EXPECT_EQ(link.station(), STATION);
}

TEST(transporter_loopback_link, OneReceivePerSocketUntilStopped) {
  LoopbackLink link(STATION);
  std::optional<Delivered> first;
  std::optional<Delivered> second;
  EXPECT_TRUE(link.listen(SOCKET, 16, recorder(first)));
  // The refused listen must leave the first receive as it was, which the successful stop below
  // confirms.
  EXPECT_FALSE(link.listen(SOCKET, 16, recorder(second)));
  EXPECT_TRUE(link.listen(SOCKET + 1, 16, recorder(second)));

  EXPECT_TRUE(link.stop_listening(SOCKET));
  EXPECT_FALSE(link.stop_listening(SOCKET));
  const std::vector<std::uint8_t> message = pattern(3);
  EXPECT_EQ(link.send(STATION, SOCKET, message), SendOutcome::not_listening);
  EXPECT_FALSE(first.has_value());
  EXPECT_EQ(link.send(STATION, SOCKET + 1, message), SendOutcome::accepted);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data, message);
}

// Whichever comes first, the message or the end of the receive, no delivery runs once
// stop_listening has returned, and a receive that was ended took nothing.
TEST(transporter_loopback_link, NoDeliveryRunsOnceStopListeningHasReturned) {
  // One link serves all rounds, so each must leave the socket free, by delivery or by stop, or the
  // next listen fails.
  LoopbackLink link(STATION);
  constexpr int ROUNDS = 500;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stopped{false};
    std::atomic<bool> late{false};
    std::atomic<int> delivered{0};
    ASSERT_TRUE(link.listen(SOCKET, 16, [&](std::uint8_t, std::span<const std::uint8_t>) {
      // A delivery that takes a while, so that a stop can fall in the middle of it.
      for (int spin = 0; spin < round % 7 * 100; ++spin) std::this_thread::yield();
      // stopped is set only after stop_listening has returned, so a delivery that sees it has run
      // too late.
      if (stopped) late = true;
      ++delivered;
    }));
    std::atomic<bool> go{false};
    std::thread sender([&] {
      while (!go) std::this_thread::yield();
      link.send(STATION, SOCKET, pattern(4));
    });
    go = true;
    // The two delays cycle with periods 7 and 5, so their combinations repeat only after 35
    // rounds. Round 8, for example, yields 100 times in the delivery and 60 times before the stop.
    for (int spin = 0; spin < round % 5 * 20; ++spin) std::this_thread::yield();
    const bool ended = link.stop_listening(SOCKET);
    stopped = true;
    sender.join();
    EXPECT_FALSE(late);
    // Exactly one side gets the receive: if the stop removed it, the send found nothing; if the
    // stop came too late, the delivery had run. The join above makes the count final.
    EXPECT_EQ(delivered, ended ? 0 : 1);
  }
}

TEST(transporter_loopback_link, EveryAcceptedSendIsDeliveredOnceAcrossThreads) {
  LoopbackLink link(STATION);
  constexpr int MESSAGES = 2000;
  std::atomic<int> deliveries{0};
  std::atomic<int> listens{0};
  std::thread listener([&] {
    while (listens < MESSAGES) {
      const bool taken = link.listen(
          SOCKET, 8, [&](std::uint8_t, std::span<const std::uint8_t>) { deliveries.fetch_add(1); });
      // A refused listen means the last receive is still pending, so the thread waits until
      // deliveries have caught up with listens. Returning when they do not lets the join below
      // finish.
      if (taken) {
        listens.fetch_add(1);
      } else if (!eventually([&] { return deliveries.load() == listens.load(); })) {
        return;
      }
    }
  });
  int accepted = 0;
  const std::vector<std::uint8_t> message = pattern(8);
  // The condition does the sending: each evaluation is one attempt, and one that falls between two
  // receives is refused and simply tried again.
  const bool all_sent = eventually([&] {
    if (link.send(STATION, SOCKET, message) == SendOutcome::accepted) ++accepted;
    return accepted == MESSAGES;
  });
  listener.join();
  EXPECT_TRUE(all_sent);
  // Equal counts show that no accepted message was lost or delivered twice, and that each used up
  // one receive.
  EXPECT_EQ(deliveries.load(), accepted);
  EXPECT_EQ(listens.load(), accepted);
}

}  // namespace
}  // namespace transporter_test
