/*
 * Checks how the port bus picks the device behind a port. Small devices with fixed answers are
 * claimed on ranges of ports, so the value read back tells which claim was reached, or that none
 * was and the bus floats at 0xFF. The early tests pin single rules by hand. The long table test
 * replays claims and releases against a simple list of its own and compares the whole port space
 * after each step. The last test goes through the program's port calls instead of a bus of its
 * own.
 */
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
  // Both bounds belong to the claim, so 0x11F and 0x128, read below, are the nearest ports outside
  // it.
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

// Release takes a device, not a range. Once the board is gone, port 0x66 falls back to the older
// claim on 0x60-0x6F that still covers it.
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
  // Releasing the lower, wider claim leaves the newer one in force: 0xFFF0 still answers 0x02
  // while 0x0000 now floats.
  bus.release(everything);
  EXPECT_EQ(bus.read(0x0000), 0xFF);
  EXPECT_EQ(bus.read(0xFFF0), 0x02);
  bus.release(top);
  EXPECT_EQ(bus.read(0xFFFF), 0xFF);
}

// Claims and releases in turn, and after each step every port of the space compared with the
// newest claim that covers it: the table's ends, the gaps between claims and a table that
// shrinks or empties when claims go.
TEST(PortBus, EveryPortAnswersAsItsNewestClaimAfterEachClaimAndRelease) {
  // For a release only the device counts, and its first and last are placeholders. The device
  // number is an index into the devices made for the case.
  struct Step {
    bool claim;
    std::uint16_t first;
    std::uint16_t last;
    int device;
  };
  // In the third case device 2 covers 0x108-0x304 and hides parts of both older claims. Releasing
  // it gives 0x108-0x10F back to device 1 and 0x300-0x304 back to device 0, and 0x110-0x2FF floats
  // again.
  const std::vector<std::vector<Step>> cases = {
      {{true, 0x120, 0x127, 0}, {true, 0x66, 0x66, 1}, {false, 0, 0, 1}, {false, 0, 0, 0}},
      {{true, 0x0000, 0x0000, 0}, {true, 0xFFFF, 0xFFFF, 1}, {false, 0, 0, 0}},
      {{true, 0x300, 0x30F, 0},
       {true, 0x100, 0x10F, 1},
       {true, 0x108, 0x304, 2},
       {false, 0, 0, 2},
       {false, 0, 0, 1}},
      {{true, 0x200, 0x100, 0}, {true, 0x200, 0x200, 1}, {false, 0, 0, 0}},  // first past last
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    machine::PortBus bus;
    // Device n answers 0x10 + n, which the expected value below relies on.
    std::vector<FixedDevice> devices{FixedDevice(0x10), FixedDevice(0x11), FixedDevice(0x12)};
    std::vector<Step> claims;  // newest first
    for (const Step& step : cases[c]) {
      if (step.claim) {
        bus.claim(step.first, step.last, devices[static_cast<std::size_t>(step.device)]);
        // Kept newest first, so the first claim that matches in the search below is the one that
        // must answer.
        claims.insert(claims.begin(), step);
      } else {
        bus.release(devices[static_cast<std::size_t>(step.device)]);
        std::erase_if(claims, [&](const Step& claim) { return claim.device == step.device; });
      }
      int wrong = 0;
      // The counter is wider than a port, because a 16-bit one would wrap from 0xFFFF to 0 and the
      // loop would never end.
      for (std::uint32_t port = 0; port <= 0xFFFF; ++port) {
        std::uint8_t expected = machine::FLOATING_BUS;
        for (const Step& claim : claims) {
          if (claim.first <= port && port <= claim.last) {
            expected = static_cast<std::uint8_t>(0x10 + claim.device);
            break;
          }
        }
        // The count rises only on a mismatch, and just the first three of each step are reported,
        // so a broken table does not print 65536 failures.
        if (bus.read(static_cast<std::uint16_t>(port)) != expected && ++wrong <= 3) {
          ADD_FAILURE() << "case " << c << ": port 0x" << std::hex << port << " reads 0x"
                        << int{bus.read(static_cast<std::uint16_t>(port))} << ", not 0x"
                        << int{expected};
        }
      }
    }
  }
}

TEST(PortBus, ProgramAccessesAreTestClockSteps) {
  testing_support::TestMachine test;
  pc::outp(0x80, 1);
  static_cast<void>(pc::inp(0x80));
  EXPECT_EQ(test.clock().steps(), 2U);
}

}  // namespace
