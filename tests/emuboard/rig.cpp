/*
 * Plays both sides of a transporter under test: the program that drives it through the LAN ports,
 * and the network behind it. A command starts as a TestBlock, which place lays into board memory
 * through the address and data ports; hand_over then passes its address through the command port,
 * and wait_change polls the result byte. ScriptedLink records what is asked of it and answers from
 * values the test sets. One mutex guards that state, since the test and the transporter use it
 * from different threads.
 */
#include "rig.h"

#include <thread>

#include "machine/pc.h"

namespace transporter_test {

constexpr std::uint16_t ADDRESS_PORT = LAN_ADDRESS_PORT;
constexpr std::uint16_t COMMAND_PORT = LAN_COMMAND_PORT;
constexpr std::uint16_t DATA_PORT = LAN_DATA_PORT;
constexpr std::uint16_t STATUS_PORT = LAN_STATUS_PORT;

// The 24-bit fields drop the top byte of their 32-bit members, so the default data address 0x100
// goes out as 00 01 00.
std::array<std::uint8_t, sizeof(CommandBlock)> TestBlock::bytes() const {
  const auto byte = [](std::uint32_t value, int shift) {
    return static_cast<std::uint8_t>((value >> shift) & 0xFF);
  };
  return {command,         byte(result, 16), byte(result, 8), byte(result, 0),
          target,          byte(data, 16),   byte(data, 8),   byte(data, 0),
          byte(length, 8), byte(length, 0),  reserved,        destination};
}

TestBlock initialise_block() { return TestBlock{.command = LAN_CMD_INITIALISE}; }

TestBlock version_block() { return TestBlock{.command = LAN_CMD_VERSION, .target = 0xF8}; }

TestBlock echo_block(std::uint8_t station) {
  return TestBlock{.command = LAN_CMD_ECHO, .target = station};
}

TestBlock send_block(std::uint8_t socket, std::uint8_t destination, std::uint32_t data,
                     std::uint16_t length) {
  return TestBlock{.command = LAN_CMD_SEND,
                   .target = socket,
                   .data = data,
                   .length = length,
                   .destination = destination};
}

TestBlock receive_block(std::uint8_t socket, std::uint32_t data, std::uint16_t capacity) {
  return TestBlock{.command = LAN_CMD_RECEIVE, .target = socket, .data = data, .length = capacity};
}

TestBlock end_receive_block(std::uint8_t socket) {
  // A result byte of its own, at 0x090, keeps this command off the one at 0x080 that a waiting
  // receive block uses by default.
  return TestBlock{.command = LAN_CMD_END_RECEIVE, .result = 0x090, .target = socket};
}

std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    // Stepping by 7 modulo the prime 251 repeats after 251 bytes, not 256, so data shifted by 256
    // still shows. With seed 1 the bytes run 1, 8, 15 up to 246, then wrap to 2.
    bytes[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  }
  return bytes;
}

emuboard::Faults refusing(std::uint32_t sends) {
  emuboard::Faults faults;
  faults.refuse_sends = sends;
  return faults;
}

emuboard::Faults send_failing(std::uint8_t code) {
  emuboard::Faults faults;
  faults.send_error = code;
  return faults;
}

emuboard::Faults receive_failing(std::uint8_t code) {
  emuboard::Faults faults;
  faults.receive_error = code;
  return faults;
}

// Members are built in the order the header declares them, so the machine and clock must stay
// ahead of the board, and the board ahead of the references into it.
Rig::Rig(emuboard::NetworkLink& link, const emuboard::Faults& faults, std::uint8_t station)
    : board(test.machine(), link, faults, station, clock),
      memory(board.memory()),
      transporter(board.transporter()) {}

void Rig::set_address(std::uint16_t address) {
  pc::outp(ADDRESS_PORT, static_cast<std::uint8_t>(address & 0xFF));
  // The status port takes the high address byte when written: 0x1234 goes out as 34, then 12.
  pc::outp(STATUS_PORT, static_cast<std::uint8_t>(address >> 8));
}

