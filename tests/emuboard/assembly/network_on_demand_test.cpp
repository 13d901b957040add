// The board's network started by the first command that needs it: the key is asked for then,
// once, and a key that cannot be had leaves a network that fails sends at once and finds only
// the board's own station.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "emuboard/assembly/network_on_demand.h"
#include "emuboard/network/udp_datagrams.h"
#include "network_support.h"
#include "run/settings.h"
#include "support/port_range.h"

namespace {

using emuboard::NetworkOnDemand;
using emuboard::SendOutcome;

constexpr std::uint8_t STATION = 3;
constexpr std::uint8_t SOCKET = 0xA0;

class NetworkOnDemandTest : public ::testing::Test {
 protected:
  // The link over a UDP layer of its own; `fails` makes the key source throw.
  std::unique_ptr<NetworkOnDemand> link(bool fails) {
    emuboard::UdpSettings settings;
    settings.station = STATION;
    settings.network = emuboard::StationTable::loopback(ports_.base());
    return std::make_unique<NetworkOnDemand>(
        std::make_unique<emuboard::UdpDatagrams>(settings), [this, fails] {
          ++asked_;
          if (fails) throw machine::SettingError("LANBOARD_KEY_FILE: no key here");
          return network_testing::test_key();
        });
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

}  // namespace
