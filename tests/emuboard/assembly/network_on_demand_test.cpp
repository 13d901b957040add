// The board's network started by the first command that needs it: the key is asked for then,
// once, and a key that cannot be had leaves a network that fails sends at once and finds only
// the board's own station.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "emuboard/assembly/emulated_board.h"
#include "emuboard/assembly/network_on_demand.h"
#include "emuboard/network/udp_datagrams.h"
#include "host/settings.h"
#include "network_support.h"
#include "support/port_range.h"

namespace {

using emuboard::NetworkOnDemand;
using emuboard::SendOutcome;

constexpr std::uint8_t STATION = 3;
constexpr std::uint8_t SOCKET = 0xA0;

class NetworkOnDemandTest : public ::testing::Test {
 protected:
  // The link over a UDP layer of its own; `fails` makes the key source throw. Its messages
  // tell `driver_pause`.
  std::unique_ptr<NetworkOnDemand> link(
      bool fails, emuboard::DeviceClock::Duration driver_pause = emuboard::DRIVER_PAUSE) {
    emuboard::UdpSettings settings;
    settings.station = STATION;
    settings.network = emuboard::StationTable::loopback(ports_.base());
    return std::make_unique<NetworkOnDemand>(
        std::make_unique<emuboard::UdpDatagrams>(settings),
        [this, fails] {
          ++asked_;
          if (fails) throw host::SettingError("LANBOARD_KEY_FILE: no key here");
          return network_testing::test_key();
        },
        emuboard::KeyMismatch{}, driver_pause);
  }

  testing_support::PortRange ports_;
  int asked_ = 0;
};

TEST_F(NetworkOnDemandTest, AsksForTheKeyOnlyAtTheFirstCommandThatNeedsTheNetwork) {
  const auto network = link(false);
  EXPECT_EQ(network->station(), STATION);
  EXPECT_EQ(asked_, 0) << "made without a key";
  EXPECT_EQ(network->started(), nullptr);
  EXPECT_FALSE(network->stop_listening(SOCKET)) << "nothing to end, and no network for it";
  EXPECT_EQ(asked_, 0);
  EXPECT_TRUE(network->echo(STATION));
  EXPECT_EQ(asked_, 1);
  EXPECT_NE(network->started(), nullptr);
  const std::array<std::uint8_t, 2> data{1, 2};
  EXPECT_EQ(network->send(STATION, SOCKET, data), SendOutcome::not_listening);
  EXPECT_TRUE(network->listen(SOCKET, 10, [](std::uint8_t, std::span<const std::uint8_t>) {}));
  EXPECT_TRUE(network->stop_listening(SOCKET));
  EXPECT_EQ(asked_, 1) << "asked once";
  EXPECT_EQ(network->failure(), std::nullopt);
}

TEST_F(NetworkOnDemandTest, WithoutAKeySendsFailAtOnceAndOnlyTheBoardItselfAnswers) {
  const auto network = link(true);
  const std::array<std::uint8_t, 2> data{1, 2};
  SendOutcome told = SendOutcome::accepted;
  EXPECT_EQ(network->send(STATION + 1, SOCKET, data, [&told](SendOutcome o) { told = o; }),
            SendOutcome::no_network);
  EXPECT_EQ(told, SendOutcome::no_network);
  EXPECT_TRUE(network->echo(STATION));
  EXPECT_FALSE(network->echo(STATION + 1));
  EXPECT_TRUE(network->listen(SOCKET, 10, [](std::uint8_t, std::span<const std::uint8_t>) {
    ADD_FAILURE() << "nothing can be delivered";
  }));
  EXPECT_FALSE(network->listen(SOCKET, 10, {})) << "one receive per socket";
  EXPECT_TRUE(network->stop_listening(SOCKET));
  EXPECT_FALSE(network->stop_listening(SOCKET));
  EXPECT_EQ(asked_, 1) << "asked once, not at every command";
  EXPECT_EQ(network->started(), nullptr);
  EXPECT_EQ(network->failure(), "LANBOARD_KEY_FILE: no key here");
}

// A board's messages tell the longest pause of either program's driver at the machine's tick
// rate, so that their destination keeps its verdict as long as a message may come again.
TEST_F(NetworkOnDemandTest, ItsMessagesTellTheLongestDriversPauseAtTheTickRate) {
  using std::chrono::milliseconds;
  EXPECT_EQ(emuboard::driver_pause(machine::DEFAULT_TICK_HZ), emuboard::DRIVER_PAUSE);
  EXPECT_EQ(emuboard::driver_pause(500), milliseconds(300));
  EXPECT_EQ(emuboard::driver_pause(machine::MIN_TICK_HZ), emuboard::MOST_DRIVER_PAUSE);

  const auto network = link(false, emuboard::driver_pause(500));
  const network_testing::RawSocket peer(ports_.port(STATION + 1));
  const std::array<std::uint8_t, 2> data{1, 2};
  std::future<SendOutcome> sent =
      std::async(std::launch::async, [&] { return network->send(STATION + 1, SOCKET, data); });
  const std::optional<emuboard::FrameHeader> message =
      network_testing::header_of(peer.receive(network_testing::PATIENCE));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->pause, 300u);
  emuboard::FrameHeader verdict{emuboard::FrameKind::verdict_accepted,
                                STATION + 1,
                                STATION,
                                SOCKET,
                                message->boot,
                                message->sequence,
                                0x5EED};
  peer.send_to(ports_.port(STATION), network_testing::encoded(verdict));
  EXPECT_EQ(sent.get(), SendOutcome::accepted);
}

}  // namespace
