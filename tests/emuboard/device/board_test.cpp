/*
 * Drives the board through its I/O ports as a program would, and checks its memory, twelve-bit
 * address counter, status bits, command port and interrupt. The fixture joins a board memory and a
 * recording transporter to a test machine; bytes written to the command port end up in the
 * recorder, as do reads of that port while it watches. Data port accesses move the counter, so
 * tests set the address again before reading back what they wrote. Derived fixtures hand a single
 * kind of fault to the constructor and reuse the same helpers to show how the board then differs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "emuboard/device/board_ports.h"
#include "machine/pc.h"
#include "support/test_machine.h"

namespace {

constexpr std::uint16_t ADDRESS_PORT = LAN_ADDRESS_PORT;
constexpr std::uint16_t COMMAND_PORT = LAN_COMMAND_PORT;
constexpr std::uint16_t DATA_PORT = LAN_DATA_PORT;
constexpr std::uint16_t STATUS_PORT = LAN_STATUS_PORT;

// A transporter stand-in whose lines the test sets, and which keeps the bytes it is offered and
// the reads of the command port it hears of.
class RecordingCommandPort : public emuboard::CommandPort {
 public:
  // Watching starts on, so a test sees command port reads reported unless it turns this off.
  RecordingCommandPort() { set_watching(true); }
  void offer(std::uint8_t byte) override { offered.push_back(byte); }
  void seen(std::uint16_t address, std::uint8_t value) override {
    looked_at.push_back({address, value});
  }
  void ready_line(bool ready) { set_ready(ready); }
  void watch(bool watching) { set_watching(watching); }
  std::vector<std::uint8_t> offered;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> looked_at;
};

// The handler is a plain function with no fixture to reach, so its count lives here and the
// fixture's constructor clears it for each test.
int board_interrupts = 0;
void count_board_interrupt() { ++board_interrupts; }

// The board is given the machine, the memory and the transporter, so it is declared after them:
// built last and destroyed first.
class Board : public ::testing::Test {
 protected:
  explicit Board(const emuboard::Faults& faults = {})
      : memory_(faults.stuck_bits), board_(test_.machine(), memory_, &transporter_, faults) {
    board_interrupts = 0;
  }

  // The status port takes the counter's high half when written: 0x333 goes out as 0x33 to the
  // address port and 0x03 to the status port.
  static void set_address(std::uint16_t address) {
    pc::outp(ADDRESS_PORT, static_cast<std::uint8_t>(address & 0xFF));
    pc::outp(STATUS_PORT, static_cast<std::uint8_t>(address >> 8));
  }
  // Only the low four bits of the status port belong to the counter. With the transporter ready,
  // 0xABC reads as 0xBC and 0x8A, and the mask drops the 0x80.
  static std::uint16_t read_counter() {
    const std::uint16_t low = pc::inp(ADDRESS_PORT);
    return static_cast<std::uint16_t>(((pc::inp(STATUS_PORT) & 0x0F) << 8) | low);
  }
  static void attach_interrupt_counter() {
    testing_support::attach_board_handler(count_board_interrupt);
  }

  testing_support::TestMachine test_;
  emuboard::BoardMemory memory_;
  RecordingCommandPort transporter_;
  emuboard::BoardPorts board_;
};

TEST_F(Board, CounterReadsBackTwelveBitsAcrossTheTwoPorts) {
  set_address(0x333);
  EXPECT_EQ(pc::inp(ADDRESS_PORT), 0x33);
  EXPECT_EQ(pc::inp(ADDRESS_PORT), 0x33);
  EXPECT_EQ(pc::inp(STATUS_PORT) & 0x0F, 0x3);
  set_address(0xFABC);  // bits 12-15 do not exist
  EXPECT_EQ(read_counter(), 0xABC);
}

// Setting counter bits 8-11 all to one gives 0x80 | 0x0F = 0x8F, so a stray bit 4, 5 or 6 would
// show.
TEST_F(Board, StatusBitSevenFollowsTheTransporterAndBitsFourToSixStayClear) {
  set_address(0x0F00);
  EXPECT_EQ(pc::inp(STATUS_PORT), 0x8F);
  transporter_.ready_line(false);
  EXPECT_EQ(pc::inp(STATUS_PORT), 0x0F);
}

TEST_F(Board, DataPortAdvancesAndCommandPortDoesNot) {
  set_address(0x100);
  for (const std::uint8_t value : {std::uint8_t{0x11}, std::uint8_t{0x22}, std::uint8_t{0x33}}) {
    pc::outp(DATA_PORT, value);
  }
  EXPECT_EQ(read_counter(), 0x103);
  set_address(0x100);
  EXPECT_EQ(pc::inp(COMMAND_PORT), 0x11);
  EXPECT_EQ(pc::inp(COMMAND_PORT), 0x11);
  EXPECT_EQ(read_counter(), 0x100);
  EXPECT_EQ(pc::inp(DATA_PORT), 0x11);
  EXPECT_EQ(pc::inp(DATA_PORT), 0x22);
  EXPECT_EQ(read_counter(), 0x102);
  // What the program sees through the command port is reported to a watching transporter, and
  // only to one that watches.
  const std::vector<std::pair<std::uint16_t, std::uint8_t>> seen = {{0x100, 0x11}, {0x100, 0x11}};
  EXPECT_EQ(transporter_.looked_at, seen);
  transporter_.watch(false);
  // The two data port reads left the counter at 0x102, which holds 0x33.
  EXPECT_EQ(pc::inp(COMMAND_PORT), 0x33);
  EXPECT_EQ(transporter_.looked_at, seen);
}

// Adding address / 256 makes the same offset differ from page to page: 0x000 holds 0x00 and 0x100
// holds 0x01, so pages that shared memory would be caught. The wrap to 0 lets the second loop
// start without setting the address.
TEST_F(Board, EveryByteOfMemoryHoldsWhatWasWrittenAndTheCounterWraps) {
  set_address(0);
  for (int address = 0; address < 0x1000; ++address) {
    pc::outp(DATA_PORT, static_cast<std::uint8_t>(address * 7 + address / 256));
  }
  EXPECT_EQ(read_counter(), 0x000);
  for (int address = 0; address < 0x1000; ++address) {
    ASSERT_EQ(pc::inp(DATA_PORT), static_cast<std::uint8_t>(address * 7 + address / 256))
        << "at " << address;
  }
}

// Three bytes are offered but only two interrupts counted, as the first write comes before the
// handler. The last two are made with the ready line low, which holds back neither the byte nor
// the interrupt.
TEST_F(Board, CommandPortWritesGoToTheTransporterAndStrobeTheInterrupt) {
  pc::outp(COMMAND_PORT, 0x00);
  EXPECT_EQ(board_interrupts, 0) << "nothing attached yet";
  attach_interrupt_counter();
  transporter_.ready_line(false);
  pc::outp(COMMAND_PORT, 0x10);
  pc::outp(COMMAND_PORT, 0x20);
  EXPECT_EQ(transporter_.offered, (std::vector<std::uint8_t>{0x00, 0x10, 0x20}));
  EXPECT_EQ(board_interrupts, 2);
}

TEST_F(Board, SystemPort66IsNotTheBoards) {
  set_address(0x080);
  EXPECT_EQ(pc::inp(0x66), 0xFF);
  EXPECT_EQ(read_counter(), 0x080);
}

TEST_F(Board, OddPortsInTheBoardsRangeFloat) {
  EXPECT_EQ(pc::inp(0x121), 0xFF);
  EXPECT_EQ(pc::inp(0x127), 0xFF);
}

// The inner block ends the board's life while the machine goes on, so the second read finds the
// port floating at 0xFF.
TEST(BoardUnplugged, PortsFloatOnceTheBoardIsGone) {
  testing_support::TestMachine test;
  emuboard::BoardMemory memory;
  {
    emuboard::BoardPorts board(test.machine(), memory, nullptr, {});
    EXPECT_EQ(pc::inp(STATUS_PORT), 0x00) << "no transporter: never ready";
  }
  EXPECT_EQ(pc::inp(STATUS_PORT), 0xFF);
}

// Lets a derived fixture build its faults inside the base initialiser, where no statements can go;
// a lambda passed here must capture nothing.
emuboard::Faults faults_with(void (*set)(emuboard::Faults&)) {
  emuboard::Faults faults;
  set(faults);
  return faults;
}

class BoardWithCounterBit : public Board {
 protected:
  BoardWithCounterBit() : Board(faults_with([](emuboard::Faults& f) { f.counter_bit = 4; })) {}
};

// Bit 4 is worth 0x10, so 0x333 reads back as 0x323. Stepping on from 0x00F should carry into that
// bit; the carry is lost and the counter lands on 0x000.
TEST_F(BoardWithCounterBit, ThatBitReadsBackZeroAndTheCounterSkipsIt) {
  set_address(0x333);
  EXPECT_EQ(read_counter(), 0x323);
  set_address(0x00F);
  static_cast<void>(pc::inp(DATA_PORT));
  EXPECT_EQ(read_counter(), 0x000);
}

class BoardWithStuckBits : public Board {
 protected:
  BoardWithStuckBits()
      : Board(faults_with([](emuboard::Faults& f) {
          // Each entry gives an address, a bit number and the value that bit is stuck at.
          f.stuck_bits = {{0x155, 3, true}, {0x155, 0, false}, {0xFFF, 7, false}};
        })) {}
};

// The three writes fill 0x154 to 0x156. At 0x155 the 0x01 loses bit 0 and gains bit 3, giving
// 0x08; at 0xFFF the 0xFF loses bit 7, giving 0x7F.
TEST_F(BoardWithStuckBits, StuckBitsReadTheirValueOnBothReadPorts) {
  set_address(0x154);
  for (const std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0x00}}) {
    pc::outp(DATA_PORT, value);
  }
  set_address(0x155);
  EXPECT_EQ(pc::inp(COMMAND_PORT), 0x08);
  EXPECT_EQ(pc::inp(DATA_PORT), 0x08);
  EXPECT_EQ(pc::inp(DATA_PORT), 0x00) << "its neighbours are sound";
  set_address(0xFFF);
  pc::outp(DATA_PORT, 0xFF);
  set_address(0xFFF);
  EXPECT_EQ(pc::inp(DATA_PORT), 0x7F);
}

class BoardWithoutInterrupt : public Board {
 protected:
  BoardWithoutInterrupt()
      : Board(faults_with([](emuboard::Faults& f) { f.no_interrupt = true; })) {}
};

// The handler is attached first, so a count of zero means no interrupt was raised; the byte still
// reaches the transporter.
TEST_F(BoardWithoutInterrupt, CommandWritesRaiseNothing) {
  attach_interrupt_counter();
  pc::outp(COMMAND_PORT, 0x00);
  EXPECT_EQ(board_interrupts, 0);
  EXPECT_EQ(transporter_.offered.size(), 1U);
}

class BoardWithoutWireMod : public Board {
 protected:
  BoardWithoutWireMod() : Board(faults_with([](emuboard::Faults& f) { f.no_wire_mod = true; })) {}
};

// The read steps the counter from 0x080 to 0x081, where the unfaulted board of the earlier port
// 0x66 test stays put.
TEST_F(BoardWithoutWireMod, AReadOfPort66MovesTheCounter) {
  set_address(0x080);
  static_cast<void>(pc::inp(0x66));
  EXPECT_EQ(pc::inp(ADDRESS_PORT), 0x81);
  pc::outp(0x66, 0x00);
  EXPECT_EQ(pc::inp(ADDRESS_PORT), 0x81) << "writes to port 0x66 do not reach the board";
}

}  // namespace
