// The idle detector: a main line that polls something unchanged is found out, on the test clock
// without any change to what it sees, and with the real timer it sleeps until the next tick or
// announced change.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/device_events.h"
#include "machine/machine.h"
#include "machine/pc.h"
#include "machine/shared_word.h"
#include "support/named_case.h"
#include "support/test_machine.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PrintTo;

constexpr std::uint8_t TIMER_INTERRUPT = 0x56;
constexpr std::uint16_t REGISTERS = 0x300;  // eight registers, 0x300-0x307
constexpr std::uint16_t ADDRESS_LOW = 0x310;
constexpr std::uint16_t ADDRESS_HIGH = 0x311;
constexpr std::uint16_t DATA = 0x312;

// Values on ports that something other than the main line sets.
class Registers : public machine::PortDevice {
 public:
  std::uint8_t read(std::uint16_t port) override { return values[port - REGISTERS].load(); }
  void write(std::uint16_t, std::uint8_t) override {}
  void set(std::size_t index, std::uint8_t value, bool announce = true) {
    values[index] = value;
    if (announce) machine::device_changed();
  }
  std::array<std::atomic<std::uint8_t>, 8> values{};
};

// 4096 bytes behind a 12-bit address set in two writes; a data read moves the address on.
class MemoryWindow : public machine::PortDevice {
 public:
  std::uint8_t read(std::uint16_t port) override {
    if (port != DATA) return static_cast<std::uint8_t>(address_);
    const std::uint8_t value = bytes[address_];
    move_to(address_ + 1);
    return value;
  }
  void write(std::uint16_t port, std::uint8_t value) override {
    if (port == ADDRESS_LOW) move_to((address_ & 0xF00U) | value);
    if (port == ADDRESS_HIGH) move_to((address_ & 0x0FFU) | (value & 0x0FU) << 8);
  }
  std::array<std::uint8_t, 4096> bytes{};

 private:
  void move_to(unsigned address) {
    address_ = static_cast<std::uint16_t>(address & 0xFFF);
    set_idle_state(address_);
  }
  std::uint16_t address_ = 0;
};

machine::SharedWord countdown;  // what the timer handler counts down, like a tick counter
std::vector<std::string>* journal = nullptr;
machine::InterruptHandler platform_tick = nullptr;

void timer_handler() {
  countdown.decrement();
  if (journal != nullptr) journal->push_back("tick");
  platform_tick();
}

// Puts timer_handler in front of the platform's own.
void take_timer() {
  platform_tick = pc::get_vector(TIMER_INTERRUPT);
  pc::set_vector(TIMER_INTERRUPT, timer_handler);
}

// A machine on the test clock with both devices and the timer handler, recording every value
// the main line sees with the step and tick count at which it saw it.
class PollingMachine {
 public:
  explicit PollingMachine(bool idle_detection) {
    test_.machine().set_idle_detection(idle_detection);
    test_.bus().claim(REGISTERS, REGISTERS + 7, registers_);
    test_.bus().claim(ADDRESS_LOW, DATA, memory_);
    take_timer();
    journal = &seen_;
  }
  ~PollingMachine() { journal = nullptr; }

  machine::TestClock& clock() { return test_.clock(); }
  machine::Machine& machine() { return test_.machine(); }
  Registers& registers() { return registers_; }
  MemoryWindow& memory() { return memory_; }
  const std::vector<std::string>& seen() const { return seen_; }

  std::uint16_t note(std::uint16_t value) {
    seen_.push_back(std::to_string(value) + "@" + std::to_string(test_.clock().steps()) + "/" +
                    std::to_string(test_.machine().platform_ticks()));
    return value;
  }

 private:
  Registers registers_;
  MemoryWindow memory_;
  std::vector<std::string> seen_;
  testing_support::TestMachine test_{TIMER_INTERRUPT};
};

