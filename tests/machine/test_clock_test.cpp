/*
 * Drives a TestClock by hand and checks when its scheduled actions run, by noting the step count
 * inside them. The actions capture the clock and local variables by reference, so they are stepped
 * only while those are alive.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "machine/test_clock.h"

namespace {

TEST(TestClock, ActionsRunJustBeforeTheirStep) {
  machine::TestClock clock;
  std::vector<std::uint64_t> seen;
  // Adding 100 tells this action's entry from the periodic one's: it runs once at step 2, the
  // other at 3 and 6 of the 7 steps.
  clock.after_steps(2, [&] { seen.push_back(100 + clock.steps()); });
  clock.every_steps(3, [&] { seen.push_back(clock.steps()); });
  for (int i = 0; i < 7; ++i) clock.step();
  // The clock has counted the step that is about to be made when its action runs.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{102, 3, 6}));
}

TEST(TestClock, AnActionsOwnAccessesAreNotSteps) {
  machine::TestClock clock;
  int runs = 0;
  clock.every_steps(1, [&] {
    ++runs;
    // Were this counted, steps() would pass 2 and the action would set itself off again without
    // end.
    clock.step();  // as if the action read a port
  });
  clock.step();
  clock.step();
  EXPECT_EQ(clock.steps(), 2U);
  EXPECT_EQ(runs, 2);
}

TEST(TestClock, AnActionScheduledByAnActionCountsFromItsOwnStep) {
  machine::TestClock clock;
  std::vector<std::uint64_t> seen;
  clock.after_steps(3, [&] {
    seen.push_back(clock.steps());
    // Scheduled during step 3, so two steps later is step 5.
    clock.after_steps(2, [&] { seen.push_back(clock.steps()); });
  });
  for (int i = 0; i < 6; ++i) clock.step();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 5}));
}

TEST(TestClock, ClearForgetsEverything) {
  machine::TestClock clock;
  int runs = 0;
  clock.every_steps(1, [&] { ++runs; });
  clock.step();
  clock.clear();
  clock.step();
  EXPECT_EQ(runs, 1);
}

}  // namespace

namespace {

TEST(TestClock, KeepsCountingAfterAnActionThrows) {
  machine::TestClock clock;
  int runs = 0;
  clock.after_steps(1, [] { throw std::runtime_error("stop the program"); });
  clock.every_steps(1, [&] { ++runs; });
  EXPECT_THROW(clock.step(), std::runtime_error);
  // Had the throw left the clock as if still inside an action, this step would be ignored and
  // steps() would stay at 1.
  clock.step();
  EXPECT_EQ(clock.steps(), 2U);
  // Only a lower bound: whether the periodic action also runs in the step that throws is left
  // open.
  EXPECT_GE(runs, 1);
}

}  // namespace