void Rig::write(std::uint16_t address, std::span<const std::uint8_t> bytes) {
  set_address(address);
  for (const std::uint8_t byte : bytes) pc::outp(DATA_PORT, byte);
}

void Rig::fill(std::uint16_t address, std::size_t count, std::uint8_t value) {
  set_address(address);
  for (std::size_t i = 0; i < count; ++i) pc::outp(DATA_PORT, value);
}

std::vector<std::uint8_t> Rig::read(std::uint16_t address, std::size_t count) {
  set_address(address);
  std::vector<std::uint8_t> bytes(count);
  for (std::uint8_t& byte : bytes) byte = pc::inp(DATA_PORT);
  return bytes;
}

std::uint8_t Rig::read_byte(std::uint16_t address) {
  set_address(address);
  return pc::inp(COMMAND_PORT);
}

bool Rig::status_ready() { return (pc::inp(STATUS_PORT) & LAN_STATUS_READY) != 0; }

void Rig::write_command_port(std::uint8_t byte) { pc::outp(COMMAND_PORT, byte); }

void Rig::place(std::uint16_t address, const TestBlock& block) { write(address, block.bytes()); }

bool Rig::hand_over(std::uint32_t address) {
  for (const int shift : {16, 8, 0}) {
    if (!eventually(status_ready)) return false;
    write_command_port(static_cast<std::uint8_t>((address >> shift) & 0xFF));
  }
  return true;
}

std::optional<std::uint8_t> Rig::wait_change(std::uint16_t address, std::uint8_t from) {
  set_address(address);
  std::uint8_t value = from;
  // Reading the command port does not move the address, so one set_address serves the whole poll.
  // A result equal to `from` cannot be told from no answer and ends as nullopt.
  if (!eventually([&] { return (value = pc::inp(COMMAND_PORT)) != from; })) return std::nullopt;
  return value;
}

void Rig::start(std::uint16_t block_at, const TestBlock& block) {
  place(block_at, block);
  // The result is primed before the handover because the transporter answers on its own thread,
  // and priming later could wipe out its answer. An address beyond board memory is skipped, as the
  // cast would fold 0x10080 onto 0x0080.
  if (block.result < BOARD_MEMORY_SIZE) {
    fill(static_cast<std::uint16_t>(block.result), 1, RESULT_PENDING);
  }
  hand_over(block_at);
}

// The result address must lie in board memory: otherwise start primes nothing, and the byte waited
// on may already differ from RESULT_PENDING.
std::optional<std::uint8_t> Rig::run(std::uint16_t block_at, const TestBlock& block) {
  start(block_at, block);
  return wait_change(static_cast<std::uint16_t>(block.result));
}

bool Rig::wait_idle() const {
  return eventually([this] { return idle(); });
}

// ---- ScriptedLink ------------------------------------------------------------------------

void ScriptedLink::wait_while_held(std::unique_lock<std::mutex>& lock) {
  // Counting and notifying first lets wait_for_held_call see this call. The wait then gives up the
  // mutex so that release can get in; reaching the limit carries on just as a release does.
  ++in_progress_;
  changed_.notify_all();
  changed_.wait_for(lock, hold_limit_, [this] { return !holding_; });
  --in_progress_;
  changed_.notify_all();
}

// The callback runs unlocked because it may call back into this link, whose mutex is not
// recursive. The caller passes `anyone` because `told` wraps the real callback and is never empty
// itself.
void ScriptedLink::tell(std::unique_lock<std::mutex>& lock, const std::function<void()>& told,
                        bool anyone) {
  if (!anyone) return;
  lock.unlock();
  told();
  lock.lock();
}

