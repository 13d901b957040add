// The transporter driven by a program that may write anything: board memory, the ports, and
// command blocks of any codes, addresses, lengths and result addresses, their addresses handed
// over whole or in pieces, while the network answers as the input says. Device time is a
// stepped clock that only the input moves.
//
// Input:
//   byte 0   faults: bit 0 transporter-dead, 1 transporter-mute, 2 refuse-sends=2,
//            3 send-error=0x81, 4 receive-error=0x85, 5 memory-stuck=0x080:0:1,
//            6 no-wire-mod, 7 counter-bit=3
//   byte 1   the board's station
//   then     steps, each an operation byte (below, by its value % 9) and its operands:
//     0 port write       port (bits 0-1: 0x120 + 2n; bit 2: port 0x66), value
//     1 port read        port as for 0
//     2 memory bytes     address (two bytes), count, the bytes: written straight into memory
//     3 command          block address (three bytes), the block's twelve bytes: the block is
//                        written where it lies in memory, and its address handed over
//     4 one address byte the byte, handed over alone through the command port
//     5 time             device time moves on by the byte's value times 10 ms
//     6 network answer   the link call in progress, if any, gets outcome byte % 3
//                        (accepted, not listening, no reply; an echo: present for 0)
//     7 message          socket, source, length (two bytes): a message for a pending receive
//     8 look             address (two bytes): the program reads the command port there
// After each step the harness waits until the transporter is idle or inside a link call; at
// the end every link call in progress is answered "no reply".
//
// What must hold: the link is asked only for stations, lengths and capacities the network
// has; the transporter takes every command to its end; nothing crashes or hangs.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "emuboard/assembly/emulated_board.h"
#include "emuboard/device/board_ports.h"
#include "emuboard/device/device_clock.h"
#include "emuboard/device/faults.h"
#include "emuboard/device/memory.h"
#include "emuboard/device/network_link.h"
#include "emuboard/device/transporter.h"
#include "fuzz/input.h"
#include "lanboard/board_map.h"
#include "machine/machine.h"

namespace {

using emuboard::SendOutcome;

// A network whose every send and echo waits until the harness answers it.
class ScriptedLink final : public emuboard::NetworkLink {
 public:
  explicit ScriptedLink(std::uint8_t station) : station_(station) {}

  using NetworkLink::echo;
  using NetworkLink::send;

  std::uint8_t station() const override { return station_; }
  bool reaches(std::uint8_t) const override { return true; }
  SendOutcome send(std::uint8_t destination, std::uint8_t, std::span<const std::uint8_t> data,
                   const SendDone& done) override {
    fuzz::check(destination < LAN_STATION_COUNT, "a send goes to a station");
    fuzz::check(data.size() <= BOARD_DATA_AREA_SIZE, "a message fits the data area");
    const auto outcome = static_cast<SendOutcome>(await_answer());
    if (done) done(outcome);
    return outcome;
  }
  bool echo(std::uint8_t station, const EchoDone& done) override {
    fuzz::check(station < LAN_STATION_COUNT, "an echo goes to a station");
    const bool present = await_answer() == 0;
    if (done) done(present);
    return present;
  }
  bool listen(std::uint8_t socket, std::uint16_t capacity, Delivery deliver) override {
    fuzz::check(capacity <= BOARD_DATA_AREA_SIZE, "a receive fits the data area");
    const std::lock_guard lock(mutex_);
    if (receives_[socket]) return false;
    receives_[socket] = Receive{capacity, std::move(deliver)};
    return true;
  }
  bool stop_listening(std::uint8_t socket) override {
    const std::lock_guard lock(mutex_);
    const bool pending = receives_[socket].has_value();
    receives_[socket].reset();
    return pending;
  }

  // The harness's side.
  bool call_waiting() {
    const std::lock_guard lock(mutex_);
    return waiting_ && !answer_;
  }
  // Answers the call in progress and waits until it has taken the answer.
  bool answer(int outcome) {
    std::unique_lock lock(mutex_);
    if (!waiting_ || answer_) return false;
    answer_ = outcome;
    const std::uint64_t taken = answered_ + 1;
    changed_.notify_all();
    changed_.wait(lock, [&] { return answered_ >= taken; });
    return true;
  }
  void deliver(std::uint8_t socket, std::uint8_t source, std::span<const std::uint8_t> data) {
    const std::lock_guard lock(mutex_);
    if (!receives_[socket]) return;
    const Receive receive = std::move(*receives_[socket]);
    receives_[socket].reset();
    receive.deliver(source, data.first(std::min<std::size_t>(data.size(), receive.capacity)));
  }

 private:
  struct Receive {
    std::uint16_t capacity;
    Delivery deliver;
  };

  int await_answer() {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.wait(lock, [this] { return answer_.has_value(); });
    const int outcome = *answer_;
    answer_.reset();
    waiting_ = false;
    ++answered_;
    changed_.notify_all();
    return outcome;
  }

