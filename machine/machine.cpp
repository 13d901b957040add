#include "machine/machine.h"

#include <stdexcept>

#include "machine/files.h"
#include "machine/settings.h"
#include "machine/shared_word.h"
#include "machine/timer.h"

namespace machine {

Machine* Machine::current_ = nullptr;

namespace {
constexpr double MAX_TICK_HZ = 10000.0;
constexpr double MIN_TICK_HZ = 0.1;
}  // namespace

MachineSettings MachineSettings::from_environment() {
  MachineSettings settings;
  if (const std::optional<std::string> text = environment_value("LANBOARD_TICK_HZ")) {
    const std::optional<double> hz = parse_fraction(*text, MIN_TICK_HZ, MAX_TICK_HZ);
    if (!hz) {
      refuse_setting("LANBOARD_TICK_HZ",
                     "ticks per second, a number from 0.1 to 10000 (for example 18.2)", *text);
    }
    settings.tick_hz = *hz;
  }
  return settings;
}

Machine::Machine(std::uint8_t timer_interrupt, Console console)
    : timer_interrupt_(timer_interrupt),
      console_(std::move(console)),
      files_(std::make_unique<DosFiles>()) {
  if (current_ != nullptr) throw std::logic_error("one machine per process");
  current_ = this;
  interrupts_.set_vector(timer_interrupt_, platform_tick_handler);
  interrupts_.set_vector(FIRMWARE_BOARD_SERVICE, firmware_board_service);
  interrupts_.set_vector(FIRMWARE_RETURN_SERVICE, firmware_return_service);
  for (int number = 0; number < InterruptController::VECTOR_COUNT; ++number) {
    boot_vectors_[static_cast<std::size_t>(number)] =
        interrupts_.vector(static_cast<std::uint8_t>(number));
  }
}

Machine::~Machine() {
  timer_.reset();
  board_line_open_.store(false);
  for (int number = 0; number < InterruptController::VECTOR_COUNT; ++number) {
    interrupts_.set_vector(static_cast<std::uint8_t>(number),
                           boot_vectors_[static_cast<std::size_t>(number)]);
  }
  files_.reset();
  console_.close();
  current_ = nullptr;
}

void shared_word_loaded() {
  if (Machine* machine = Machine::current_if_any()) machine->step();
}

Machine& Machine::current() {
  if (current_ == nullptr) throw std::logic_error("no machine is running");
  return *current_;
}

std::uint8_t Machine::read_port(std::uint16_t port) {
  step();
  return bus_.read(port);
}

void Machine::write_port(std::uint16_t port, std::uint8_t value) {
  step();
  bus_.write(port, value);
}

void Machine::start_timer(double tick_hz) {
  test_clock_.reset();
  tick_hz_ = tick_hz;
  timer_ = std::make_unique<PeriodicTimer>(tick_hz, [] {
    if (Machine* machine = current_) machine->tick();
  });
}

TestClock& Machine::use_test_clock() {
  timer_.reset();
  test_clock_ = std::make_unique<TestClock>();
  return *test_clock_;
}

void Machine::raise_board_interrupt() {
  if (board_line_open_.load()) interrupts_.raise(BOARD_INTERRUPT_VECTOR);
}

void Machine::platform_tick_handler() {
  // The firmware's own work for a tick: its count of the day, and the end of the interrupt.
  if (Machine* machine = current_) machine->platform_ticks_.fetch_add(1);
}

void Machine::firmware_board_service() {
  Machine& machine = current();
  const Registers& cpu = machine.interrupts_.cpu();
  if ((cpu.ax & 0xFF) != ATTACH_BOARD_HANDLER) return;
  const InterruptHandler handler = machine.interrupts_.handler_at(FarPointer{cpu.cx, cpu.bx});
  if (handler == nullptr) return;
  machine.interrupts_.set_vector(BOARD_INTERRUPT_VECTOR, handler);
  machine.board_line_open_.store(true);
}

void Machine::firmware_return_service() {}

}  // namespace machine
