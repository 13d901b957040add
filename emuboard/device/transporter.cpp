/*
 * Turns bytes written to the command port into commands, carries them out and puts their result
 * bytes into board memory. offer gathers an address, copies the command block and either executes
 * it at once on the program's thread or queues it and rings the processor, whose serve takes
 * queued blocks one by one. A receive outlives its command: its entry in receives_ stays until the
 * link's message is written or the receive ends. mutex_ guards the queue and these entries between
 * the two threads, and serve releases it while a command runs, because the handlers take it again.
 */
#include "emuboard/device/transporter.h"

#include <algorithm>
#include <cstddef>

#include "emuboard/device/big_endian.h"
#include "emuboard/device/result_codes.h"
#include "machine/device_events.h"

namespace emuboard {
namespace {

// Three bytes make an address, so twelve writes hand over four commands, which must fit even if
// the processor has not taken one yet.
static_assert(COMMAND_QUEUE_SIZE >= 4, "a program's twelve unpaced command writes are all taken");

using Block = CommandBlockBytes;

// Whether `length` bytes from the 24-bit `address` lie inside board memory.
constexpr bool in_memory(std::uint32_t address, std::uint32_t length) {
  // Compares with the room left instead of adding, so a large length cannot overflow the sum. With
  // 4096 bytes, address 4095 allows length 1 but not 2, and address 4096 allows only length 0.
  return address <= BOARD_MEMORY_SIZE && length <= BOARD_MEMORY_SIZE - address;
}

std::uint16_t offset(std::uint16_t address, std::size_t by) {
  return static_cast<std::uint16_t>(address + by);
}

}  // namespace

// A command block's fields in host form. Addresses keep all 24 bits so that range checks see the
// top byte.
struct Transporter::Command {
  std::uint8_t code;
  std::uint32_t result_address;
  std::uint8_t target;  // the socket, or the station to echo
  std::uint32_t data_address;
  std::uint16_t data_length;  // send: message length; receive: buffer size
  // Used by send only: the station, while target holds the socket.
  std::uint8_t destination;

  static Command decode(const Block& block) {
    return Command{block[BLOCK_COMMAND],
                   get_be24(block, BLOCK_RESULT_ADDRESS),
                   block[BLOCK_TARGET],
                   get_be24(block, BLOCK_DATA_ADDRESS),
                   get_be16(block, BLOCK_DATA_LENGTH),
                   block[BLOCK_DESTINATION]};
  }
  // Only once in_memory(result_address, ...) holds.
  std::uint16_t result_at() const { return static_cast<std::uint16_t>(result_address); }
  // Only after in_memory has passed data_address: the cast drops the top byte, so 0x010010 would
  // turn into 0x0010, an address inside the board.
  std::uint16_t data_at() const { return static_cast<std::uint16_t>(data_address); }
};

// own_processor_ is declared before processor_, so it is already set when the reference is bound
// to it or to the link's processor.
Transporter::Transporter(BoardMemory& memory, NetworkLink& link, const Faults& faults,
                         std::uint8_t station, DeviceClock& clock, BoardEvents* events)
    : memory_(memory),
      link_(link),
      clock_(clock),
      events_(events),
      station_(station),
      dead_(faults.transporter_dead),
      mute_(faults.transporter_mute),
      send_error_(faults.send_error),
      receive_error_(faults.receive_error),
      refusals_left_(faults.refuse_sends),
      own_processor_(link.processor() == nullptr ? std::make_unique<Processor>(clock) : nullptr),
      processor_(own_processor_ ? *own_processor_ : *link.processor()) {
  set_ready(!dead_);
  // The list of parts belongs to the processor's thread, so attaching happens there; run returns
  // once it is done.
  processor_.run([this] { processor_.attach(*this); });
}

Transporter::~Transporter() {
  {
    // Set before run, whose work waits until serve is over: serve checks the flag before each
    // command, so those still queued are not started.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  processor_.run([this] {
    processor_.detach(*this);
    end_all_receives();
  });
}

