// The transporter on the network: a message that comes before the program has looked at its
// receive's "waiting" result is deferred by the transporter, and meanwhile the station goes on
// answering everyone else at once.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "network_support.h"
#include "rig.h"

namespace transporter_test {
namespace {

using emuboard::SendOutcome;
using network_testing::PATIENCE;

constexpr std::uint8_t SOCKET = 0xA0;
constexpr std::uint8_t SENDER = STATION + 1;
constexpr std::uint8_t ECHOER = STATION + 2;

TEST(transporter_network, AMessageHeldForTheProgramHoldsUpNothingOnTheNetwork) {
  network_testing::Stations stations;
  const auto own = stations.station(STATION);
  const auto sender = stations.station(SENDER);
  const auto echoer = stations.station(ECHOER);
  Rig rig(*own);
  Rig::fill(0x100, 16, 0);
  Rig::start(0x000, receive_block(SOCKET, 0x100, 64));  // and the program does not look yet
  ASSERT_TRUE(rig.wait_idle());
  ASSERT_EQ(rig.memory.read(0x080), RESULT_WAITING);

  // Device time never moves: each exchange below ends only if its first request is answered.
  const std::vector<std::uint8_t> message = pattern(16);
  std::future<SendOutcome> sent =
      std::async(std::launch::async, [&] { return sender->send(STATION, SOCKET, message); });
  ASSERT_EQ(sent.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_EQ(sent.get(), SendOutcome::accepted);
  ASSERT_EQ(rig.transporter.messages_deferred(), 1U);
  EXPECT_EQ(rig.memory.read(0x080), RESULT_WAITING);

  std::future<bool> echoed = std::async(std::launch::async, [&] { return echoer->echo(STATION); });
  ASSERT_EQ(echoed.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_TRUE(echoed.get());
  EXPECT_EQ(sender->counters().retransmissions + echoer->counters().retransmissions, 0U);
  EXPECT_EQ(rig.memory.read(0x080), RESULT_WAITING) << "still deferred for the program";

  // The program's first look shows "waiting"; the message is there at its next.
  EXPECT_EQ(Rig::read_byte(0x080), RESULT_WAITING);
  EXPECT_EQ(Rig::read(0x080, 4), (std::vector<std::uint8_t>{RESULT_RECEIVED, SENDER, 0, 16}));
  EXPECT_EQ(Rig::read(0x100, 16), message);
}

}  // namespace
}  // namespace transporter_test
