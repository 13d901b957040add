// The board's processor thread and the CPUs it may share with the program.
#include "emuboard/device/processor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <string>

#include "emuboard/device/device_clock.h"
#include "support/named_case.h"

namespace {

using testing_support::PrintTo;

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