// ---- the hand-over, on the main thread --------------------------------------------------------

void Transporter::offer(std::uint8_t byte) {
  // The queue can only fill on the last byte of an address, so no partial address is pending when
  // bytes are turned away.
  if (!ready()) {
    bytes_lost_.fetch_add(1);
    return;
  }
  // A stray byte must not shift the addresses that follow it for good.
  const DeviceClock::Time now = clock_.now();
  // The age counts from the first byte, not the latest. With bytes at 0, 60 and 120 ms, the third
  // finds 120 > 100, drops the first two and starts a new address.
  if (partial_length_ > 0 && now - partial_started_ > PARTIAL_ADDRESS_LIFETIME) {
    partial_address_ = 0;
    partial_length_ = 0;
    partials_discarded_.fetch_add(1);
  }
  if (partial_length_ == 0) partial_started_ = now;
  // The most significant byte comes first: 0x00, 0x0A, 0x40 give 0x000A40.
  partial_address_ = partial_address_ << 8 | byte;
  if (++partial_length_ < LAN_COMMAND_ADDRESS_BYTES) return;

  const std::uint32_t address = partial_address_;
  partial_address_ = 0;
  partial_length_ = 0;
  // The whole block must fit. Without it there is no result address to answer to, so the command
  // counts as dropped, not as accepted.
  if (!in_memory(address, sizeof(CommandBlock))) {
    dropped_.fetch_add(1);
    if (events_ != nullptr) events_->note("command block outside board memory: dropped");
    return;
  }
  Block block{};
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = memory_.read(offset(static_cast<std::uint16_t>(address), i));
  }
  accepted_.fetch_add(1);
  if (events_ != nullptr) events_->command(static_cast<std::uint16_t>(address), block);
  const std::lock_guard lock(mutex_);
  // Runs with mutex_ held, so needs_network must be true for any command whose handler locks it
  // again. Requiring an empty queue and no running command keeps results in order, and keeps
  // refusals_left_ and send_buffer_ to one thread at a time.
  if (queued_ == 0 && !busy_ && !needs_network(block)) {
    execute(block);
    finished_.fetch_add(1);
    return;
  }
  // The free slot follows the last queued one, wrapping round: head 3 with 2 queued gives (3 + 2)
  // % 4 = 1. ready() was true, so a slot is free.
  queue_[(queue_head_ + queued_) % COMMAND_QUEUE_SIZE] = block;
  ++queued_;
  update_lines();
  processor_.ring();
}

// Whether the command needs the network: not an echo of a station that cannot be reached, nor a
// send to one.
bool Transporter::needs_network(const Block& block) const {
  const Command command = Command::decode(block);
  switch (command.code) {
    case LAN_CMD_ECHO:
      return command.target < LAN_STATION_COUNT && link_.reaches(command.target);
    case LAN_CMD_SEND:
      return command.destination < LAN_STATION_COUNT && link_.reaches(command.destination);
    case LAN_CMD_RECEIVE:
    case LAN_CMD_END_RECEIVE:
      // Both handlers lock mutex_ and call the link, so they must go through the queue.
      return true;
    default:
      return false;
  }
}

// ---- on the processor ---------------------------------------------------------------------------

// While a command runs, its exchange serves the board: the next command and the deferred
// messages wait until it is over.
DeviceClock::Time Transporter::deadline() const {
  const std::lock_guard lock(mutex_);
  // While busy, serve returns at once, so an overdue message's deadline would only bring turn
  // after turn without effect.
  return busy_ ? DeviceClock::NEVER : next_look_limit();
}

