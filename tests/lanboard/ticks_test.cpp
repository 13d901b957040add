// The tick counter: the handler that counts it down, its installation, and delay.
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver_test.h"
#include "machine/pc.h"

namespace lanboard_test {
namespace {

// Base of the plain tests in this suite and of the parameterised fixtures Delay and
// HookDiscipline, so both kinds reach the interrupt controller the same way.
class TickCounter : public DriverTest {
 protected:
  machine::InterruptController& interrupts() { return machine().interrupts(); }
};

// One call of delay. The expected start is 50 for each unit in the low byte of units, and the
// expected ticks are one fewer, because delay returns when the counter reads 1, not 0: 3 units
// store 150 and take 149 ticks.
struct DelayCase {
  std::uint16_t units;
  std::uint64_t tick_period;  // steps from one tick to the next
  std::uint16_t expected_start;
  std::uint32_t expected_ticks;
};

std::ostream& operator<<(std::ostream& out, const DelayCase& c) {
  return out << "delay(0x" << std::hex << c.units << std::dec << "), a tick every " << c.tick_period
             << " steps";
}

class Delay : public TickCounter, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(Delay, StoresFiftyTicksAUnitAndReturnsAtTheTickThatReachesOne) {
  const DelayCase& c = GetParam();
  hook_tick_interrupt();
  // Step 1 is the store, step 2 the first look at the counter. The ticks are counted from the
  // store on: one that comes with the store's own step counts down what was there before.
  std::optional<std::uint16_t> start;
  // With a tick at every step, the order within a step decides the figures. For one unit, 50 and
  // 49 come out only if this look runs before the tick of step 2 and the at_store reading runs
  // after the tick of step 1, so the three registrations stand in this order.
  test_.clock().after_steps(2, [&] { start = tick_counter; });
  tick_every(c.tick_period);
  std::optional<std::uint32_t> at_store;
  test_.clock().after_steps(1, [&] { at_store = ticks(); });