// Ticks come every TICK_STEPS accesses; the registers' and memory's awaited change comes with
// the fourth, when the countdown reaches 1. Every poll below spans the four intervals before.
constexpr std::uint64_t TICK_STEPS = 10000;
constexpr std::uint64_t POLL_INTERVALS = 4;
constexpr std::uint64_t READY_STEP = POLL_INTERVALS * TICK_STEPS;
constexpr std::uint16_t COUNTDOWN_START = 5;  // reaches 1 at the fourth tick
constexpr std::uint16_t AWAITED = 0x010;      // the memory byte a poll waits for

struct Poll {
  const char* name;
  std::function<void(PollingMachine&)> loop;
};

const std::vector<Poll> POLLS = {
    {"status_port",
     [](PollingMachine& m) {
       while (m.note(pc::inp(REGISTERS)) == 0) {
       }
     }},
    {"port_and_tick_counter",  // the receive wait's shape
     [](PollingMachine& m) {
       while (m.note(pc::inp(REGISTERS)) == 0) {
         if (m.note(countdown) == 0) break;
       }
     }},
    {"address_set_again_then_data",  // a result byte read again through the data port
     [](PollingMachine& m) {
       std::uint8_t value = 0;
       do {
         pc::outp(ADDRESS_LOW, AWAITED & 0xFF);
         pc::outp(ADDRESS_HIGH, AWAITED >> 8);
         value = pc::inp(DATA);
       } while (m.note(value) == 0);
     }},
    {"tick_counter",  // delay()'s shape
     [](PollingMachine& m) {
       while (m.note(countdown) != 1) {
       }
     }},
    {"eight_ports_in_turn",
     [](PollingMachine& m) {
       std::uint16_t any = 0;
       while (any == 0) {
         for (std::uint16_t port = REGISTERS; port < REGISTERS + 8; ++port) {
           any = static_cast<std::uint16_t>(any | m.note(pc::inp(port)));
         }
       }
     }},
};

struct PollRun {
  std::vector<std::string> seen;
  std::uint64_t idle_waits;
};

PollRun run_poll(const Poll& poll, bool idle_detection) {
  PollingMachine m(idle_detection);
  countdown = COUNTDOWN_START;
  m.clock().every_steps(TICK_STEPS, [&] { m.machine().tick(); });
  m.clock().after_steps(READY_STEP, [&] {
    m.memory().bytes[AWAITED] = 1;
    m.registers().set(0, 1);
  });
  poll.loop(m);
  return PollRun{m.seen(), m.machine().idle_waits()};
}

class IdlePoll : public ::testing::TestWithParam<Poll> {};

TEST_P(IdlePoll, SeesEveryValueTickAndInterruptAsWithoutDetectionAndIdlesOncePerInterval) {
  const PollRun detected = run_poll(GetParam(), true);
  const PollRun spun = run_poll(GetParam(), false);
  ASSERT_GT(spun.seen.size(), READY_STEP / 8);
  EXPECT_EQ(detected.seen, spun.seen);
  // Each stretch between two changes is one sleep on the real clock.
  EXPECT_EQ(detected.idle_waits, POLL_INTERVALS);
  EXPECT_EQ(spun.idle_waits, 0U);
}

INSTANTIATE_TEST_SUITE_P(Shapes, IdlePoll, ::testing::ValuesIn(POLLS),
                         [](const auto& param) { return std::string(param.param.name); });

struct Busy {
  const char* name;
  std::function<void(PollingMachine&)> work;
};