void Transporter::serve(short /*events*/) {
  std::unique_lock lock(mutex_);
  // A command waiting for its answer lets the processor serve its parts, which can lead back here;
  // returning keeps commands from nesting.
  if (busy_) return;
  deliver_overdue();
  while (!stopping_ && queued_ > 0) {
    // Copied and its slot released before the command runs, so the program can hand over another
    // meanwhile.
    const Block block = queue_[queue_head_];
    queue_head_ = (queue_head_ + 1) % COMMAND_QUEUE_SIZE;
    --queued_;
    busy_ = true;
    update_lines();
    lock.unlock();
    machine::device_changed();  // the ready line may be back
    execute(block);
    lock.lock();
    busy_ = false;
    finished_.fetch_add(1);
    // Limits may have passed while the command ran, when deadline() reported none.
    deliver_overdue();
  }
}

void Transporter::execute(const Block& block) {
  // The command still counts as finished, though nothing is written.
  if (mute_) {
    if (events_ != nullptr) events_->note("no result: the transporter is mute (fault)");
    return;
  }
  const Command command = Command::decode(block);
  // One byte is enough for all but receive, which checks its larger result area itself.
  if (!in_memory(command.result_address, 1)) {
    dropped_.fetch_add(1);
    if (events_ != nullptr) events_->note("result address lies outside board memory: dropped");
    return;
  }
  switch (command.code) {
    case LAN_CMD_INITIALISE:
      answer(command, station_);
      break;
    case LAN_CMD_VERSION:
      answer(command, TRANSPORTER_VERSION);
      break;
    case LAN_CMD_ECHO:
      echo(command);
      break;
    case LAN_CMD_SEND:
      send(command);
      break;
    case LAN_CMD_RECEIVE:
      set_up_receive(command);
      break;
    case LAN_CMD_END_RECEIVE:
      answer(command, end_receive(command));
      break;
    default:
      answer(command, RESULT_BAD_COMMAND);
      break;
  }
}

// On the processor, or on the program's thread for a command that needs no network.
void Transporter::answer(const Command& command, std::uint8_t code) {
  // 0xFF would read as "no result yet"; only a fault code or a station number could be it.
  if (code == RESULT_PENDING) code = RESULT_BAD_COMMAND;
  if (events_ != nullptr) events_->result(command.code, command.result_at(), code);
  memory_.publish(command.result_at(), code);
  machine::device_changed();
}

// The link writes the result the moment the answer comes.
void Transporter::echo(const Command& command) {
  if (command.target >= LAN_STATION_COUNT || !link_.reaches(command.target)) {
    return answer(command, RESULT_ECHO_ABSENT);
  }
  // The callback refers to command, a local of execute, so it must run before link_.echo returns.
  link_.echo(command.target, [this, &command](bool present) {
    answer(command, present ? RESULT_ECHO_PRESENT : RESULT_ECHO_ABSENT);
  });
}

void Transporter::send(const Command& command) {
  // The faults come before any check of the block. With refusals_left_ at 2, two sends are refused
  // and the third goes on; a set send_error_ answers first and uses up no refusal.
  if (send_error_) return answer(command, *send_error_);
  if (refusals_left_ > 0) {
    --refusals_left_;
    return answer(command, RESULT_NOT_LISTENING);
  }
  // Also keeps the span below within send_buffer_.
  if (command.data_length > BOARD_DATA_AREA_SIZE) return answer(command, RESULT_TOO_LONG);
  if (!in_memory(command.data_address, command.data_length)) {
    return answer(command, RESULT_BAD_RANGE);
  }
  if (command.destination >= LAN_STATION_COUNT) return answer(command, RESULT_BAD_STATION);
  if (!link_.reaches(command.destination)) return answer(command, RESULT_NO_REPLY);

  const std::span data(send_buffer_.data(), command.data_length);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = memory_.read(offset(command.data_at(), i));
  }
  link_.send(command.destination, command.target, data, [this, &command](SendOutcome outcome) {
    switch (outcome) {
      case SendOutcome::accepted:
        return answer(command, RESULT_SENT);
      case SendOutcome::not_listening:
        return answer(command, RESULT_NOT_LISTENING);
      case SendOutcome::no_network:
        return answer(command, RESULT_NO_NETWORK);
      case SendOutcome::no_reply:
        break;
    }
    answer(command, RESULT_NO_REPLY);
  });
}

