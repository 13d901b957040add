// The timer's ticks reach the main line one at a time: a tick that falls due before the main
// line has looked at the time since the last one is held until it has, so that no wait for one
// value of a count-down word can miss it; ticks held when the main line stores the word count
// down what was there before; with a tap every tick enters at a step. The test clock stands in
// for the timer's signal at exact steps.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "machine/machine.h"
#include "machine/pc.h"
#include "machine/shared_word.h"
#include "machine/tap.h"
#include "support/named_case.h"
#include "support/test_machine.h"

namespace {

using testing_support::PrintTo;

constexpr std::uint8_t TIMER = 0x56;

// Counted down by the timer's handler, which then chains to the platform's, as the driver's is.
machine::SharedWord watched;
machine::InterruptHandler platform_tick = nullptr;
void count_down() {
  watched.decrement();
  platform_tick();
}

class HeldTicks : public ::testing::Test {
 protected:
  HeldTicks() {
    watched.preset(1000);
    platform_tick = test.machine().interrupts().vector(TIMER);
    test.machine().interrupts().set_vector(TIMER, count_down);
  }
  // The timer falls due `periods` times just before step `step` from now.
  void due_before(std::uint64_t step, std::uint32_t periods) {
    test.clock().after_steps(step, [this, periods] { test.machine().timer_fell_due(periods); });
  }
  std::vector<std::uint16_t> looks(int count) {
    std::vector<std::uint16_t> seen;
    for (int i = 0; i < count; ++i) seen.push_back(watched);
    return seen;
  }
  testing_support::TestMachine test{TIMER};
};

struct Expiry {
  std::uint64_t step;
  std::uint32_t periods;
};

struct LookCase {
  const char* name;
  std::vector<Expiry> expiries;
  std::vector<std::uint16_t> seen;  // by looks at steps 1, 2, ...
};

class EachLook : public HeldTicks, public ::testing::WithParamInterface<LookCase> {};

TEST_P(EachLook, SeesAtMostOneTickMoreThanTheLastAndEveryTickEntersInTheEnd) {
  for (const Expiry& expiry : GetParam().expiries) due_before(expiry.step, expiry.periods);
  EXPECT_EQ(looks(static_cast<int>(GetParam().seen.size())), GetParam().seen);
  std::uint32_t periods = 0;
  for (const Expiry& expiry : GetParam().expiries) periods += expiry.periods;
  EXPECT_EQ(test.machine().platform_ticks(), periods) << "late, never lost";
  EXPECT_EQ(test.machine().ticks_held(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, EachLook,
    ::testing::Values(LookCase{"one_period_enters_at_once", {{2, 1}}, {1000, 999, 999}},
                      // A thread held off its CPU gets one signal for several periods.
                      LookCase{"several_periods_at_once_enter_a_look_apart",
                               {{2, 4}},
                               {1000, 999, 998, 997, 996, 996}},
                      LookCase{
                          "two_signals_between_two_looks", {{2, 1}, {2, 1}}, {1000, 999, 998, 998}},
                      LookCase{"signals_while_ticks_are_held_queue_behind_them",
                               {{2, 3}, {3, 2}},
                               {1000, 999, 998, 997, 996, 995, 995}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(HeldTicks, NoTickPassesUnseenWhateverTheTimerDoes) {
  // The timer falls due a few periods at a time at random steps, as a loaded host delivers it;
  // every look of a long wait sees the word at most one below the look before.
  std::mt19937 random(30);
  std::uniform_int_distribution<std::uint32_t> periods(1, 5);
  std::uniform_int_distribution<std::uint64_t> gap(1, 8);
  std::uint32_t due = 0;
  for (std::uint64_t step = 1; step < 20'000;) {
    step += gap(random);
    const std::uint32_t count = periods(random);
    due_before(step, count);
    due += count;
  }
  std::uint16_t last = watched;
  std::uint32_t skipped = 0;
  for (int look = 0; look < 60'000; ++look) {
    const std::uint16_t now = watched;
    if (static_cast<std::uint16_t>(last - now) > 1) ++skipped;
    last = now;
  }
  EXPECT_EQ(skipped, 0U);
  EXPECT_EQ(test.machine().platform_ticks(), due);
}

TEST_F(HeldTicks, TicksHeldWhenTheWordIsStoredCountDownWhatWasThere) {
  static_cast<void>(looks(1));
  due_before(1, 1);  // enters at once: the main line has looked
  due_before(2, 3);  // held: it has not looked since
  static_cast<void>(pc::inp(0x120));
  static_cast<void>(pc::inp(0x120));
  EXPECT_EQ(test.machine().ticks_held(), 3U);
  watched = 500;
  EXPECT_EQ(test.machine().platform_ticks(), 4U) << "every held tick entered before the store";
  EXPECT_EQ(looks(3), (std::vector<std::uint16_t>{500, 500, 500})) << "the new wait is whole";
}

TEST_F(HeldTicks, PortAccessesAloneTakeNoHeldTick) {
  due_before(1, 3);
  for (int i = 0; i < 10; ++i) static_cast<void>(pc::inp(0x120));
  EXPECT_EQ(test.machine().platform_ticks(), 1U);
  // The firmware's count is a look at the time too: the next step takes one more.
  static_cast<void>(pc::firmware_ticks());
  static_cast<void>(pc::inp(0x120));
  static_cast<void>(pc::inp(0x120));
  EXPECT_EQ(test.machine().platform_ticks(), 2U);
}

// Notes the steps at which ticks enter, as a recording does.
class StepNotes final : public machine::Tap {
 public:
  std::vector<std::uint64_t> ticks;
  bool replaying() const override { return false; }
  void before_step(std::uint64_t /*step*/) override {}
  std::uint8_t port_read(std::uint16_t /*port*/, std::uint8_t value, bool /*in_handler*/) override {
    return value;
  }
  void port_written(std::uint16_t /*port*/, std::uint8_t /*value*/, bool /*in_handler*/) override {}
  void ticked(std::uint64_t step) override { ticks.push_back(step); }
  void interrupt_entered(std::uint8_t /*vector*/, std::uint64_t /*step*/) override {}
  machine::Registers service_answer(std::uint8_t /*number*/,
                                    const machine::Registers& answered) override {
    return answered;
  }
  int file_answer(machine::FileCall /*call*/, int result,
                  std::span<std::uint8_t> /*bytes*/) override {
    return result;
  }
};

TEST_F(HeldTicks, WithATapEveryTickEntersAtAStepOneALook) {
  StepNotes notes;
  test.machine().set_tap(&notes);
  due_before(2, 1);
  due_before(4, 2);
  const std::vector<std::uint16_t> seen = looks(7);
  watched = 10;  // step 8
  test.machine().set_tap(nullptr);
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{1000, 999, 999, 998, 997, 997, 997}));
  EXPECT_EQ(notes.ticks, (std::vector<std::uint64_t>{1, 3, 4}))
      << "each entered after the steps begun before it";
}

TEST(RealTimer, PeriodsThatPassWhileItsSignalWaitsAreCountedNotLost) {
  // The main thread blocks the timer's signal for a while, as a host that holds the thread off
  // its CPU does: the one signal delivered after carries every period that passed.
  machine::Machine running(TIMER, machine::Console::capture());
  running.start_timer(1000);
  sigset_t timer_signal;
  sigemptyset(&timer_signal);
  sigaddset(&timer_signal, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &timer_signal, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pthread_sigmask(SIG_UNBLOCK, &timer_signal, nullptr);
  // 200 periods passed; a quarter of them is a margin for any host.
  EXPECT_GE(running.platform_ticks() + running.ticks_held(), 50U);
}

}  // namespace
