/*
 * Turns address bytes from the program's thread into command blocks, queues them in a ring and
 * executes them in order on one worker thread. offer() copies a block in and run() takes it out;
 * execute() checks the result address and picks the handler, whose answer goes back through board
 * memory. A receive outlives its command: set_up_receive() leaves an entry in receives_, which
 * deliver() later consumes or end_receive() removes. queue_mutex_ guards the ring and
 * receives_mutex_ the pending receives, and neither is held during a call into the link.
 */
#include "emuboard/transporter.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>

#include "emuboard/result_codes.h"
#include "emuboard/signals_blocked.h"
#include "machine/device_events.h"

namespace emuboard {
namespace {

// Offsets of the command block's fields.
constexpr std::size_t BLOCK_COMMAND = 0;
constexpr std::size_t BLOCK_RESULT_ADDRESS = 1;  // 3 bytes
constexpr std::size_t BLOCK_TARGET = 4;
constexpr std::size_t BLOCK_DATA_ADDRESS = 5;  // 3 bytes
constexpr std::size_t BLOCK_DATA_LENGTH = 8;   // 2 bytes
constexpr std::size_t BLOCK_RESERVED = 10;
constexpr std::size_t BLOCK_DESTINATION = 11;
static_assert(BLOCK_TARGET == BLOCK_RESULT_ADDRESS + 3);
static_assert(BLOCK_DATA_LENGTH == BLOCK_DATA_ADDRESS + 3);
static_assert(BLOCK_RESERVED == BLOCK_DATA_LENGTH + 2);
static_assert(BLOCK_DESTINATION + 1 == COMMAND_BLOCK_SIZE);
// Twelve bytes make four 3-byte addresses, so four slots hold them even if the thread has not yet
// taken one.
static_assert(COMMAND_QUEUE_SIZE >= 4, "a program's twelve unpaced command writes are all taken");
static_assert(DATA_AREA_SIZE == 3840);

using Block = CommandBlockBytes;

std::uint32_t read_24(const Block& block, std::size_t at) {
  return static_cast<std::uint32_t>(block[at] << 16 | block[at + 1] << 8 | block[at + 2]);
}

std::uint16_t read_16(const Block& block, std::size_t at) {
  return static_cast<std::uint16_t>(block[at] << 8 | block[at + 1]);
}

// Whether `length` bytes from the 24-bit `address` lie inside board memory.
constexpr bool in_memory(std::uint32_t address, std::uint32_t length) {
  // Subtracting instead of adding keeps a large address or length from wrapping past the check. A
  // 12-byte block fits at 4084 but not at 4085; a zero length passes even at 4096.
  return address <= MEMORY_SIZE && length <= MEMORY_SIZE - address;
}

// offer() does not wait for these commands, so a slow link cannot hold up the program's write.
bool needs_network(std::uint8_t command) {
  return command == COMMAND_ECHO || command == COMMAND_SEND || command == COMMAND_RECEIVE ||
         command == COMMAND_END_RECEIVE;
}

std::uint16_t offset(std::uint16_t address, std::size_t by) {
  return static_cast<std::uint16_t>(address + by);
}

}  // namespace

struct Transporter::Command {
  std::uint8_t code;
  std::uint32_t result_address;
  std::uint8_t target;  // the socket, or the station to echo
  std::uint32_t data_address;
  std::uint16_t data_length;  // send: message length; receive: buffer size
  std::uint8_t destination;

  static Command decode(const Block& block) {
    return Command{block[BLOCK_COMMAND],
                   read_24(block, BLOCK_RESULT_ADDRESS),
                   block[BLOCK_TARGET],
                   read_24(block, BLOCK_DATA_ADDRESS),
                   read_16(block, BLOCK_DATA_LENGTH),
                   block[BLOCK_DESTINATION]};
  }
  // Only once in_memory(result_address, ...) holds.
  std::uint16_t result_at() const { return static_cast<std::uint16_t>(result_address); }
  std::uint16_t data_at() const { return static_cast<std::uint16_t>(data_address); }
};

Transporter::Transporter(BoardMemory& memory, NetworkLink& link, const Faults& faults,
                         std::uint8_t station)
    : memory_(memory),
      link_(link),
      station_(station),
      dead_(faults.transporter_dead),
      mute_(faults.transporter_mute),
      send_error_(faults.send_error),
      receive_error_(faults.receive_error),
      refusals_left_(faults.refuse_sends) {
  // A new thread inherits its creator's signal mask, so this must be in scope before the thread is
  // created.
  const SignalsBlocked blocked;
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "transporter");
}

