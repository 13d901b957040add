// The tap of a recording: every port access and firmware service reaches it, an access with
// whether an interrupt handler made it; steps count the main line's accesses only, and while a tap
// is set the timer's ticks enter at a step of the main line, never between two of its instructions,
// each told to the tap with that step before its handler runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/pc.h"
#include "machine/shared_word.h"

namespace {

constexpr std::uint8_t TIMER = 0x56;

// Keeps what it hears as text: "r120 main", "w122 handler", "tick 7", "enter 56 7".
class HeardTap final : public machine::Tap {
 public:
  bool replaying() const override { return false; }
  void before_step(std::uint64_t step) override { last_step = step; }
  std::uint8_t port_read(std::uint16_t port, std::uint8_t value, bool in_handler) override {
    heard.push_back(access('r', port, in_handler));
    return value;
  }
  void port_written(std::uint16_t port, std::uint8_t, bool in_handler) override {
    heard.push_back(access('w', port, in_handler));
  }
  void ticked(std::uint64_t step) override { heard.push_back("tick " + std::to_string(step)); }
  void interrupt_entered(std::uint8_t vector, std::uint64_t step) override {
    heard.push_back("enter " + hex(vector) + " " + std::to_string(step));
  }
  int file_answer(machine::FileCall, int result, std::span<std::uint8_t>) override {
    return result;
  }
  machine::Registers service_answer(std::uint8_t number,
                                    const machine::Registers& answered) override {
    heard.push_back("int " + hex(number));
    return answered;
  }

  std::vector<std::string> heard;
  std::uint64_t last_step = 0;

 private:
  static std::string hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
  }
  // "r120 main", built piece by piece: g++ 12 at -O3 misreads a chain of + as overlapping copies.
  static std::string access(char kind, std::uint16_t port, bool in_handler) {
    std::string text(1, kind);
    text += hex(port);
    text += in_handler ? " handler" : " main";
    return text;
  }
};

HeardTap* tap = nullptr;
machine::SharedWord ticks;

void board_handler() { static_cast<void>(pc::inp(0x120)); }

void timer_handler() {
  // The tick's handler sees the step it was told with: it entered before the next one began.
  tap->heard.push_back("handler at " + std::to_string(machine::Machine::current().steps()));
  ticks.decrement();
}

TEST(Tap, HearsEveryAccessAndCountsOnlyTheMainLinesAsSteps) {
  HeardTap heard;
  machine::Machine machine(TIMER, machine::Console::capture());
  machine.interrupts().set_vector(machine::BOARD_INTERRUPT_VECTOR, board_handler);
  machine.set_tap(&heard);
  static_cast<void>(pc::inp(0x120));
  machine.interrupts().raise(machine::BOARD_INTERRUPT_VECTOR);  // as a device would
  pc::outp(0x122, 0x01);
  static_cast<void>(static_cast<std::uint16_t>(ticks));  // a shared word's load is a step
  machine::Registers registers;
  pc::int86(machine::FIRMWARE_RETURN_SERVICE, registers);
  pc::int86(machine::FIRMWARE_RETURN_SERVICE);  // without registers it answers nothing
  machine.set_tap(nullptr);
  EXPECT_EQ(machine.steps(), 3U);
  EXPECT_EQ(heard.last_step, 3U);
  EXPECT_EQ(heard.heard, (std::vector<std::string>{"r120 main", "enter D 1", "r120 handler",
                                                   "w122 main", "int EE"}));
}

TEST(Tap, TicksEnterAtTheMainLinesStepsWithTheStepTheyAreToldWith) {
  HeardTap heard;
  tap = &heard;
  machine::Machine machine(TIMER, machine::Console::capture());
  machine.interrupts().set_vector(TIMER, timer_handler);
  machine.set_tap(&heard);
  machine.start_timer(1000);
  // The main line waits for five ticks on the shared word, as the programs do; a generous
  // bound on the time keeps a stalled timer from hanging the test.
  ticks = 5;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint16_t left = 5;
  while ((left = ticks) != 0 && std::chrono::steady_clock::now() < deadline) {
  }
  // The timer goes on: its later ticks may enter, but no longer into what is checked here.
  machine.interrupts().set_vector(TIMER, [] {});
  machine.set_tap(nullptr);
  ASSERT_EQ(left, 0);
  int entered = 0;
  for (std::size_t i = 0; i + 2 < heard.heard.size(); ++i) {
    if (!heard.heard[i].starts_with("tick ")) continue;
    const std::string step = heard.heard[i].substr(5);
    EXPECT_EQ(heard.heard[i + 1], "enter 56 " + step);
    EXPECT_EQ(heard.heard[i + 2], "handler at " + step);
    ++entered;
  }
  EXPECT_GE(entered, 5);
}

}  // namespace
