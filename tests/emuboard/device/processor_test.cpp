// The board's processor thread: its handshake with the threads that hand it work and ring it,
// the turns it gives its parts, and the CPUs it may share with the program.
#include "emuboard/device/processor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "emuboard/device/device_clock.h"
#include "support/eventually.h"
#include "support/named_case.h"

namespace {

using emuboard::DeviceClock;
using std::chrono::seconds;
using testing_support::eventually;
using testing_support::PrintTo;

constexpr std::chrono::seconds PATIENCE{5};

// A part that counts its turns and keeps the events of the last. Its descriptor and deadline
// are the processor thread's, as a part's are; a deadline that has come is taken at the turn.
class Turns final : public emuboard::Processor::Part {
 public:
  explicit Turns(const DeviceClock& clock) : clock_(clock) {}
  int descriptor() const override { return fd; }
  DeviceClock::Time deadline() const override { return due; }
  void serve(short events) override {
    if ((events & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof count);
    }
    if (clock_.now() >= due) due = DeviceClock::NEVER;
    last_events.store(events);
    turns.fetch_add(1);
  }

  int fd = -1;
  DeviceClock::Time due = DeviceClock::NEVER;
  std::atomic<int> turns{0};
  std::atomic<short> last_events{0};

 private:
  const DeviceClock& clock_;
};

// A processor on a stepped clock with one part attached: while the processor sleeps on the
// clock (a wait with a deadline), clock.sleepers() is 1.
class ProcessorHandshake : public ::testing::Test {
 protected:
  ProcessorHandshake() {
    processor_.run([this] { processor_.attach(part_); });
  }
  ~ProcessorHandshake() override {
    processor_.run([this] { processor_.detach(part_); });
  }
  bool asleep() const {
    return eventually([this] { return clock_.sleepers() == 1; });
  }
  // What the work handed in did, in order; from any thread.
  void note(const std::string& step) {
    const std::lock_guard lock(steps_mutex_);
    steps_.push_back(step);
  }
  std::vector<std::string> steps() {
    const std::lock_guard lock(steps_mutex_);
    return steps_;
  }

  emuboard::SteppedClock clock_;
  Turns part_{clock_};
  emuboard::Processor processor_{clock_};