// Work that repeats or waits but is no idle poll: the detector must leave it alone.
const std::vector<Busy> BUSY = {
    {"twelve_identical_writes",  // count-bounded, as the interrupt check's command writes
     [](PollingMachine&) {
       for (int i = 0; i < 12; ++i) pc::outp(REGISTERS, 0);
     }},
    {"reading_equal_bytes_through_a_moving_address",
     [](PollingMachine& m) {
       m.memory().bytes.fill(0xAA);
       for (int round = 0; round < 8; ++round) {
         for (std::size_t i = 0; i < m.memory().bytes.size(); ++i) {
           static_cast<void>(pc::inp(DATA));
         }
       }
     }},
    // Changes closer together than the repetitions a poll needs to count as idle.
    {"poll_with_a_change_announced_every_fifty_accesses",
     [](PollingMachine& m) {
       m.clock().every_steps(50, [] { machine::device_changed(); });
       for (int i = 0; i < 40000; ++i) static_cast<void>(pc::inp(REGISTERS));
     }},
    {"poll_with_an_interrupt_every_fifty_accesses",
     [](PollingMachine& m) {
       m.clock().every_steps(50, [&] { m.machine().tick(); });
       for (int i = 0; i < 40000; ++i) static_cast<void>(pc::inp(REGISTERS));
     }},
};

class NotIdle : public ::testing::TestWithParam<Busy> {};

TEST_P(NotIdle, IsNeverTakenForAnIdlePoll) {
  PollingMachine m(true);
  GetParam().work(m);
  EXPECT_EQ(m.machine().idle_waits(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Work, NotIdle, ::testing::ValuesIn(BUSY),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DeviceChanges, ASleepOnACountAlreadyPassedReturnsAtOnce) {
  const std::uint32_t seen = machine::change_count();
  machine::device_changed();
  EXPECT_NE(machine::change_count(), seen);
  machine::wait_for_change(seen);  // would hang if the change were lost
}

// Ends a poll that never would, so that a lost wake-up fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::function<void()> release)
      : thread_([this, release = std::move(release)] {
          std::unique_lock lock(mutex_);
          if (!done_changed_.wait_for(lock, 60s, [this] { return done_; })) {
            fired_ = true;
            release();
          }
        }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }
  bool fired() {
    const std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// With the real timer.
class SleepingPoll : public ::testing::Test {
 protected:
  SleepingPoll() {
    machine_.bus().claim(REGISTERS, REGISTERS + 7, registers_);
    take_timer();
  }
  // Sets register 0 from another thread once the main line sleeps in its poll.
  std::thread set_once_asleep(bool announce) {
    return std::thread([this, announce] {
      while (machine_.idle_waits() == 0) std::this_thread::sleep_for(1ms);
      registers_.set(0, 1, announce);
    });
  }
  // Polls register 0 until it is set; the ticks that came meanwhile.
  std::uint32_t poll() {
    Watchdog watchdog([this] { registers_.set(0, 1); });
    while (pc::inp(REGISTERS) == 0) {
    }
    EXPECT_FALSE(watchdog.fired());
    return machine_.platform_ticks();
  }

  Registers registers_;
  machine::Machine machine_{TIMER_INTERRUPT, machine::Console::capture()};
};

TEST_F(SleepingPoll, AnAnnouncedChangeWakesItBeforeTheNextTick) {
  machine_.start_timer(0.2);  // the first tick 5 s away
  std::thread device = set_once_asleep(true);
  EXPECT_EQ(poll(), 0U);
  device.join();
  EXPECT_GE(machine_.idle_waits(), 1U);
}

// A change a device does not announce is still seen: at the latest the next tick wakes the
// poll to look again (poll() fails through its watchdog otherwise).
TEST_F(SleepingPoll, AChangeNotAnnouncedIsStillSeen) {
  machine_.start_timer(20);
  std::thread device = set_once_asleep(false);
  poll();
  device.join();
  EXPECT_GE(machine_.idle_waits(), 1U);
}

TEST_F(SleepingPoll, EachTickWakesATickCounterPoll) {
  constexpr std::uint16_t TICKS = 20;
  machine_.start_timer(200);
  countdown = TICKS + 1;
  {
    Watchdog watchdog([] {
      countdown = 1;
      machine::device_changed();
    });
    while (countdown != 1) {
    }
    EXPECT_FALSE(watchdog.fired());
  }
  EXPECT_GE(machine_.platform_ticks(), TICKS);
  // It slept between ticks: at the very least in half the intervals, however loaded the host.
  EXPECT_GE(machine_.idle_waits(), TICKS / 2U);
}

}  // namespace
