// Port and memory access: how the driver sets the board's address counter and moves bytes.
#include <array>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "driver_test.h"

namespace lanboard_test {
namespace {

using BoardAccess = DriverTest;

class SetAddress : public DriverTest, public ::testing::WithParamInterface<std::uint16_t> {};

// The expected string puts the low byte on port 124 first: 0xA5C gives "out 124 5C, out 120 0A".
// The trace is compared before the port_in calls because the board logs reads as well. The low
// byte is read twice to show that reading it leaves the counter alone.
TEST_P(SetAddress, WritesTheLowByteThenTheHighByteAndBothReadBack) {
  const std::uint16_t address = GetParam();
  board_set_address(address);

  char expected[64];
  std::snprintf(expected, sizeof expected, "out 124 %02X, out 120 %02X", address & 0xFF,
                address >> 8);
  EXPECT_EQ(trace(board_.accesses()), expected);
  EXPECT_EQ(port_in(LAN_ADDRESS_PORT), address & 0xFF);
  EXPECT_EQ(port_in(LAN_ADDRESS_PORT), address & 0xFF);
  EXPECT_EQ(port_in(LAN_STATUS_PORT) & LAN_STATUS_ADDRESS_BITS, address >> 8);
}

// Both bytes zero, each byte zero alone, a carry across the bytes, the far end of memory.
INSTANTIATE_TEST_SUITE_P(Addresses, SetAddress,
                         ::testing::Values(0x000, 0x080, 0x0FF, 0x100, 0x333, 0xA5C, 0xF00, 0xFFF));

TEST_F(BoardAccess, PortOutWritesOnlyTheLowByteOfItsValue) {
  port_out(LAN_ADDRESS_PORT, 0x1234);
  EXPECT_EQ(trace(board_.accesses()), "out 124 34");
}

// Starting at 0x2FF makes the three data reads carry from the low byte into the high one, ending
// at 0x302.
TEST_F(BoardAccess, CommandPortReadsStayPutWhileBoardReadAdvances) {
  board_.memory[0x2FF] = 0x11;
  board_.memory[0x300] = 0x22;
  board_.memory[0x301] = 0x33;
  board_set_address(0x2FF);

  EXPECT_EQ(port_in(LAN_COMMAND_PORT), 0x11);
  EXPECT_EQ(port_in(LAN_COMMAND_PORT), 0x11);
  EXPECT_EQ(board_.counter(), 0x2FF);

  std::array<std::uint8_t, 3> bytes{};
  board_read(bytes.data(), bytes.size());
  EXPECT_EQ(hex(bytes), "11 22 33");
  EXPECT_EQ(board_.counter(), 0x302);
}

struct Span {
  std::uint16_t address;
  std::uint16_t count;
};

// The count is written before std::hex, so Span{0x0F8, 16} shows as "16 bytes from f8" in a test's
// parameter.
std::ostream& operator<<(std::ostream& out, const Span& span) {
  return out << span.count << " bytes from " << std::hex << span.address;
}

class RoundTrip : public DriverTest, public ::testing::WithParamInterface<Span> {};

TEST_P(RoundTrip, WhatBoardWriteStoresBoardReadReturns) {
  const Span span = GetParam();
  std::vector<std::uint8_t> written(span.count);
  for (std::size_t i = 0; i < written.size(); ++i) {
    // 7 is odd, so the values repeat only after 256 bytes, and a shift by anything but a multiple
    // of 256 shows up.
    written[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }

  board_set_address(span.address);
  board_write(written.data(), span.count);
  // Looking into the memory directly keeps a wrong write from being hidden by an equally wrong
  // read.
  for (std::size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(board_.memory[span.address + i], written[i]) << "board address " << span.address + i;
  }
  EXPECT_EQ(count(true, LAN_DATA_PORT), span.count);

  // The pattern first reaches 0xEE at index 253, so in the short spans a byte that board_read
  // leaves unfilled cannot match.
  std::vector<std::uint8_t> read(span.count, 0xEE);
  // Writing moved the counter past the span, so it has to be set again.
  board_set_address(span.address);
  board_read(read.data(), span.count);
  EXPECT_EQ(read, written);
  EXPECT_EQ(count(false, LAN_DATA_PORT), span.count);
}

// 0x0F8 and 0x7FF cross a 256-byte boundary, and the last two spans end at 0xFFF. A span must not
// run past the end, since the test indexes the memory without wrapping.
INSTANTIATE_TEST_SUITE_P(Spans, RoundTrip,
                         ::testing::Values(Span{0x000, 12}, Span{0x0F8, 16}, Span{0x7FF, 2},
                                           Span{0xFF0, 16}, Span{0x000, BOARD_MEMORY_SIZE}));

TEST_F(BoardAccess, ACountOfZeroTouchesNoPort) {
  std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
  board_read(bytes.data(), 0);
  board_write(bytes.data(), 0);
  EXPECT_TRUE(board_.accesses().empty());
  EXPECT_EQ(test_.clock().steps(), 0U);
  EXPECT_EQ(hex(bytes), "01 02 03 04");
}

}  // namespace
}  // namespace lanboard_test