 private:
  std::mutex steps_mutex_;
  std::vector<std::string> steps_;
};

// Each ring gives every part one turn, whether it finds the thread asleep in poll or awake: on
// the stepped clock the thread sleeps at once, on the host's (with another CPU) it first looks
// for work a while. A ring lost between the thread's last look and its sleep would leave a
// round without its turn.
TEST(ProcessorRing, EachRingGivesThePartsATurnWhetherTheThreadSleepsOrLooks) {
  emuboard::SteppedClock stepped;
  struct Clock {
    const char* name;
    DeviceClock& clock;
  };
  for (const Clock& c : {Clock{"stepped", stepped}, Clock{"host", emuboard::real_clock()}}) {
    SCOPED_TRACE(c.name);
    Turns part(c.clock);
    emuboard::Processor processor(c.clock);
    processor.run([&] { processor.attach(part); });
    const int before = part.turns;
    constexpr int ROUNDS = 1000;
    for (int round = 1; round <= ROUNDS; ++round) {
      processor.ring();
      // Looked for without a pause, so that the next ring comes as the thread goes to sleep.
      const auto until = std::chrono::steady_clock::now() + PATIENCE;
      while (part.turns < before + round && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      ASSERT_GE(part.turns, before + round) << "round " << round << " had no turn";
    }
    processor.run([&] { processor.detach(part); });
    // One turn for each ring, and one for the ring of the work that detached the part.
    EXPECT_EQ(part.turns, before + ROUNDS + 1);
    EXPECT_EQ(part.last_events, 0);
  }
}

// A ring ends the thread's sleep before a part's deadline, with a turn for every part but no
// move of time; the deadline, once the clock reaches it, gives a turn of its own, and until
// then the thread sleeps again.
TEST_F(ProcessorHandshake, ARingEndsTheSleepBeforeADeadlineWhichGivesATurnOfItsOwn) {
  processor_.run([this] { part_.due = clock_.now() + seconds(1); });
  ASSERT_TRUE(asleep());
  const int turns = part_.turns;
  processor_.ring();
  ASSERT_TRUE(eventually([&] { return part_.turns == turns + 1; }));
  EXPECT_EQ(part_.last_events, 0);
  EXPECT_EQ(clock_.now(), DeviceClock::Time{0});
  ASSERT_TRUE(asleep());
  EXPECT_EQ(part_.turns, turns + 1) << "a turn before the deadline";

  ASSERT_TRUE(clock_.advance_to_next_deadline());
  EXPECT_EQ(clock_.now(), seconds(1));
  ASSERT_TRUE(eventually([&] { return part_.turns == turns + 2; }));
  EXPECT_EQ(processor_.run([this] { return part_.due; }), DeviceClock::NEVER);
}

// Input on a part's descriptor gives that part its turn with what poll saw, and no other part
// one.
TEST_F(ProcessorHandshake, InputGivesTheTurnToThePartWhoseDescriptorHasIt) {
  Turns reader(clock_);
  reader.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(reader.fd, 0);
  processor_.run([&] {
    processor_.attach(reader);
    part_.due = clock_.now() + seconds(1);  // so that the thread's sleep is seen
  });
  ASSERT_TRUE(asleep());
  const int turns = part_.turns;
  const int reads = reader.turns;
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(reader.fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_TRUE(eventually([&] { return reader.turns == reads + 1; }));
  EXPECT_NE(reader.last_events & POLLIN, 0);
  ASSERT_TRUE(asleep());
  EXPECT_EQ(reader.turns, reads + 1);
  EXPECT_EQ(part_.turns, turns) << "a turn for a part that had nothing";
  processor_.run([&] { processor_.detach(reader); });
  ::close(reader.fd);
}

// Work handed in on the processor's thread (a nested call) runs there at once; from another
// thread it runs on the processor's, and its result or what it threw reaches the caller,
// after which the thread goes on.
TEST_F(ProcessorHandshake, WorkRunsOnTheThreadAndItsResultOrThrowReachesTheCaller) {
  EXPECT_FALSE(processor_.on_thread());
  const int result = processor_.run([&] {
    note(processor_.on_thread() ? "outer on the thread" : "outer elsewhere");
    const int inner = processor_.run([&] {
      note("inner");
      return 2;
    });
    note("outer ends");
    return inner + 1;
  });
  EXPECT_EQ(result, 3);
  EXPECT_EQ(steps(), (std::vector<std::string>{"outer on the thread", "inner", "outer ends"}));
  EXPECT_THROW(processor_.run([]() -> int { throw std::runtime_error("refused"); }),
               std::runtime_error);
  EXPECT_EQ(processor_.run([] { return 7; }), 7);
}

// Work handed in while the thread waits in the middle of other work (an exchange waiting for
// its answer) waits until that work ends, and then runs without a further ring: its caller
// rings once, and the wait within the other work takes that ring, giving the parts their turn.
TEST_F(ProcessorHandshake, WorkHandedInDuringANestedWaitRunsOnceTheOuterWorkEnds) {
  const DeviceClock::Time until = clock_.now() + seconds(1);
  std::future<bool> outer = std::async(std::launch::async, [&] {
    return processor_.run([&] {
      note("outer waits");
      const bool done = processor_.serve_until([] { return false; }, until);
      note("outer ends");
      return done;
    });
  });
  ASSERT_TRUE(asleep());
  const int turns = part_.turns;
  std::future<void> inner =
      std::async(std::launch::async, [&] { processor_.run([&] { note("inner"); }); });
  ASSERT_TRUE(eventually([&] { return part_.turns == turns + 1 && clock_.sleepers() == 1; }));
  EXPECT_EQ(inner.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(steps(), std::vector<std::string>{"outer waits"});

  clock_.advance(seconds(1));
  ASSERT_EQ(outer.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_FALSE(outer.get());
  const bool ran = inner.wait_for(PATIENCE) == std::future_status::ready;
  if (!ran) processor_.ring();  // lets the test end rather than hang
  EXPECT_TRUE(ran) << "the work handed in waited for another ring";
  inner.get();
  EXPECT_EQ(steps(), (std::vector<std::string>{"outer waits", "outer ends", "inner"}));
}

// Confines the calling thread (and the threads it starts) to `cpus` while it lives.
class Confined {
 public:
  explicit Confined(const cpu_set_t& cpus) {
    ok_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0 &&
          ::sched_setaffinity(0, sizeof cpus, &cpus) == 0;
  }
  ~Confined() { ::sched_setaffinity(0, sizeof before_, &before_); }
  Confined(const Confined&) = delete;
  Confined& operator=(const Confined&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_{};
  bool ok_ = false;
};

struct Cpus {
  const char* name;
  bool alone;  // confined to one CPU, else to every CPU the test may use
  int policy;  // the board thread's scheduling policy
};

// Alone on one CPU the board's thread must not take the CPU from the thread whose datagram or
// ring woke it (a woken SCHED_BATCH thread waits for the running one to wait); beside other
// CPUs it must wake as any thread does, or a busy program would hold up its board.
const Cpus CASES[] = {
    {"OneCpu", true, SCHED_BATCH},
    {"SeveralCpus", false, SCHED_OTHER},
};

class ProcessorCpus : public ::testing::TestWithParam<Cpus> {};

TEST_P(ProcessorCpus, TheBoardThreadYieldsToItsWakerOnlyWhenAlone) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (!GetParam().alone && CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU only";
  cpu_set_t chosen = allowed;
  if (GetParam().alone) {
    CPU_ZERO(&chosen);
    for (std::size_t cpu = 0; cpu < std::size_t{CPU_SETSIZE}; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &chosen);
        break;
      }
    }
  }
  const Confined confined(chosen);
  ASSERT_TRUE(confined.ok());
  emuboard::Processor processor(emuboard::real_clock());
  EXPECT_EQ(processor.run([] { return ::sched_getscheduler(0); }), GetParam().policy);
}

INSTANTIATE_TEST_SUITE_P(Cpus, ProcessorCpus, ::testing::ValuesIn(CASES),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
