// Device time: the stepped clock that tests move by hand, and the host's clock behind the same
// interface.
#include "emuboard/device/device_clock.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "support/eventually.h"

namespace {

using emuboard::DeviceClock;
using emuboard::SteppedClock;
using std::chrono::milliseconds;
using testing_support::eventually;

// Something that waits on a clock, until a deadline or until told, on a thread of its own.
class Waiter {
 public:
  Waiter(DeviceClock& clock, DeviceClock::Time deadline)
      : clock_(clock), result_(std::async(std::launch::async, [this, deadline] {
          // The lock is held on entry to the wait, and told_ is read and written only under
          // mutex_, so a tell() cannot slip in between the check and the sleep.
          std::unique_lock lock(mutex_);
          const bool done = clock_.wait_until(lock, changed_, deadline, [this] { return told_; });
          return Ended{done, clock_.now()};
        })) {}
  ~Waiter() { tell(); }  // so that a failed test does not leave it waiting
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void tell() {
    {
      const std::lock_guard lock(mutex_);
      told_ = true;
    }
    changed_.notify_all();
  }
  // A wait of zero polls without blocking. Call it before result(), since get() leaves the future
  // without a state to ask about.
  bool ended() const { return result_.wait_for(milliseconds(0)) == std::future_status::ready; }

  struct Ended {
    bool done;
    DeviceClock::Time at;
  };
  // Blocks until the wait is over and uses up the future, so it can be called once per Waiter.
  Ended result() { return result_.get(); }

 private:
  DeviceClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool told_ = false;
  // Declared last on purpose: the thread starts here, when the mutex, condition variable and flag
  // already exist. It is also destroyed first, and the destructor of a future from std::async
  // blocks until the thread is done with them.
  std::future<Ended> result_;
};

TEST(emuboard_device_clock, AWaitEndsAtItsDeadlineOnlyWhenTimeIsMovedThere) {
  SteppedClock clock;
  Waiter waiter(clock, milliseconds(10));
  // Time may move only once the thread is asleep. Otherwise the wait could begin with the clock
  // already at 10 and end without having slept.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // 6 falls short of the deadline and 6 + 4 = 10 meets it; a wait that ended on the first step
  // would report 6.
  clock.advance(milliseconds(6));
  clock.advance(milliseconds(4));
  const Waiter::Ended ended = waiter.result();
  EXPECT_FALSE(ended.done);
  EXPECT_EQ(ended.at, milliseconds(10)) << "not one step sooner";
  EXPECT_EQ(clock.sleepers(), 0U);
}

TEST(emuboard_device_clock, AWaitEndsWhenItsConditionHoldsWithTimeStandingStill) {
  SteppedClock clock;
  Waiter waiter(clock, milliseconds(10));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  waiter.tell();
  const Waiter::Ended ended = waiter.result();
  EXPECT_TRUE(ended.done);
  EXPECT_EQ(ended.at, milliseconds(0));
}

TEST(emuboard_device_clock, TimeMovesToTheEarliestDeadlineOfTheWaitsInProgress) {
  SteppedClock clock;
  Waiter late(clock, milliseconds(30));
  Waiter early(clock, milliseconds(10));
  Waiter forever(clock, DeviceClock::NEVER);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 3; }));

  ASSERT_TRUE(clock.advance_to_next_deadline());
  EXPECT_EQ(clock.now(), milliseconds(10));
  // Taking the result also makes sure this wait is over, which leaves 30 and NEVER for the next
  // move.
  EXPECT_EQ(early.result().at, milliseconds(10));
  ASSERT_TRUE(clock.advance_to_next_deadline());
  EXPECT_EQ(late.result().at, milliseconds(30));
  // A wait without a deadline gives time no place to move to.
  EXPECT_FALSE(clock.advance_to_next_deadline());
  EXPECT_EQ(clock.now(), milliseconds(30));
  EXPECT_FALSE(forever.ended());
  forever.tell();
  EXPECT_TRUE(forever.result().done);
}

TEST(emuboard_device_clock, TheHostClockEndsAPastDeadlineAtOnceAndWaitsForTheCondition) {
  DeviceClock& clock = emuboard::real_clock();
  Waiter past(clock, clock.now() - milliseconds(1));
  EXPECT_FALSE(past.result().done);
  // No need to wait for the thread to sleep first: if tell() comes earlier, the condition already
  // holds when the wait begins.
  Waiter forever(clock, DeviceClock::NEVER);
  forever.tell();
  EXPECT_TRUE(forever.result().done);
}

}  // namespace
