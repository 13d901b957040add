/*
 * Checks how handlers get to run: raised interrupts obey the enabled flag, software interrupts do
 * not, and a board handler counts only once the firmware has attached it. The handlers are plain
 * functions, so they report through globals at file level, which the fixture empties before each
 * of its tests. Tests outside the fixture build their own machines, because they check what
 * remains after one ends or how ticks arrive. The last test runs the real timer and watches which
 * thread its ticks interrupt.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "machine/pc.h"
#include "support/test_machine.h"

namespace {

std::vector<int> entries;          // which handler ran, in order
std::vector<bool> enabled_inside;  // the interrupt flag as each handler saw it

void handler_one() {
  entries.push_back(1);
  enabled_inside.push_back(machine::Machine::current().interrupts().enabled());
}
void handler_two() { entries.push_back(2); }

class Interrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    entries.clear();
    enabled_inside.clear();
  }
  testing_support::TestMachine test;
  // Bound to the machine inside test, so it must stay declared after it: members are initialized
  // in declaration order.
  machine::InterruptController& interrupts = test.machine().interrupts();
};

TEST_F(Interrupts, RaisedWhileEnabledIsTakenAtOnceWithInterruptsDisabledInside) {
  interrupts.set_vector(0x60, handler_one);
  interrupts.raise(0x60);
  EXPECT_EQ(entries, std::vector<int>{1});
  EXPECT_EQ(enabled_inside, std::vector<bool>{false});
  EXPECT_TRUE(interrupts.enabled());
}

// 0x61 is raised first, yet 0x60 enters first, so held interrupts are taken by lowest vector and
// not by arrival. The two raises of 0x60 merge into one entry, giving {1, 2}. The second disable
// and enable shows that nothing stayed pending.
TEST_F(Interrupts, RaisedWhileDisabledIsHeldUntilEnabledAndTakenOnce) {
  interrupts.set_vector(0x60, handler_one);
  interrupts.set_vector(0x61, handler_two);
  pc::disable();
  interrupts.raise(0x61);
  interrupts.raise(0x60);
  interrupts.raise(0x60);
  EXPECT_TRUE(entries.empty());
  pc::enable();
  EXPECT_EQ(entries, (std::vector<int>{1, 2}));
  pc::disable();
  pc::enable();
  EXPECT_EQ(entries.size(), 2U);
}

TEST_F(Interrupts, SoftwareInterruptIgnoresTheFlagAndPassesRegisters) {
  // A handler is a bare function pointer, so this lambda can capture nothing and reaches the
  // registers through the current machine. The caller's 2 and 3 arrive in ax and bx, and the 5
  // left in dx is copied back to it.
  interrupts.set_vector(0x70, [] {
    machine::Registers& cpu = machine::Machine::current().interrupts().cpu();
    cpu.dx = static_cast<std::uint16_t>(cpu.ax + cpu.bx);
  });
  pc::disable();
  pc::Registers registers;
  registers.ax = 2;
  registers.bx = 3;
  pc::int86(0x70, registers);
  EXPECT_EQ(registers.dx, 5);
  EXPECT_FALSE(interrupts.enabled());
  pc::enable();
}

TEST_F(Interrupts, FarPointerNamesTheHandlerAndNothingElse) {
  const pc::FarPointer one = pc::far_pointer(handler_one);
  const pc::FarPointer two = pc::far_pointer(handler_two);
  EXPECT_NE(one, two);
  EXPECT_EQ(pc::far_pointer(handler_one), one);
  EXPECT_EQ(interrupts.handler_at(one), handler_one);
  EXPECT_EQ(interrupts.handler_at(two), handler_two);
  // Both halves must match: the right segment with a wrong offset finds no handler, nor does the
  // reverse.
  EXPECT_EQ(interrupts.handler_at(pc::FarPointer{one.segment, 0x0007}), nullptr);
  EXPECT_EQ(interrupts.handler_at(pc::FarPointer{0xF000, one.offset}), nullptr);
}

TEST_F(Interrupts, FirmwareAttachesTheBoardHandlerOnlyForFunctionOne) {
  test.machine().raise_board_interrupt();
  EXPECT_TRUE(entries.empty()) << "no handler is attached at boot";

  // The low byte is 2 here; the 1 sits in the high byte and must not attach the handler.
  testing_support::attach_board_handler(handler_one, 0x0102);
  test.machine().raise_board_interrupt();
  EXPECT_TRUE(entries.empty());

  testing_support::attach_board_handler(handler_one, 0xAB01);  // only AL counts
  test.machine().raise_board_interrupt();
  EXPECT_EQ(entries, std::vector<int>{1});
}

TEST_F(Interrupts, ReturnServiceChangesNoRegister) {
  // Four different values, so that a swapped register would show as well as a cleared one.
  pc::Registers registers{0x1234, 0x5678, 0x9ABC, 0xDEF0};
  const pc::Registers before = registers;
  pc::int86(machine::FIRMWARE_RETURN_SERVICE, registers);
  EXPECT_EQ(registers.ax, before.ax);
  EXPECT_EQ(registers.bx, before.bx);
  EXPECT_EQ(registers.cx, before.cx);
  EXPECT_EQ(registers.dx, before.dx);
}

TEST(MachineEnd, EveryVectorAndTheBoardLineAreRestored) {
  machine::InterruptHandler boot_timer = nullptr;
  {
    testing_support::TestMachine test(0x54);
    boot_timer = pc::get_vector(0x54);
    EXPECT_NE(boot_timer, nullptr);
    pc::set_vector(0x54, handler_two);
    pc::set_vector(0x4B, handler_one);
    testing_support::attach_board_handler(handler_one);
    EXPECT_TRUE(test.machine().board_handler_attached());
  }
  // Built only after the block above has destroyed the first machine, whose end must undo the
  // three handlers set there.
  testing_support::TestMachine next(0x54);
  EXPECT_EQ(pc::get_vector(0x54), boot_timer);
  EXPECT_EQ(pc::get_vector(0x4B), nullptr);
  EXPECT_EQ(pc::get_vector(machine::BOARD_INTERRUPT_VECTOR), nullptr);
  EXPECT_FALSE(next.machine().board_handler_attached());
}

TEST(MachineTicks, EachTickReachesThePlatformHandler) {
  testing_support::TestMachine test(0x56);
  test.machine().tick();
  test.machine().tick();
  EXPECT_EQ(test.machine().platform_ticks(), 2U);
  EXPECT_EQ(pc::firmware_ticks(), 2U);
}

}  // namespace

namespace {

std::atomic<int> ticks_seen{0};
std::atomic<bool> tick_off_main_thread{false};
pthread_t main_thread;

void note_tick() {
  if (!pthread_equal(pthread_self(), main_thread)) tick_off_main_thread = true;
  ++ticks_seen;
}

TEST(MachineTimer, TicksArriveOnTheMainThreadUntilTheMachineEnds) {
  main_thread = pthread_self();
  ticks_seen = 0;
  {
    machine::Machine running(0x56, machine::Console::capture());
    // Set before the timer starts, so that every tick reaches note_tick.
    pc::set_vector(0x56, note_tick);
    running.start_timer(200);
    // A thread started now must not take the timer's signal either.
    std::thread other([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The main line looks at the time as it waits, as every wait of a program does: a tick
    // after the first enters only once it has.
    while (ticks_seen < 20 && std::chrono::steady_clock::now() < deadline) {
      static_cast<void>(pc::firmware_ticks());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    other.join();
    EXPECT_GE(ticks_seen, 20);
    EXPECT_FALSE(tick_off_main_thread);
  }
  // Read after the machine is gone; at 200 ticks a second, the 50 ms that follow would bring about
  // ten more from a timer still running.
  const int at_end = ticks_seen;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ticks_seen, at_end) << "the timer stops with the machine";
}

}  // namespace