void Transporter::set_up_receive(const Command& command) {
  const std::uint16_t result_at = command.result_at();
  if (receive_error_) return answer(command, *receive_error_);
  // execute checked only the first byte, but a delivery also writes the sender and length here.
  if (!in_memory(command.result_address, BOARD_RECEIVE_RESULT_SIZE)) {
    return answer(command, RESULT_BAD_RANGE);
  }
  if (command.data_length > BOARD_DATA_AREA_SIZE) return answer(command, RESULT_TOO_LONG);
  if (!in_memory(command.data_address, command.data_length)) {
    return answer(command, RESULT_BAD_RANGE);
  }

  const std::uint8_t socket = command.target;
  std::uint64_t ticket = 0;
  {
    const std::lock_guard lock(mutex_);
    if (receives_[socket]) return answer(command, RESULT_ALREADY_RECEIVING);
    // A new ticket for each set-up: if ticket 5 is ended and the socket set up again as 6, a late
    // callback holding 5 does not match and writes nothing.
    ticket = next_ticket_++;
    receives_[socket] =
        PendingReceive{ticket, result_at, command.data_at(), command.data_length, false, {}};
    ++unseen_receives_;
    // Watching goes on before the "waiting" result is published, so that the program's first read
    // of it can be noticed.
    update_lines();
    // "Waiting" is in place before the link can deliver over it.
    answer(command, RESULT_WAITING);
  }
  // Called without mutex_, since the callback locks it. The entry is already in place, so even a
  // message that comes during this call finds its receive.
  const bool listening =
      link_.listen(socket, command.data_length,
                   [this, socket, ticket](std::uint8_t source, std::span<const std::uint8_t> data) {
                     const std::lock_guard lock(mutex_);
                     deliver(socket, ticket, source, data);
                   });
  if (listening) return;

  // The link refused, so the entry is taken back and the "waiting" result overwritten. The lock
  // was released in between, hence the ticket check.
  const std::lock_guard lock(mutex_);
  if (receives_[socket] && receives_[socket]->ticket == ticket) forget(receives_[socket]);
  answer(command, RESULT_ALREADY_RECEIVING);
}

std::uint8_t Transporter::end_receive(const Command& command) {
  const std::uint8_t socket = command.target;
  // The link's receive ends first, so that it accepts no message that nobody will take.
  link_.stop_listening(socket);
  // Locked only now, because a delivery may need the mutex while the link stops. If one completed
  // the receive meanwhile, the entry is gone and nothing is left to end. A deferred message is
  // discarded with its entry.
  const std::lock_guard lock(mutex_);
  if (!receives_[socket]) return RESULT_NOTHING_TO_END;
  forget(receives_[socket]);
  return RESULT_ENDED;
}

void Transporter::end_all_receives() {
  for (std::size_t socket = 0; socket < LAN_SOCKET_COUNT; ++socket) {
    bool pending = false;
    {
      // The lock is dropped around stop_listening, as in end_receive; forget accepts an entry that
      // was emptied meanwhile.
      const std::lock_guard lock(mutex_);
      pending = receives_[socket].has_value();
    }
    if (!pending) continue;
    link_.stop_listening(static_cast<std::uint8_t>(socket));
    const std::lock_guard lock(mutex_);
    forget(receives_[socket]);
  }
}

// ---- messages, with mutex_ held ---------------------------------------------------------------

// From the link: written into board memory at once when the program has seen its receive
// waiting, else deferred until it does. Never waits.
void Transporter::deliver(std::uint8_t socket, std::uint64_t ticket, std::uint8_t source,
                          std::span<const std::uint8_t> data) {
  std::optional<PendingReceive>& pending = receives_[socket];
  if (!pending || pending->ticket != ticket) return;  // ended meanwhile
  data = cut_to_capacity(data, pending->capacity);
  if (pending->waiting_seen) {
    write_message(*pending, source, data);
    forget(pending);
    return;
  }
  // The bytes are copied because the span does not own them, and they are needed after this call.
  pending->deferred = Message{source, {data.begin(), data.end()}, clock_.now()};
  ++deferred_messages_;
  deferred_.fetch_add(1);
  processor_.ring();  // the processor's next wait ends by the message's limit
}

