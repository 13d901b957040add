#include <gtest/gtest.h>

#include <vector>

#include "machine/bus.h"
#include "machine/pc.h"
#include "support/test_machine.h"

namespace {

// Answers every read with a fixed value and keeps what was written.
class FixedDevice : public machine::PortDevice {
 public:
  explicit FixedDevice(std::uint8_t answer) : answer_(answer) {}
  std::uint8_t read(std::uint16_t) override { return answer_; }
  void write(std::uint16_t port, std::uint8_t value) override { writes.push_back({port, value}); }
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;

 private:
  std::uint8_t answer_;
};

TEST(PortBus, UnclaimedPortFloatsAndIgnoresWrites) {
  machine::PortBus bus;
  FixedDevice device(0x12);
  bus.claim(0x120, 0x127, device);
  EXPECT_EQ(bus.read(0x11F), 0xFF);
  EXPECT_EQ(bus.read(0x128), 0xFF);
  bus.write(0x66, 0x01);
  EXPECT_TRUE(device.writes.empty());
}

TEST(PortBus, ClaimedRangeReachesTheDeviceAtBothEnds) {
  machine::PortBus bus;
  FixedDevice device(0x12);
  bus.claim(0x120, 0x127, device);
  EXPECT_EQ(bus.read(0x120), 0x12);
  EXPECT_EQ(bus.read(0x127), 0x12);
  bus.write(0x124, 0x33);
  ASSERT_EQ(device.writes.size(), 1U);
  EXPECT_EQ(device.writes[0], std::make_pair(std::uint16_t{0x124}, std::uint8_t{0x33}));
}

TEST(PortBus, LaterClaimWinsAndReleaseRemovesEveryClaim) {
  machine::PortBus bus;
  FixedDevice board(0x01);
  FixedDevice system(0x02);
  bus.claim(0x60, 0x6F, system);
  bus.claim(0x66, 0x66, board);
  EXPECT_EQ(bus.read(0x66), 0x01);
  EXPECT_EQ(bus.read(0x65), 0x02);
  bus.release(board);
  EXPECT_EQ(bus.read(0x66), 0x02);
}

TEST(PortBus, ClaimsReachTheEndsOfThePortSpaceAndReleaseUncoversWhatLayBelow) {
  machine::PortBus bus;
  FixedDevice everything(0x01);
  FixedDevice top(0x02);
  bus.claim(0x0000, 0xFFFF, everything);
  bus.claim(0xFFF0, 0xFFFF, top);
  EXPECT_EQ(bus.read(0x0000), 0x01);
  EXPECT_EQ(bus.read(0xFFEF), 0x01);
  EXPECT_EQ(bus.read(0xFFFF), 0x02);
  bus.release(everything);
  EXPECT_EQ(bus.read(0x0000), 0xFF);
  EXPECT_EQ(bus.read(0xFFF0), 0x02);
  bus.release(top);
  EXPECT_EQ(bus.read(0xFFFF), 0xFF);
}

TEST(PortBus, ProgramAccessesAreTestClockSteps) {
  testing_support::TestMachine test;
  pc::outp(0x80, 1);
  static_cast<void>(pc::inp(0x80));
  EXPECT_EQ(test.clock().steps(), 2U);
}

}  // namespace
