// The transporter under test on a test machine: board memory, the transporter and the board's
// ports on the machine's bus, driven through those ports as a program would. The transporter
// answers on its own thread, so every wait here is on a condition, bounded by WAIT_LIMIT; its
// device time stands still unless the test moves it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "emuboard/assembly/board_settings.h"
#include "emuboard/assembly/emulated_board.h"
#include "emuboard/device/board_ports.h"
#include "emuboard/device/device_clock.h"
#include "emuboard/device/memory.h"
#include "emuboard/device/network_link.h"
#include "emuboard/device/result_codes.h"
#include "emuboard/device/transporter.h"
#include "support/eventually.h"
#include "support/named_case.h"
#include "support/test_machine.h"

namespace transporter_test {

// Long enough for a loaded machine under a sanitizer; a working transporter answers in
// microseconds.
inline constexpr std::chrono::seconds WAIT_LIMIT{20};
inline constexpr std::uint8_t STATION = 5;

// Names each case of a table after its `name`.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& case_info) const {
    return case_info.param.name;
  }
};

using testing_support::eventually;

// A command block as the program lays it out, multi-byte fields most significant byte first.
struct TestBlock {
  std::uint8_t command = 0;
  std::uint32_t result = 0x080;
  std::uint8_t target = 0;
  std::uint32_t data = 0x100;
  std::uint16_t length = 0;
  std::uint8_t reserved = 0;
  std::uint8_t destination = 0;

  std::array<std::uint8_t, sizeof(CommandBlock)> bytes() const;
};

TestBlock initialise_block();
TestBlock version_block();
TestBlock echo_block(std::uint8_t station);
TestBlock send_block(std::uint8_t socket, std::uint8_t destination, std::uint32_t data,
                     std::uint16_t length);
TestBlock receive_block(std::uint8_t socket, std::uint32_t data, std::uint16_t capacity);
TestBlock end_receive_block(std::uint8_t socket);

// Faults with one transporter fault set.
emuboard::Faults refusing(std::uint32_t sends);
emuboard::Faults send_failing(std::uint8_t code);
emuboard::Faults receive_failing(std::uint8_t code);

// Deterministic message bytes: `length` bytes that differ from their neighbours.
std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed = 1);

class Rig {
 public:
  explicit Rig(emuboard::NetworkLink& link, const emuboard::Faults& faults = {},
               std::uint8_t station = STATION);

  // ---- the board's ports, as a program uses them ----
  static void set_address(std::uint16_t address);
  static void write(std::uint16_t address, std::span<const std::uint8_t> bytes);
  static void fill(std::uint16_t address, std::size_t count, std::uint8_t value);
  static std::vector<std::uint8_t> read(std::uint16_t address, std::size_t count);
  static std::uint8_t read_byte(std::uint16_t address);  // the command port: no advance
  static bool status_ready();
  // Writes the command port once, ready or not.
  static void write_command_port(std::uint8_t byte);

  static void place(std::uint16_t address, const TestBlock& block);
  // Hands over a 24-bit block address, waiting for the ready bit before each byte.
  static bool hand_over(std::uint32_t address);
  // Waits until the byte at `address` differs from `from`.
  static std::optional<std::uint8_t> wait_change(std::uint16_t address,
                                                 std::uint8_t from = RESULT_PENDING);
  // A whole command: place the block, prime its result byte, hand over, wait for the result.
  static std::optional<std::uint8_t> run(std::uint16_t block_at, const TestBlock& block);
  // Hands a placed block over and primes its result, without waiting for the answer.
  static void start(std::uint16_t block_at, const TestBlock& block);

  // Waits until the transporter has finished every command it accepted.
  bool wait_idle() const;
  bool idle() const { return transporter.commands_finished() == transporter.commands_accepted(); }

  testing_support::TestMachine test;
  emuboard::SteppedClock clock;
  emuboard::EmulatedBoard board;
  emuboard::BoardMemory& memory;
  emuboard::Transporter& transporter;
};

// A network link that records what the transporter asks of it and answers as told; its calls
// can be held until released, to catch the transporter in the middle of one.
class ScriptedLink : public emuboard::NetworkLink {
 public:
  struct Sent {
    std::uint8_t destination;
    std::uint8_t socket;
    std::vector<std::uint8_t> data;
  };

  explicit ScriptedLink(std::uint8_t station = STATION) : station_(station) {}

  using NetworkLink::echo;
  using NetworkLink::send;

  std::uint8_t station() const override { return station_; }
  // Every station but those set unreachable.
  bool reaches(std::uint8_t station) const override;
  emuboard::SendOutcome send(std::uint8_t destination, std::uint8_t socket,
                             std::span<const std::uint8_t> data, const SendDone& done) override;
  bool echo(std::uint8_t station, const EchoDone& done) override;
  bool listen(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) override;
  bool stop_listening(std::uint8_t socket) override;

  // ---- the test's side ----
  void answer_sends(emuboard::SendOutcome outcome);
  void set_present(std::set<std::uint8_t> stations);
  void set_unreachable(std::set<std::uint8_t> stations);
  // From now on each send and echo waits until released, or at most `limit`.
  void hold(std::chrono::milliseconds limit = WAIT_LIMIT);
  void release();
  // From now on a held send or echo tells its outcome before it waits to be released, as a
  // link whose own thread decides the outcome while the requester is still inside the call.
  void decide_before_holding();
  // Waits until a held call is in progress.
  bool wait_for_held_call();
  int calls_in_progress();

  // The delivery that the last listen on the socket handed over, kept even once stopped: what
  // a network thread holding on to it would call.
  Delivery delivery(std::uint8_t socket);

  std::vector<Sent> sends();
  std::vector<std::uint8_t> echoes();
  std::vector<std::uint8_t> listens();
  std::vector<std::uint8_t> stops();

 private:
  void wait_while_held(std::unique_lock<std::mutex>& lock);
  // Runs `told` with the lock let go, when there is anyone to tell.
  static void tell(std::unique_lock<std::mutex>& lock, const std::function<void()>& told,
                   bool anyone);

  const std::uint8_t station_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  emuboard::SendOutcome outcome_ = emuboard::SendOutcome::accepted;
  std::set<std::uint8_t> present_;
  std::set<std::uint8_t> unreachable_;
  bool holding_ = false;
  bool decide_first_ = false;
  std::chrono::milliseconds hold_limit_{0};
  int in_progress_ = 0;
  std::vector<Sent> sends_;
  std::vector<std::uint8_t> echoes_;
  std::vector<std::uint8_t> listens_;
  std::vector<std::uint8_t> stops_;
  std::set<std::uint8_t> listening_;
  std::map<std::uint8_t, Delivery> deliveries_;
};

}  // namespace transporter_test