void Transporter::seen(std::uint16_t address, std::uint8_t value) {
  if (value != RESULT_WAITING) return;
  const std::lock_guard lock(mutex_);
  // No stop at the first match: several receives may share a result address, and one read counts
  // for each of them.
  for (std::optional<PendingReceive>& pending : receives_) {
    if (!pending || pending->waiting_seen || pending->result_address != address) continue;
    // Set together with the count, so that forget does not lower unseen_receives_ a second time.
    pending->waiting_seen = true;
    --unseen_receives_;
    if (pending->deferred) {
      write_message(*pending, pending->deferred->source, pending->deferred->data);
      forget(pending);
    }
  }
  update_lines();
}

void Transporter::write_message(const PendingReceive& receive, std::uint8_t source,
                                std::span<const std::uint8_t> data) {
  const auto length = static_cast<std::uint16_t>(data.size());
  for (std::size_t i = 0; i < length; ++i) memory_.write(offset(receive.data_address, i), data[i]);
  const std::uint16_t result = receive.result_address;
  memory_.write(offset(result, BOARD_RECEIVE_SENDER), source);
  // High byte first: a length of 300 (0x012C) is stored as 0x01, 0x2C.
  memory_.write(offset(result, BOARD_RECEIVE_LENGTH), static_cast<std::uint8_t>(length >> 8));
  memory_.write(offset(result, BOARD_RECEIVE_LENGTH + 1), static_cast<std::uint8_t>(length & 0xFF));
  if (events_ != nullptr) events_->message_delivered(result, source, length);
  memory_.publish(result, RESULT_RECEIVED);  // last: the rest is visible with it
  delivered_.fetch_add(1);
  machine::device_changed();
}

// Keeps both counters in step with the entries. The reset also destroys a deferred message, so
// callers write it out first.
void Transporter::forget(std::optional<PendingReceive>& pending) {
  if (!pending) return;
  if (!pending->waiting_seen) --unseen_receives_;
  if (pending->deferred) --deferred_messages_;
  pending.reset();
  update_lines();
}

// Derives both lines from the counters; call it after changing either one, with mutex_ held.
void Transporter::update_lines() {
  set_ready(!dead_ && queued_ < COMMAND_QUEUE_SIZE);
  set_watching(unseen_receives_ > 0);
}

// The earliest limit of the deferred messages: arrivals at 500 and 900 ms give 2500 ms.
DeviceClock::Time Transporter::next_look_limit() const {
  DeviceClock::Time limit = DeviceClock::NEVER;
  if (deferred_messages_ == 0) return limit;
  for (const std::optional<PendingReceive>& pending : receives_) {
    if (pending && pending->deferred)
      limit = std::min(limit, pending->deferred->arrived + WAITING_RESULT_LOOK);
  }
  return limit;
}

// A message whose program has not looked at its receive for WAITING_RESULT_LOOK is written
// anyway: the program may be reading the result some other way.
void Transporter::deliver_overdue() {
  if (deferred_messages_ == 0) return;
  const DeviceClock::Time now = clock_.now();
  for (std::optional<PendingReceive>& pending : receives_) {
    // A message exactly at its limit is due, which matches the deadline from next_look_limit;
    // otherwise the thread would wake at that moment and find nothing to do.
    if (!pending || !pending->deferred || pending->deferred->arrived + WAITING_RESULT_LOOK > now)
      continue;
    write_message(*pending, pending->deferred->source, pending->deferred->data);
    forget(pending);
  }
}

}  // namespace emuboard