Transporter::~Transporter() {
  {
    // The flag changes under the lock so that run() cannot test it, miss the notification and then
    // sleep for good. Blocks still queued at this point are not executed.
    const std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_changed_.notify_all();
  thread_.join();
  // After the join no command can set up another receive, so one pass over the sockets is enough.
  end_all_receives();
}

bool Transporter::ready() const { return !dead_ && queued_.load() < COMMAND_QUEUE_SIZE; }

void Transporter::offer(std::uint8_t byte) {
  if (!ready()) {
    bytes_lost_.fetch_add(1);
    return;
  }
  // A stray byte must not shift the addresses that follow it for good.
  const auto now = std::chrono::steady_clock::now();
  // The age counts from the first byte, not the latest. With 60 ms between bytes the third comes
  // at 120 ms, over the limit of 100, so the first two are forgotten and it starts a new address.
  if (partial_length_ > 0 && now - partial_started_ > PARTIAL_ADDRESS_LIFETIME) {
    partial_address_ = 0;
    partial_length_ = 0;
    partials_discarded_.fetch_add(1);
  }
  if (partial_length_ == 0) partial_started_ = now;
  partial_address_ = partial_address_ << 8 | byte;
  machine::device_changed();  // a byte taken moves the transporter on
  if (++partial_length_ < COMMAND_ADDRESS_BYTES) return;

  const std::uint32_t address = partial_address_;
  partial_address_ = 0;
  partial_length_ = 0;
  if (!in_memory(address, COMMAND_BLOCK_SIZE)) {
    dropped_.fetch_add(1);
    return;
  }
  Block block{};
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = memory_.read(offset(static_cast<std::uint16_t>(address), i));
  }
  std::unique_lock lock(queue_mutex_);
  // The slot is free: only this method adds blocks, ready() found room above, and the thread can
  // only make more. With head 3 and two queued, the block goes to (3 + 2) % 4 = slot 1.
  queue_[(queue_head_ + queued_.load()) % COMMAND_QUEUE_SIZE] = block;
  queued_.fetch_add(1);
  // Blocks run in the order queued, so finished_ reaching this number means this very command is
  // done. If seven were accepted before, it is number 8.
  const std::uint64_t number = accepted_.fetch_add(1) + 1;
  queue_changed_.notify_one();
  if (!needs_network(block[BLOCK_COMMAND])) {
    // The wait releases queue_mutex_, which run() needs to take the block. Network commands queued
    // earlier run first and count against the same time limit.
    command_finished_.wait_for(lock, LOCAL_COMMAND_WAIT,
                               [&] { return stopping_ || finished_.load() >= number; });
  }
}

void Transporter::run() {
  for (;;) {
    Block block{};
    {
      std::unique_lock lock(queue_mutex_);
      // Idle until a command comes; the destructor wakes it to stop.
      queue_changed_.wait(lock, [this] { return stopping_ || queued_.load() > 0; });
      if (stopping_) return;
      block = queue_[queue_head_];
      queue_head_ = (queue_head_ + 1) % COMMAND_QUEUE_SIZE;
      queued_.fetch_sub(1);
    }
    machine::device_changed();  // room for another command: the ready bit may have come back
    // Runs without the queue lock, so offer() can queue more blocks during a slow network call.
    execute(block);
    {
      const std::lock_guard lock(queue_mutex_);
      // Counted even if the command was dropped or left unanswered, or offer() would sit out its
      // whole time limit. The lock keeps the change from slipping between the waiter's test and
      // its sleep.
      finished_.fetch_add(1);
    }
    command_finished_.notify_all();
  }
}

