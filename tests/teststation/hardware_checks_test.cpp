/*
 * Calls the Test Station's hardware checks (tests 1, 2, 3, 6 and 7) directly against an emulated
 * board and compares their results, the captured screen and the processor log with what is
 * expected. The fixture plugs in a sound board before each test, and a test that wants a fault
 * plugs in another before it calls the check. The check reaches whichever board is plugged in
 * through the test machine's ports. Expected memory failures are worked out here from the written
 * pattern, separately from the code under test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include "emuboard/device/board_ports.h"
#include "lanboard/lanboard.h"
#include "machine/dos.h"
#include "machine/pc.h"
#include "support/named_case.h"
#include "support/test_machine.h"
#include "teststation/teststation.h"

namespace {

using testing_support::PrintTo;

using testing_support::TestMachine;

// The emulated board on a test machine, with the given faults and no transporter.
class BoardUnderTest : public ::testing::Test {
 protected:
  // Replaces the board with one that has these faults. The old board is built over *memory_, so it
  // has to go before emplace() destroys that memory; the new memory has to exist before the new
  // board is built. The stuck bits go to the memory, and the whole set of faults to the ports.
  void plug(const emuboard::Faults& faults) {
    board_.reset();
    memory_.emplace(faults.stuck_bits);
    board_.emplace(test_.machine(), *memory_, nullptr, faults);
  }
  void SetUp() override { plug({}); }

  // Members are destroyed in reverse order: the board first, then the memory under it, then the
  // machine it is plugged into. Keep this order of declaration.
  TestMachine test_;
  std::optional<emuboard::BoardMemory> memory_;
  std::optional<emuboard::BoardPorts> board_;
};

// ---- test 1 --------------------------------------------------------------------------------

TEST_F(BoardUnderTest, CountersOfASoundBoardReadBack0x333) { EXPECT_EQ(test_counters(), 0x333); }

class CounterBit : public BoardUnderTest, public ::testing::WithParamInterface<std::uint8_t> {};

// The parameter is the number of the counter bit that the board lacks. With bit 4 missing the
// check reads 0x333 & ~0x10 = 0x323.
TEST_P(CounterBit, AMissingBitThat0x333HasFailsTheCheck) {
  emuboard::Faults faults;
  faults.counter_bit = GetParam();
  plug(faults);
  EXPECT_EQ(test_counters(), 0x333 & ~(1U << GetParam()));
}

// 0x333 is 11 0011 0011 in binary, so these six are its set bits and losing one of them changes
// the reading.
INSTANTIATE_TEST_SUITE_P(BitsOf0x333, CounterBit, ::testing::Values(0, 1, 4, 5, 8, 9));

// Bit 2 is already 0 in 0x333, so a board without it gives the same reading as a sound one.
TEST_F(BoardUnderTest, CounterBitThat0x333LacksGoesUnnoticedByTheCounterCheck) {
  emuboard::Faults faults;
  faults.counter_bit = 2;
  plug(faults);
  EXPECT_EQ(test_counters(), 0x333);
}

// Ports that answer fixed values, to see which bits the counter check looks at.
class FixedCounterPorts : public machine::PortDevice {
 public:
  FixedCounterPorts(std::uint8_t address, std::uint8_t status)
      : address_(address), status_(status) {}
  // A port other than the two under test answers 0xFF.
  std::uint8_t read(std::uint16_t port) override {
    return port == LAN_ADDRESS_PORT ? address_ : port == LAN_STATUS_PORT ? status_ : 0xFF;
  }
  // Writes change nothing, so whatever the check does to move the counters, it reads back the two
  // fixed bytes.
  void write(std::uint16_t, std::uint8_t) override {}

 private:
  std::uint8_t address_;
  std::uint8_t status_;
};

// The result is the low four bits of the status above the eight of the address. Status 0xF3 gives
// 3 and address 0x33 follows, so the reading is 0x333; status 0x02 with the same address gives
// 0x233.
struct CounterReading {
  std::uint8_t address;
  std::uint8_t status;
  std::uint16_t result;
};

// A case shown as the two bytes the ports answer.
void PrintTo(const CounterReading& reading, std::ostream* out) {
  // The text is 24 characters long for any two bytes, so it fits.
  char text[32];
  std::snprintf(text, sizeof text, "address 0x%02X status 0x%02X", reading.address, reading.status);
  *out << text;
}

class CounterPorts : public ::testing::TestWithParam<CounterReading> {};

// Stands on a bare TestMachine, not on the board fixture, because these ports take the board's
// place on the bus.
TEST_P(CounterPorts, OnlyTheLowFourStatusBitsCount) {
  TestMachine test;
  FixedCounterPorts ports(GetParam().address, GetParam().status);
  test.bus().claim(LAN_STATUS_PORT, LAN_DATA_PORT, ports);
  EXPECT_EQ(test_counters(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Readings, CounterPorts,
                         ::testing::Values(CounterReading{0x33, 0xF3, 0x333},
                                           CounterReading{0x33, 0x83, 0x333},
                                           CounterReading{0x33, 0x02, 0x233},
                                           CounterReading{0x32, 0x03, 0x332},
                                           CounterReading{0xFF, 0xFF, 0xFFF}));

// With nothing plugged in, the check reads ports that no device has claimed. The test asks only
// that the reading differs from 0x333, not for a particular value.
TEST(CounterCheckWithoutBoard, FloatingPortsFail) {
  TestMachine test;
  EXPECT_NE(test_counters(), 0x333);
}

// ---- tests 2 and 3 ---------------------------------------------------------------------------

// The location the memory check reports for one stuck bit, worked out from the pattern: the
// first word whose written byte has another value in that bit, or nothing when none has.
std::optional<int> expected_failure(std::uint16_t start, const emuboard::StuckBit& stuck) {
  for (int k = 0; k < MEMORY_WORDS; ++k) {
    // Word k of the pattern is start + k, kept to 16 bits. It lies at byte 2k, low byte first.
    const auto word = static_cast<std::uint16_t>(start + k);
    const int byte_address = 2 * k;
    // Picks the byte of this word that falls on the stuck address, or -1 when the address belongs
    // to another word.
    const int byte = stuck.address == byte_address       ? word & 0xFF
                     : stuck.address == byte_address + 1 ? word >> 8
                                                         : -1;
    // The check fails where the written bit differs from the stuck value. For address 0x155, bit 3
    // stuck at 1, the word is k = 170, its stage 1 high byte is 0x00 with bit 3 clear, and the
    // location is 340 (0x154), the word's even address.
    if (byte >= 0 && (((byte >> stuck.bit) & 1) != 0) != stuck.value) return 2 * k;
  }
  return std::nullopt;
}

std::string failure_line(int location) {
  return "FAILED at location " + std::to_string(location) + "\n\n";
}

TEST_F(BoardUnderTest, BothMemoryStagesPassOnASoundBoard) {
  test_memory(MEMORY_STAGE_1_START, MEMORY_WORDS);
  test_memory(MEMORY_STAGE_2_START, MEMORY_WORDS);
  EXPECT_EQ(test_.output(), "PASSED\nPASSED\n");
}

// The first two words are 0xEFFF and 0xF000, stored low byte first: FF EF 00 F0. The step between
// them carries into the high byte.
TEST_F(BoardUnderTest, StageTwoLeavesItsPatternInMemory) {
  test_memory(MEMORY_STAGE_2_START, MEMORY_WORDS);
  // The check has moved the board's address, so it goes back to 0 before the read.
  board_set_address(0);
  std::uint8_t first[4] = {};
  board_read(first, 4);
  EXPECT_EQ(first[0], 0xFF);
  EXPECT_EQ(first[1], 0xEF);
  EXPECT_EQ(first[2], 0x00);
  EXPECT_EQ(first[3], 0xF0);
}

// The fault is given as address, bit and the value that the bit is stuck at.
struct StuckCase {
  const char* name;
  emuboard::StuckBit stuck;
};

class StuckMemory : public BoardUnderTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckMemory, FailsAtTheFirstWordThatCannotHoldThePattern) {
  const emuboard::StuckBit stuck = GetParam().stuck;
  emuboard::Faults faults;
  faults.stuck_bits = {stuck};
  plug(faults);
  const std::optional<int> stage_1 = expected_failure(MEMORY_STAGE_1_START, stuck);
  const std::optional<int> stage_2 = expected_failure(MEMORY_STAGE_2_START, stuck);
  // A stuck bit that agrees with both patterns would go unseen. Stopping here also keeps *stage_2
  // below from being read when it is empty.
  ASSERT_TRUE(stage_1 || stage_2) << "the case must be one that the check can see";

  // Both stages run in one routine because a failing stage ends the program: when stage 1 fails,
  // stage 2 does not run and prints nothing.
  const bool ended = TestMachine::ends_program([] {
    test_memory(MEMORY_STAGE_1_START, MEMORY_WORDS);
    test_memory(MEMORY_STAGE_2_START, MEMORY_WORDS);
  });
  EXPECT_TRUE(ended);
  // A fault seen in stage 1 leaves its line alone on the screen; one seen only in stage 2 comes
  // after the PASSED of stage 1.
  const std::string expected =
      stage_1 ? failure_line(*stage_1) : "PASSED\n" + failure_line(*stage_2);
  EXPECT_EQ(test_.output(), expected);
}

// In "only_stage_two_sees_it", byte 0x801 is the high byte of word 0x400. Stage 1 writes 0x04
// there, whose bit 7 is 0 like the stuck bit; stage 2 writes 0xF3, whose bit 7 is 1, and fails at
// 2048.
INSTANTIATE_TEST_SUITE_P(Bits, StuckMemory,
                         ::testing::Values(StuckCase{"first_word_low_byte", {0x000, 0, true}},
                                           StuckCase{"first_word_high_byte", {0x001, 3, true}},
                                           StuckCase{"last_word_high_byte", {0xFFF, 0, false}},
                                           StuckCase{"last_word_low_byte", {0xFFE, 7, false}},
                                           StuckCase{"middle_high_byte_reports_its_word",
                                                     {0x155, 3, true}},
                                           StuckCase{"only_stage_two_sees_it", {0x801, 7, false}},
                                           StuckCase{"stage_two_first_word", {0x001, 7, false}}),
                         [](const auto& test_case) { return test_case.param.name; });

// Holds the helper to literal numbers, since the cases above take their expectations from it. Byte
// 0xFFF belongs to word 2047, hence 4094.
TEST(MemoryCheckLocations, LastWordIsReportedAt4094) {
  EXPECT_EQ(expected_failure(MEMORY_STAGE_1_START, {0xFFF, 0, false}), 4094);
  EXPECT_EQ(expected_failure(MEMORY_STAGE_2_START, {0x801, 7, false}), 2048);
}

// ---- test 6 --------------------------------------------------------------------------------

TEST_F(BoardUnderTest, InterruptCheckSeesTheBoardInterruptAndLeavesTheHandlerAttached) {
  EXPECT_EQ(test_interrupt(), INTERRUPT_HANDLED);
  EXPECT_TRUE(test_.machine().board_handler_attached());
  // The vector still points at the handler after the check, so later tests of the battery can go
  // on receiving the board's interrupts.
  EXPECT_EQ(pc::get_vector(machine::BOARD_INTERRUPT_VECTOR), board_interrupt_handler);
  EXPECT_TRUE(test_.machine().interrupts().enabled());
}

TEST_F(BoardUnderTest, InterruptCheckFailsWhenTheBoardNeverInterrupts) {
  emuboard::Faults faults;
  faults.no_interrupt = true;
  plug(faults);
  interrupt_flag = INTERRUPT_HANDLED;  // a stale flag must not pass the check
  EXPECT_EQ(test_interrupt(), 0);
}

// What the processor does during the interrupt check: the firmware call that attaches the
// handler with interrupts off, then exactly twelve writes of the command port with them on; a
// board that interrupts on each write has the handler enter the return service each time.
struct InterruptRun {
  const char* name;
  bool board_interrupts;
  std::uint16_t expected_flag;
};

class InterruptDiscipline : public BoardUnderTest,
                            public ::testing::WithParamInterface<InterruptRun> {};

TEST_P(InterruptDiscipline, AttachesWithInterruptsOffThenWritesTheCommandPortTwelveTimes) {
  emuboard::Faults faults;
  faults.no_interrupt = !GetParam().board_interrupts;
  plug(faults);
  // Drops what was logged before the check, so that the whole log can be compared with one string.
  test_.log().clear();
  EXPECT_EQ(test_interrupt(), GetParam().expected_flag);
  // The firmware points the board's vector (0D) at the handler inside the call.
  std::string expected = "int F4 off, vector 0D off";
  // On a board that interrupts, each write is followed by the handler's call of 0xEE with "off",
  // since the processor clears the interrupt flag as it enters a handler.
  for (int write = 0; write < 12; ++write) {
    expected += ", out 122 00 on";
    if (GetParam().board_interrupts) expected += ", int EE off";
  }
  std::size_t command_port_writes = 0;
  for (const testing_support::ProcessorEvent& event : test_.log().events()) {
    if (event.kind == testing_support::ProcessorEvent::Kind::port_write &&
        event.number == LAN_COMMAND_PORT) {
      ++command_port_writes;
    }
  }
  EXPECT_EQ(command_port_writes, 12U) << "the check writes the command port twelve times";
  EXPECT_EQ(test_.log().text(), expected)
      << "the handler is attached through 0xF4 with interrupts off, they are on again for the "
         "twelve writes, and each board interrupt enters 0xEE";
  EXPECT_TRUE(test_.machine().interrupts().enabled());
}

INSTANTIATE_TEST_SUITE_P(Boards, InterruptDiscipline,
                         ::testing::Values(InterruptRun{"interrupting", true, INTERRUPT_HANDLED},
                                           InterruptRun{"silent", false, 0}),
                         [](const auto& test_case) { return test_case.param.name; });

// A global, because an interrupt vector takes a plain function that cannot capture anything.
std::uint16_t flag_at_return_service;

void probe_return_service() { flag_at_return_service = interrupt_flag; }

TEST_F(BoardUnderTest, BoardHandlerEntersTheReturnServiceFirstThenSetsTheFlag) {
  // The probe replaces the firmware's return service, so it runs at the very point where the
  // handler enters 0xEE and can record the flag as it stands there.
  pc::set_vector(machine::FIRMWARE_RETURN_SERVICE, probe_return_service);
  testing_support::attach_board_handler(board_interrupt_handler);
  interrupt_flag = 0;
  // A value that differs from 0, so the test also fails if the probe was not run at all.
  flag_at_return_service = 0x1234;
  test_.log().clear();
  test_.machine().raise_board_interrupt();
  EXPECT_EQ(test_.log().text(), "int EE off") << "the handler's one firmware call is 0xEE";
  EXPECT_EQ(flag_at_return_service, 0) << "0xEE comes before the flag is set";
  EXPECT_EQ(interrupt_flag, INTERRUPT_HANDLED);
}

// ---- test 7 --------------------------------------------------------------------------------

TEST_F(BoardUnderTest, WireModificationKeepsTheCounterStill) {
  board_set_address(0x080);
  EXPECT_EQ(test_wire_modification(), WIRE_MOD_PRESENT);
}

TEST_F(BoardUnderTest, MissingWireModificationFails) {
  emuboard::Faults faults;
  faults.no_wire_mod = true;
  plug(faults);
  // Same start address as in the passing test, so that the missing modification is the only
  // difference between the two.
  board_set_address(0x080);
  EXPECT_EQ(test_wire_modification(), 0);
}

}  // namespace