  delay(c.units);
  EXPECT_EQ(start, c.expected_start);
  ASSERT_TRUE(at_store);
  EXPECT_EQ(ticks() - *at_store, c.expected_ticks);
  // Stops the scheduled ticks first, so that none falls between the return of delay and the
  // reading of the counter.
  test_.clock().clear();
  EXPECT_EQ(counter_now(), 1);
}

// 0x0103 must behave as 3, since the high byte of the units does not count. 255 is the largest low
// byte: 255 * 50 = 12750 still fits the 16-bit counter. A tick every 7 steps makes the wait longer
// but not the number of ticks.
INSTANTIATE_TEST_SUITE_P(Units, Delay,
                         ::testing::Values(DelayCase{1, 1, 50, 49}, DelayCase{3, 1, 150, 149},
                                           DelayCase{3, 7, 150, 149},
                                           DelayCase{0x0103, 1, 150, 149},
                                           DelayCase{255, 1, 12750, 12749}));

// A low byte of zero means no wait, even under a high byte that is not zero. No clock step may
// pass, so delay neither stores to the counter nor looks at it.
TEST_F(TickCounter, DelayOfZeroUnitsReturnsAtOnce) {
  hook_tick_interrupt();
  tick_every(1);
  for (const std::uint16_t units : std::array<std::uint16_t, 3>{0x0000, 0x0100, 0xFF00}) {
    delay(units);
    EXPECT_EQ(test_.clock().steps(), 0U) << "units " << units;
  }
  EXPECT_EQ(ticks(), 0U);
}

TEST_F(TickCounter, TickThatFallsDueDuringTheExchangeIsTakenByTheNewHandler) {
  // The tick comes while interrupts are off, as they are while the vectors change hands.
  pc::disable();
  // Held back while interrupts are off. It is delivered once the hook turns them on, by which time
  // the vector leads to tick_handler; the counter then goes from 0 to 0xFFFF.
  machine().tick();
  hook_tick_interrupt();
  EXPECT_TRUE(interrupts().enabled());
  EXPECT_EQ(interrupts().vector(TICK_INTERRUPT), tick_handler);
  EXPECT_EQ(counter_now(), 0xFFFF);
  EXPECT_EQ(ticks(), 1U);  // and passed on to the platform
}

// What the previous handler found each time the chain entered it.
struct ChainEntry {
  std::uint16_t counter;
  machine::Registers registers;
  bool interrupts_enabled;
};
// Global because an interrupt handler is a plain function and can carry no state of its own. A
// test that uses it must clear it first.
std::vector<ChainEntry> chain_entries;

void previous_tick_handler() {
  machine::InterruptController& interrupts = machine::Machine::current().interrupts();
  // Copies the values at entry, so that what happens after the chain returns cannot alter the
  // record.
  chain_entries.push_back(ChainEntry{tick_counter, interrupts.cpu(), interrupts.enabled()});
}

std::string shown(const machine::Registers& r) {
  char text[48];
  std::snprintf(text, sizeof text, "ax %04X bx %04X cx %04X dx %04X", r.ax, r.bx, r.cx, r.dx);
  return text;
}

TEST_F(TickCounter, EachTickCountsDownThenChainsWithTheInterruptedCodesRegisters) {
  chain_entries.clear();
  // Must come before the hook, which moves whatever handler it finds here to the chain interrupt.
  interrupts().set_vector(TICK_INTERRUPT, previous_tick_handler);
  hook_tick_interrupt();
  EXPECT_EQ(interrupts().vector(TICK_INTERRUPT), tick_handler);
  EXPECT_EQ(interrupts().vector(TICK_CHAIN_INTERRUPT), previous_tick_handler);

  const machine::Registers interrupted{0x1111, 0x2222, 0x3333, 0x4444};
  interrupts().cpu() = interrupted;
  tick_counter = 10;
  test_.log().clear();
  for (int tick = 0; tick < 3; ++tick) machine().tick();

  EXPECT_EQ(test_.log().text(), "int 4B off, int 4B off, int 4B off")
      << "each tick passes on through the chain interrupt, and only that";
  ASSERT_EQ(chain_entries.size(), 3U);
  for (std::size_t i = 0; i < chain_entries.size(); ++i) {
    SCOPED_TRACE("tick " + std::to_string(i + 1));
    const ChainEntry& entry = chain_entries[i];
    // From 10, the three entries must read 9, 8 and 7.
    EXPECT_EQ(entry.counter, 9 - i) << "the counter goes down before the previous handler runs";
    EXPECT_EQ(shown(entry.registers), shown(interrupted))
        << "the previous handler must find the interrupted code's registers";
    EXPECT_FALSE(entry.interrupts_enabled) << "the whole tick runs with interrupts off";
  }
  EXPECT_EQ(shown(interrupts().cpu()), shown(interrupted))
      << "after a tick every register holds the interrupted code's value";
  EXPECT_TRUE(interrupts().enabled()) << "and the interrupt flag is as it was";
}

class HookDiscipline : public TickCounter, public ::testing::WithParamInterface<bool> {};

TEST_P(HookDiscipline, BothVectorsChangeWithInterruptsOffAndTheyAreOnAfter) {
  // The parameter is the interrupt state at the call. The log is cleared after this, so it holds
  // what the hook itself does.
  if (!GetParam()) pc::disable();
  test_.log().clear();
  hook_tick_interrupt();
  EXPECT_EQ(test_.log().text(), "vector 56 off, vector 4B off")
      << "no tick may find either vector half exchanged";
  EXPECT_TRUE(interrupts().enabled()) << "interrupts are on on return, whatever they were before";
}

INSTANTIATE_TEST_SUITE_P(InterruptsAtTheCall, HookDiscipline, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "On" : "Off"; });

TEST_F(TickCounter, InstallingTwiceKeepsTheFirstPreviousHandler) {
  const machine::InterruptHandler platform = interrupts().vector(TICK_INTERRUPT);
  hook_tick_interrupt();
  hook_tick_interrupt();
  EXPECT_EQ(interrupts().vector(TICK_INTERRUPT), tick_handler);
  // Were tick_handler its own previous handler, the next tick would never end.
  ASSERT_EQ(interrupts().vector(TICK_CHAIN_INTERRUPT), platform);
  tick_counter = 100;
  // One tick must count once, from 100 to 99, and reach the platform once, although the hook ran
  // twice.
  machine().tick();
  EXPECT_EQ(counter_now(), 99);
  EXPECT_EQ(ticks(), 1U);
}

TEST_F(TickCounter, CounterRunsOnThroughZeroAndALaterDelayStartsAfresh) {
  hook_tick_interrupt();
  tick_counter = 1;
  machine().tick();
  EXPECT_EQ(counter_now(), 0);
  machine().tick();
  EXPECT_EQ(counter_now(), 0xFFFF);
  machine().tick();
  EXPECT_EQ(counter_now(), 0xFFFE);

  tick_every(1);
  // Read before the store, unlike in the Delay test, so the tick that falls on the store's step is
  // included: 50 here, 49 there.
  const std::uint32_t before = ticks();
  delay(1);
  EXPECT_EQ(ticks() - before, 50U) << "one with the store's own step, then 49";
}

}  // namespace
}  // namespace lanboard_test