void Transporter::execute(const Block& block) {
  if (mute_) return;
  const Command command = Command::decode(block);
  // One byte is enough for a plain result; a receive needs four and set_up_receive() checks those
  // itself.
  if (!in_memory(command.result_address, 1)) {
    dropped_.fetch_add(1);
    return;
  }
  switch (command.code) {
    case COMMAND_INITIALISE:
      answer(command.result_at(), station_);
      break;
    case COMMAND_VERSION:
      answer(command.result_at(), TRANSPORTER_VERSION);
      break;
    case COMMAND_ECHO:
      answer(command.result_at(), echo(command));
      break;
    case COMMAND_SEND:
      answer(command.result_at(), send(command));
      break;
    case COMMAND_RECEIVE:
      set_up_receive(command);
      break;
    case COMMAND_END_RECEIVE:
      answer(command.result_at(), end_receive(command));
      break;
    default:
      answer(command.result_at(), RESULT_BAD_COMMAND);
      break;
  }
}

void Transporter::answer(std::uint16_t result_address, std::uint8_t code) {
  // 0xFF would read as "no result yet"; only a fault code or a station number could be it.
  memory_.publish(result_address, code == RESULT_PENDING ? RESULT_BAD_COMMAND : code);
}

std::uint8_t Transporter::echo(const Command& command) {
  if (command.target >= STATION_COUNT) return RESULT_ECHO_ABSENT;
  return link_.echo(command.target) ? RESULT_ECHO_PRESENT : RESULT_ECHO_ABSENT;
}

std::uint8_t Transporter::send(const Command& command) {
  if (send_error_) return *send_error_;
  // Refusals are used up before the command is checked, so an invalid send consumes one too. With
  // a count of 2, the first two sends are refused and the third goes on.
  if (refusals_left_ > 0) {
    --refusals_left_;
    return RESULT_NOT_LISTENING;
  }
  if (command.data_length > DATA_AREA_SIZE) return RESULT_TOO_LONG;
  if (!in_memory(command.data_address, command.data_length)) return RESULT_BAD_RANGE;
  if (command.destination >= STATION_COUNT) return RESULT_BAD_STATION;

  const std::span data(send_buffer_.data(), command.data_length);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = memory_.read(offset(command.data_at(), i));
  }
  switch (link_.send(command.destination, command.target, data)) {
    case SendOutcome::accepted:
      return RESULT_SENT;
    case SendOutcome::not_listening:
      return RESULT_NOT_LISTENING;
    case SendOutcome::no_reply:
      break;
  }
  return RESULT_NO_REPLY;
}

void Transporter::set_up_receive(const Command& command) {
  const std::uint16_t result_at = command.result_at();
  if (receive_error_) return answer(result_at, *receive_error_);
  // deliver() writes up to three bytes past the result address, so 4092 is the last one accepted.
  if (!in_memory(command.result_address, RECEIVE_RESULT_SIZE)) {
    return answer(result_at, RESULT_BAD_RANGE);
  }
  if (command.data_length > DATA_AREA_SIZE) return answer(result_at, RESULT_TOO_LONG);
  if (!in_memory(command.data_address, command.data_length)) {
    return answer(result_at, RESULT_BAD_RANGE);
  }

  const std::uint8_t socket = command.target;
  std::uint64_t ticket = 0;
  {
    const std::lock_guard lock(receives_mutex_);
    if (receives_[socket]) return answer(result_at, RESULT_ALREADY_RECEIVING);
    ticket = next_ticket_++;
    // The entry must exist before listen() is called, since deliver() discards a message whose
    // ticket it does not find.
    receives_[socket] =
        PendingReceive{ticket, result_at, command.data_at(), command.data_length, false};
    // Raised before "waiting" is published; otherwise seen() could find zero and ignore the read
    // that matters.
    unseen_receives_.fetch_add(1);
    // "Waiting" is in place before the link can deliver over it.
    answer(result_at, RESULT_WAITING);
  }
  const bool listening = link_.listen(
      socket, command.data_length,
      [this, socket, ticket](std::uint8_t source, std::span<const std::uint8_t> data) {
        deliver(socket, ticket, source, data);
      });
  if (listening) return;

  const std::lock_guard lock(receives_mutex_);
  // The ticket check makes sure that only the entry made by this call is removed.
  if (receives_[socket] && receives_[socket]->ticket == ticket) forget(receives_[socket]);
  answer(result_at, RESULT_ALREADY_RECEIVING);
}