  const std::uint8_t station_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  std::optional<int> answer_;
  std::uint64_t answered_ = 0;  // calls that have taken their answer
  std::array<std::optional<Receive>, LAN_SOCKET_COUNT> receives_;
};

emuboard::Faults faults_of(std::uint8_t bits) {
  emuboard::Faults faults;
  faults.transporter_dead = (bits & 0x01) != 0;
  faults.transporter_mute = (bits & 0x02) != 0;
  if ((bits & 0x04) != 0) faults.refuse_sends = 2;
  if ((bits & 0x08) != 0) faults.send_error = 0x81;
  if ((bits & 0x10) != 0) faults.receive_error = 0x85;
  if ((bits & 0x20) != 0) faults.stuck_bits.push_back({BOARD_RESULT_AREA, 0, true});
  faults.no_wire_mod = (bits & 0x40) != 0;
  if ((bits & 0x80) != 0) faults.counter_bit = 3;
  return faults;
}

std::uint16_t port_of(std::uint8_t choice) {
  if ((choice & 0x04) != 0) return emuboard::SYSTEM_PORT;
  return static_cast<std::uint16_t>(LAN_STATUS_PORT + 2 * (choice & 0x03));
}

machine::Machine& the_machine() {
  static machine::Machine machine(0x56, machine::Console::capture());
  return machine;
}

class Rig {
 public:
  Rig(const emuboard::Faults& faults, std::uint8_t station)
      : link_(station),
        board_(the_machine(), link_, faults, station, clock_),
        memory_(board_.memory()),
        transporter_(board_.transporter()) {}
  ~Rig() {
    // Every call in progress answered, so the transporter stops at once.
    do settle();
    while (link_.answer(static_cast<int>(SendOutcome::no_reply)));
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void step(fuzz::Input& input) {
    switch (input.byte() % 9) {
      case 0: {
        const std::uint16_t port = port_of(input.byte());
        the_machine().write_port(port, input.byte());
        break;
      }
      case 1:
        the_machine().read_port(port_of(input.byte()));
        break;
      case 2: {
        const std::uint16_t address = input.u16();
        const std::span<const std::uint8_t> bytes = input.take(input.byte());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          memory_.write(static_cast<std::uint16_t>(address + i), bytes[i]);
        }
        break;
      }
      case 3: {
        const std::span<const std::uint8_t> address = input.take(LAN_COMMAND_ADDRESS_BYTES);
        std::uint32_t at = 0;
        for (const std::uint8_t byte : address) at = at << 8 | byte;
        const std::span<const std::uint8_t> block = input.take(sizeof(CommandBlock));
        for (std::size_t i = 0; i < block.size() && at + i < BOARD_MEMORY_SIZE; ++i) {
          memory_.write(static_cast<std::uint16_t>(at + i), block[i]);
        }
        for (const std::uint8_t byte : address) the_machine().write_port(LAN_COMMAND_PORT, byte);
        break;
      }
      case 4:
        the_machine().write_port(LAN_COMMAND_PORT, input.byte());
        break;
      case 5:
        clock_.advance(std::chrono::milliseconds(10) * input.byte());
        break;
      case 6:
        link_.answer(input.byte() % 3);
        break;
      case 7: {
        const std::uint8_t socket = input.byte();
        const std::uint8_t source = input.byte();
        std::vector<std::uint8_t> message(input.u16() % (BOARD_MEMORY_SIZE + 16));
        for (std::size_t i = 0; i < message.size(); ++i) {
          message[i] = static_cast<std::uint8_t>(i * 7 + source);
        }
        link_.deliver(socket, source, message);
        break;
      }
      case 8: {
        const std::uint16_t address = input.u16();
        the_machine().write_port(LAN_STATUS_PORT, static_cast<std::uint8_t>(address >> 8));
        the_machine().write_port(LAN_ADDRESS_PORT, static_cast<std::uint8_t>(address));
        the_machine().read_port(LAN_COMMAND_PORT);
        break;
      }
    }
    settle();
  }

 private:
  // Until the transporter has nothing left to do but what waits for the network.
  void settle() {
    while (!link_.call_waiting() &&
           transporter_.commands_finished() != transporter_.commands_accepted()) {
      std::this_thread::yield();
    }
    fuzz::check(transporter_.commands_finished() <= transporter_.commands_accepted(),
                "only commands taken are finished");
  }

  emuboard::SteppedClock clock_;
  ScriptedLink link_;
  emuboard::EmulatedBoard board_;
  emuboard::BoardMemory& memory_;
  emuboard::Transporter& transporter_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const emuboard::Faults faults = faults_of(input.byte());
  Rig rig(faults, input.byte() % LAN_STATION_COUNT);
  while (!input.empty()) rig.step(input);
  return 0;
}