emuboard::SendOutcome ScriptedLink::send(std::uint8_t destination, std::uint8_t socket,
                                         std::span<const std::uint8_t> data, const SendDone& done) {
  std::unique_lock lock(mutex_);
  sends_.push_back(Sent{destination, socket, {data.begin(), data.end()}});
  // Fixed on entry so that `done` runs once, either before the hold or after it. If the test
  // changes the answer during the hold, a call decided first keeps the old outcome, while another
  // reads the new one after its wait.
  const bool decided = holding_ && decide_first_;
  emuboard::SendOutcome outcome = outcome_;
  if (decided)
    tell(
        lock, [&] { done(outcome); }, done != nullptr);
  if (holding_) wait_while_held(lock);
  if (decided) return outcome;
  outcome = outcome_;
  tell(
      lock, [&] { done(outcome); }, done != nullptr);
  return outcome;
}

bool ScriptedLink::echo(std::uint8_t station, const EchoDone& done) {
  std::unique_lock lock(mutex_);
  echoes_.push_back(station);
  const bool decided = holding_ && decide_first_;
  bool present = present_.contains(station);
  if (decided)
    tell(
        lock, [&] { done(present); }, done != nullptr);
  if (holding_) wait_while_held(lock);
  if (decided) return present;
  // A station set present during the hold counts as present, unless the call was decided first.
  present = present_.contains(station);
  tell(
      lock, [&] { done(present); }, done != nullptr);
  return present;
}

bool ScriptedLink::listen(std::uint8_t socket, std::uint16_t, Delivery deliver) {
  const std::lock_guard lock(mutex_);
  listens_.push_back(socket);
  // A socket already listening is refused and keeps its first delivery, though the request is
  // still recorded.
  if (!listening_.insert(socket).second) return false;
  deliveries_[socket] = std::move(deliver);
  return true;
}

bool ScriptedLink::stop_listening(std::uint8_t socket) {
  const std::lock_guard lock(mutex_);
  stops_.push_back(socket);
  return listening_.erase(socket) != 0;
}

void ScriptedLink::answer_sends(emuboard::SendOutcome outcome) {
  const std::lock_guard lock(mutex_);
  outcome_ = outcome;
}

void ScriptedLink::set_present(std::set<std::uint8_t> stations) {
  const std::lock_guard lock(mutex_);
  present_ = std::move(stations);
}

void ScriptedLink::set_unreachable(std::set<std::uint8_t> stations) {
  const std::lock_guard lock(mutex_);
  unreachable_ = std::move(stations);
}

bool ScriptedLink::reaches(std::uint8_t station) const {
  const std::lock_guard lock(mutex_);
  return !unreachable_.contains(station);
}

void ScriptedLink::hold(std::chrono::milliseconds limit) {
  const std::lock_guard lock(mutex_);
  holding_ = true;
  hold_limit_ = limit;
}

void ScriptedLink::decide_before_holding() {
  const std::lock_guard lock(mutex_);
  decide_first_ = true;
}

void ScriptedLink::release() {
  {
    const std::lock_guard lock(mutex_);
    holding_ = false;
  }
  changed_.notify_all();
}

bool ScriptedLink::wait_for_held_call() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, WAIT_LIMIT, [this] { return in_progress_ > 0; });
}

int ScriptedLink::calls_in_progress() {
  const std::lock_guard lock(mutex_);
  return in_progress_;
}

ScriptedLink::Delivery ScriptedLink::delivery(std::uint8_t socket) {
  const std::lock_guard lock(mutex_);
  // Throws std::out_of_range for a socket that has had no successful listen.
  return deliveries_.at(socket);
}

std::vector<ScriptedLink::Sent> ScriptedLink::sends() {
  const std::lock_guard lock(mutex_);
  // A copy, so the test can go through it while the transporter's thread adds more.
  return sends_;
}

std::vector<std::uint8_t> ScriptedLink::echoes() {
  const std::lock_guard lock(mutex_);
  return echoes_;
}

std::vector<std::uint8_t> ScriptedLink::listens() {
  const std::lock_guard lock(mutex_);
  return listens_;
}

std::vector<std::uint8_t> ScriptedLink::stops() {
  const std::lock_guard lock(mutex_);
  return stops_;
}

}  // namespace transporter_test