// Keeps unseen_receives_ equal to the number of entries whose "waiting" result has not been read;
// clearing an entry any other way would break that count.
void Transporter::forget(std::optional<PendingReceive>& pending) {
  if (pending && !pending->waiting_seen) unseen_receives_.fetch_sub(1);
  pending.reset();
}

void Transporter::seen(std::uint16_t address, std::uint8_t value) {
  // Most reads stop here without taking the lock.
  if (value != RESULT_WAITING || unseen_receives_.load() == 0) return;
  const std::lock_guard lock(receives_mutex_);
  for (std::optional<PendingReceive>& pending : receives_) {
    if (pending && !pending->waiting_seen && pending->result_address == address) {
      pending->waiting_seen = true;
      unseen_receives_.fetch_sub(1);
      receive_seen_.notify_all();
    }
  }
}

void Transporter::deliver(std::uint8_t socket, std::uint64_t ticket, std::uint8_t source,
                          std::span<const std::uint8_t> data) {
  std::unique_lock lock(receives_mutex_);
  std::optional<PendingReceive>& pending = receives_[socket];
  // The wait releases the lock, so seen() and end_receive() can get in. When the time runs out the
  // message is delivered anyway.
  receive_seen_.wait_for(lock, WAITING_RESULT_LOOK, [&] {
    return !pending || pending->ticket != ticket || pending->waiting_seen;
  });
  if (!pending || pending->ticket != ticket) return;  // ended meanwhile
  // Copied first, because forget() empties the entry that `pending` refers to.
  const PendingReceive receive = *pending;
  forget(pending);

  // A longer message is cut to the receive's buffer: 600 bytes into a capacity of 512 store 512,
  // reported as length bytes 0x02 and 0x00.
  const auto length =
      static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), receive.capacity));
  for (std::size_t i = 0; i < length; ++i) memory_.write(offset(receive.data_address, i), data[i]);
  memory_.write(offset(receive.result_address, 1), source);
  memory_.write(offset(receive.result_address, 2), static_cast<std::uint8_t>(length >> 8));
  memory_.write(offset(receive.result_address, 3), static_cast<std::uint8_t>(length & 0xFF));
  memory_.publish(receive.result_address, RESULT_RECEIVED);  // last: the rest is visible with it
  delivered_.fetch_add(1);
}

std::uint8_t Transporter::end_receive(const Command& command) {
  const std::uint8_t socket = command.target;
  // The link's receive ends first, so that it accepts no message that nobody will take.
  link_.stop_listening(socket);
  const std::lock_guard lock(receives_mutex_);
  if (!receives_[socket]) return RESULT_NOTHING_TO_END;
  forget(receives_[socket]);
  // Wakes a delivery still waiting for "waiting" to be read; it finds its entry gone and writes
  // nothing.
  receive_seen_.notify_all();
  return RESULT_ENDED;
}

void Transporter::end_all_receives() {
  for (std::size_t socket = 0; socket < SOCKET_COUNT; ++socket) {
    bool pending = false;
    {
      const std::lock_guard lock(receives_mutex_);
      pending = receives_[socket].has_value();
    }
    if (!pending) continue;
    // Called with the lock released, because a delivery in progress needs it. That delivery may
    // empty the entry meanwhile, which forget() accepts.
    link_.stop_listening(static_cast<std::uint8_t>(socket));
    const std::lock_guard lock(receives_mutex_);
    forget(receives_[socket]);
  }
}

}  // namespace emuboard
