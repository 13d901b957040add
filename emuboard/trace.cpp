/*
 * Writes a text log of what passes through an emulated LAN board: port accesses, command blocks,
 * results, frames, ticks and interrupts. The describe functions turn raw values into words by
 * looking them up in constant tables, and work without an open trace. Trace has two ways in:
 * ordinary events take the mutex, are stamped and written at once, while ticks and interrupts only
 * claim a slot in a fixed ring with atomics and wait there for the next event, flush or the
 * destructor. Both ways end in emit, which folds equal neighbouring texts into a count before
 * write_line puts them in the file.
 */
#include "emuboard/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>

#include "emuboard/board.h"
#include "emuboard/frame.h"
#include "emuboard/result_codes.h"
#include "lanboard/board_map.h"
#include "machine/settings.h"

namespace emuboard {
namespace {

// The names of the board's ports, operations and result codes, from the hardware map.
struct PortName {
  std::uint16_t port;
  const char* name;
};
constexpr PortName PORT_NAMES[] = {
    {LAN_STATUS_PORT, "LAN_STATUS_PORT"},
    {LAN_COMMAND_PORT, "LAN_COMMAND_PORT"},
    {LAN_ADDRESS_PORT, "LAN_ADDRESS_PORT"},
    {LAN_DATA_PORT, "LAN_DATA_PORT"},
    {WIRE_MOD_PORT, "SYSTEM_PORT"},  // not the board's; reaches it only without the wire mod
};
// The length of the longest names, such as LAN_COMMAND_PORT, so that the port numbers after them
// line up.
constexpr std::size_t PORT_NAME_WIDTH = 16;

// The command block, multi-byte fields most significant byte first.
constexpr std::size_t BLOCK_COMMAND = offsetof(CommandBlock, command);
// Fields are picked out of the raw bytes by offset, not by casting to CommandBlock, so neither the
// alignment of the bytes nor the byte order of the host matters.
constexpr std::size_t BLOCK_RESULT_ADDRESS = offsetof(CommandBlock, result_address);
constexpr std::size_t BLOCK_TARGET = offsetof(CommandBlock, target);
constexpr std::size_t BLOCK_DATA_ADDRESS = offsetof(CommandBlock, data_address);
constexpr std::size_t BLOCK_DATA_LENGTH = offsetof(CommandBlock, data_length);
constexpr std::size_t BLOCK_RESERVED = offsetof(CommandBlock, reserved);
constexpr std::size_t BLOCK_DESTINATION = offsetof(CommandBlock, destination);
// The operand of sizeof is not evaluated: no block is built, and the size follows the field's type
// if that changes.
constexpr std::size_t ADDRESS_SIZE = sizeof CommandBlock{}.result_address;
constexpr std::size_t LENGTH_SIZE = sizeof CommandBlock{}.data_length;

// Which fields of the block an operation reads.
enum class Target { none, station, socket, raw };
// One row tells describe_command everything about an operation: its name and which fields are
// worth showing. The wording of its results is kept apart, in MEANINGS.
struct Operation {
  std::uint8_t code;
  const char* name;
  Target target;
  bool data;           // data address and length
  const char* length;  // what the length counts
  bool destination;    // the station a send goes to
};
// A code without a row here is described as an unknown command, with only its result address
// decoded.
constexpr Operation OPERATIONS[] = {
    {LAN_CMD_ECHO, "echo", Target::station, false, "", false},
    {LAN_CMD_VERSION, "version", Target::raw, false, "", false},
    {LAN_CMD_END_RECEIVE, "end receive", Target::socket, false, "", false},
    {LAN_CMD_INITIALISE, "initialise", Target::none, false, "", false},
    {LAN_CMD_SEND, "send", Target::socket, true, "length", true},
    {LAN_CMD_RECEIVE, "receive", Target::socket, true, "size", false},
};

// Outside the range of an 8-bit command code, so it can't be mistaken for a real command;
// Meaning::command is an int to have room for it.
constexpr int ANY_COMMAND = -1;
// The upper end of the codes described as "sent": everything from RESULT_SENT up to just below
// RESULT_FAILED.
constexpr std::uint8_t LAST_SENT_CODE = RESULT_FAILED - 1;
// The ranges end below RESULT_PENDING, because that value means that no result has been written
// yet, whatever the command.
constexpr std::uint8_t LAST_CODE = RESULT_PENDING - 1;
// What a result code means; the first entry that matches the command and the code applies.
struct Meaning {
  int command;
  // Both ends belong to the range; a row for a single code has the same value in both.
  std::uint8_t low;
  std::uint8_t high;
  const char* text;
  bool shows_value;  // the code itself is the answer, shown in decimal
};
// Rows for single codes must stand before the ranges that contain them. If the echo row from 0x00
// to LAST_CODE came first, it would match RESULT_ECHO_PRESENT too and report a present station as
// absent.
constexpr Meaning MEANINGS[] = {
    {ANY_COMMAND, RESULT_PENDING, RESULT_PENDING,
     "no result yet (never written by the transporter)", false},
    {LAN_CMD_INITIALISE, 0x00, LAST_CODE, "this board's station number", true},
    {LAN_CMD_VERSION, 0x00, LAST_CODE, "the transporter's version number", false},
    {LAN_CMD_SEND, RESULT_SENT, RESULT_SENT, "sent: the destination took the message", false},
    {LAN_CMD_SEND, RESULT_SENT + 1, LAST_SENT_CODE, "sent", false},
    {LAN_CMD_SEND, RESULT_NOT_LISTENING, RESULT_NOT_LISTENING,
     "refused, not listening (the driver retries)", false},
    {LAN_CMD_SEND, RESULT_NO_REPLY, RESULT_NO_REPLY, "refused, no reply (the driver retries)",
     false},
    {LAN_CMD_SEND, RESULT_BAD_STATION, RESULT_BAD_STATION, "failed: not a station number", false},
    {LAN_CMD_RECEIVE, RESULT_RECEIVED, RESULT_RECEIVED, "a message has arrived", false},
    {LAN_CMD_RECEIVE, RESULT_WAITING, RESULT_WAITING, "waiting for a message", false},
    {LAN_CMD_RECEIVE, RESULT_ALREADY_RECEIVING, RESULT_ALREADY_RECEIVING,
     "failed: a receive is already pending on the socket", false},
    {LAN_CMD_SEND, RESULT_BAD_RANGE, RESULT_BAD_RANGE, "failed: the data lies outside board memory",
     false},
    {LAN_CMD_RECEIVE, RESULT_BAD_RANGE, RESULT_BAD_RANGE,
     "failed: the buffer lies outside board memory", false},
    {LAN_CMD_SEND, RESULT_TOO_LONG, RESULT_TOO_LONG, "failed: longer than the data area", false},
    {LAN_CMD_RECEIVE, RESULT_TOO_LONG, RESULT_TOO_LONG, "failed: larger than the data area",
     false},
    {LAN_CMD_SEND, RESULT_FAILED, LAST_CODE, "failed", false},
    {LAN_CMD_RECEIVE, RESULT_RECEIVED + 1, RESULT_WAITING - 1, "failed", false},
    {LAN_CMD_ECHO, RESULT_ECHO_PRESENT, RESULT_ECHO_PRESENT, "station present", false},
    {LAN_CMD_ECHO, RESULT_ECHO_ABSENT, RESULT_ECHO_ABSENT, "station absent", false},
    {LAN_CMD_ECHO, 0x00, LAST_CODE, "station absent (any code but 0xC0)", false},
    {LAN_CMD_END_RECEIVE, RESULT_ENDED, RESULT_ENDED, "the pending receive has ended", false},
    {LAN_CMD_END_RECEIVE, RESULT_NOTHING_TO_END, RESULT_NOTHING_TO_END, "no receive was pending",
     false},
};

struct KindName {
  FrameKind kind;
  const char* name;
};
// A kind without a row is still shown, as "kind" and its number.
constexpr KindName FRAME_KINDS[] = {
    {FrameKind::data, "data"},
    {FrameKind::verdict_accepted, "verdict accepted"},
    {FrameKind::verdict_not_listening, "verdict not listening"},
    {FrameKind::echo_request, "echo request"},
    {FrameKind::echo_reply, "echo reply"},
    {FrameKind::verdict_seen, "verdict seen"},
    {FrameKind::verdict_other_boot, "verdict other boot"},
};

struct ErrorName {
  FrameError error;
  const char* name;
};
// An error without a row is reported as "not a frame".
constexpr ErrorName FRAME_ERRORS[] = {
    {FrameError::too_short, "shorter than the header"},
    {FrameError::too_long, "longer than the largest frame"},
    {FrameError::bad_magic, "not \"LANB\""},
    {FrameError::unknown_version, "unknown version"},
    {FrameError::unknown_kind, "unknown kind"},
    {FrameError::bad_station, "station out of range"},
    {FrameError::reserved_set, "reserved byte not 0"},
    {FrameError::length_mismatch, "length field disagrees with the datagram"},
    {FrameError::data_not_allowed, "data in an answer or echo"},
};

// `digits` is a minimum, filled up with zeros: hex(0x2A, 4) gives "0x002A". A larger value is
// printed in full, not cut, and the buffer has room for every 32-bit value.
std::string hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// Reads a number stored most significant byte first: 01 02 03 gives 0x010203. The caller must make
// sure that offset + size lies within `bytes`, and that the number fits an unsigned.
unsigned get(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size) {
  unsigned value = 0;
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | bytes[offset + i];
  return value;
}

// Returns a row of the constant table, which stays valid for the whole run, or null for an unknown
// code; callers have to test for null.
const Operation* operation(std::uint8_t code) {
  for (const Operation& op : OPERATIONS) {
    if (op.code == code) return &op;
  }
  return nullptr;
}

std::string raw_bytes(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ' ';
    // The "0x" is cut off again, so the bytes 0A and FF become "[0A FF]".
    text += hex(bytes[i], 2).substr(2);
  }
  return text + "]";
}

bool has_blank_around(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The test for empty must come first: front() and back() are undefined on an empty view.
  return !text.empty() && (blank(text.front()) || blank(text.back()));
}

std::uint64_t monotonic_microseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds, the rest dropped: 2 s and 3500 ns give 2000003.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

}  // namespace

std::string describe_port(std::uint16_t port) {
  std::string text;
  for (const PortName& known : PORT_NAMES) {
    if (known.port == port) text = known.name;
  }
  if (text.empty()) text = "port";
  // The maximum keeps resize from cutting a name longer than the column; shorter ones are padded
  // with blanks.
  text.resize(std::max(text.size(), PORT_NAME_WIDTH), ' ');
  return text + " " + hex(port, 3);
}

std::string describe_command(std::span<const std::uint8_t> block) {
  // Every fixed offset below relies on this check. A block of another size is shown as bare bytes,
  // with nothing decoded.
  if (block.size() != sizeof(CommandBlock)) {
    return "block of " + std::to_string(block.size()) + " bytes " + raw_bytes(block);
  }
  const Operation* op = operation(block[BLOCK_COMMAND]);
  std::string text = op != nullptr ? op->name : "unknown command " + hex(block[BLOCK_COMMAND], 2);
  const unsigned target = block[BLOCK_TARGET];
  if (op != nullptr) {
    switch (op->target) {
      case Target::none:
        break;
      case Target::station:
        text += " station " + std::to_string(target);
        break;
      case Target::socket:
        text += " socket " + hex(target, 2);
        break;
      case Target::raw:
        text += " target " + hex(target, 2);
        break;
    }
    if (op->destination) text += " to station " + std::to_string(block[BLOCK_DESTINATION]);
    if (op->data) {
      text += ", data " + hex(get(block, BLOCK_DATA_ADDRESS, ADDRESS_SIZE), 6) + " " + op->length + " " +
              std::to_string(get(block, BLOCK_DATA_LENGTH, LENGTH_SIZE));
      if (block[BLOCK_RESERVED] != 0) text += ", reserved " + hex(block[BLOCK_RESERVED], 2);
    }
  }
  text += ", result at " + hex(get(block, BLOCK_RESULT_ADDRESS, ADDRESS_SIZE), 6);
  // The bytes are added even when all fields were decoded, so what the text leaves out, such as
  // the reserved byte of an echo, can still be read.
  return text + "  " + raw_bytes(block);
}

std::string describe_result(std::uint8_t command, std::uint8_t code) {
  const Operation* op = operation(command);
  const std::string name = op != nullptr ? op->name : "command " + hex(command, 2);
  // Only a command without a row gets this text; for a known one the same code is looked up in
  // MEANINGS like any other.
  if (op == nullptr && code == RESULT_BAD_COMMAND) return name + ": unknown command";
  for (const Meaning& meaning : MEANINGS) {
    if ((meaning.command == ANY_COMMAND || meaning.command == command) && code >= meaning.low &&
        code <= meaning.high) {
      std::string text = name + ": " + meaning.text;
      if (meaning.shows_value) text += " " + std::to_string(code);
      return text;
    }
  }
  return name + ": no meaning known";
}

std::string describe_frame(std::span<const std::uint8_t> datagram) {
  const DecodedFrame frame = decode_frame(datagram);
  if (frame.error != FrameError::none) {
    std::string why = "not a frame";
    for (const ErrorName& known : FRAME_ERRORS) {
      if (known.error == frame.error) why = known.name;
    }
    return "malformed (" + why + "), " + std::to_string(datagram.size()) + " bytes";
  }
  const FrameHeader& header = frame.header;
  std::string text = "kind " + std::to_string(static_cast<unsigned>(header.kind));
  for (const KindName& known : FRAME_KINDS) {
    if (known.kind == header.kind) text = known.name;
  }
  text += " " + std::to_string(header.source) + " -> " + std::to_string(header.destination) +
          " socket " + hex(header.socket, 2);
  if (header.kind == FrameKind::data) text += " length " + std::to_string(frame.data.size());
  // hex() takes an unsigned and would lose the upper half of these 64-bit values. Sixteen digits,
  // the prefix and the closing zero need 19 of the 24 characters.
  const auto boot = [](std::uint64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "0x%016llX", static_cast<unsigned long long>(value));
    return std::string(digits);
  };
  return text + " boot " + boot(header.boot) + " sequence " + std::to_string(header.sequence) +
         " peer boot " + boot(header.peer_boot) + " ticket " + std::to_string(header.ticket);
}

// Times are counted from the creation of the clock, so a trace starts near 0.
SteadyTraceClock::SteadyTraceClock() : start_(monotonic_microseconds()) {}

std::uint64_t SteadyTraceClock::microseconds() const noexcept {
  return monotonic_microseconds() - start_;
}

Trace::Trace(const std::filesystem::path& file, const TraceClock& clock)
    : Trace(file, nullptr, &clock) {}

Trace::Trace(const std::filesystem::path& file)
    : Trace(file, std::make_unique<SteadyTraceClock>(), nullptr) {}

// Both public constructors end here. Exactly one of the two clocks is given: an own one lives as
// long as the trace, a borrowed one must outlive it, as even the destructor reads the time.
// own_clock_ has to be initialised before clock_, which may refer to it.
Trace::Trace(const std::filesystem::path& file, std::unique_ptr<TraceClock> own_clock,
             const TraceClock* clock)
    : own_clock_(std::move(own_clock)), clock_(clock != nullptr ? *clock : *own_clock_) {
  // Built before the file is opened, so that making the text can't overwrite the errno of a failed
  // call.
  const std::string what = "cannot write a trace to '" + machine::printable(file.native()) + "'";
  // An existing file is emptied, so a trace holds one run only. O_CLOEXEC keeps the descriptor out
  // of programs started by exec.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  file_ = ::fdopen(fd, "w");
  if (file_ == nullptr) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), what);
  }
  // Each line reaches the file when it is written, so a crash loses nothing written.
  std::setvbuf(file_, nullptr, _IOLBF, BUFSIZ);
  // Has to come after setvbuf, which may only be called before the first output to the stream.
  std::fputs("# ticks microseconds event\n", file_);
}

// Null means that the variable is not set and no trace is wanted. A name that can't be used is
// reported as a SettingError, whether it is refused here or by the constructor.
std::unique_ptr<Trace> Trace::from_environment() {
  const std::optional<std::string> file = machine::environment_value("LANBOARD_TRACE");
  if (!file) return nullptr;
  if (has_blank_around(*file)) {
    throw machine::SettingError("LANBOARD_TRACE: expected the name of a file, without blanks "
                                "around it, got '" + machine::printable(*file) + "'");
  }
  try {
    return std::make_unique<Trace>(*file);
  } catch (const std::system_error& error) {
    throw machine::SettingError(std::string("LANBOARD_TRACE: ") + error.what() +
                                "; expected the name of a file that can be created");
  }
}

Trace::~Trace() {
  {
    // The lock ends with this block, before the file is closed.
    const std::lock_guard lock(mutex_);
    drain();
    // The last line bypasses emit, so a run of repeats still being counted must be written out
    // here or its count would be lost.
    end_run();
    write_line(ticks_.load(), clock_.microseconds(), "end of trace");
  }
  std::fclose(file_);
}

void Trace::port_read(std::uint16_t port_number, std::uint8_t value) {
  port("in ", port_number, value, nullptr);
}

void Trace::port_read(std::uint16_t port_number, std::uint8_t value, std::uint16_t counter) {
  port("in ", port_number, value, &counter);
}

void Trace::port_write(std::uint16_t port_number, std::uint8_t value) {
  port("out", port_number, value, nullptr);
}

void Trace::port_write(std::uint16_t port_number, std::uint8_t value, std::uint16_t counter) {
  port("out", port_number, value, &counter);
}

void Trace::port(const char* direction, std::uint16_t port_number, std::uint8_t value,
                 const std::uint16_t* counter) {
  // The direction is also the text shown, "in " padded to the width of "out"; its first letter
  // tells a read from a write.
  const bool read = direction[0] == 'i';
  std::string text = std::string(direction) + " " + describe_port(port_number) +
                     (read ? " -> " : " <- ") + hex(value, 2);
  if (counter != nullptr) text += "  counter " + hex(*counter, 3);
  if (read && port_number == LAN_STATUS_PORT) {
    text += (value & LAN_STATUS_READY) != 0 ? "  ready" : "  not ready";
  }
  event(text);
}

void Trace::command(std::uint16_t block_address, std::span<const std::uint8_t> block) {
  event("command at " + hex(block_address, 3) + ": " + describe_command(block));
}

void Trace::result(std::uint8_t command_code, std::uint16_t address, std::uint8_t code) {
  event("result at " + hex(address, 3) + " <- " + hex(code, 2) + "  " +
        describe_result(command_code, code));
}

void Trace::message_delivered(std::uint16_t address, std::uint8_t source, std::uint16_t length) {
  event("result at " + hex(address, 3) + " <- 0x00  receive: a message from station " +
        std::to_string(source) + ", " + std::to_string(length) + " bytes");
}

void Trace::frame_sent(std::span<const std::uint8_t> datagram, std::string_view note) {
  // Padded to the width of "frame received ", so that sent and received frames line up.
  std::string text = "frame sent     " + describe_frame(datagram);
  if (!note.empty()) text += ": " + std::string(note);
  event(text);
}

void Trace::frame_received(std::span<const std::uint8_t> datagram, std::string_view note) {
  std::string text = "frame received " + describe_frame(datagram);
  if (!note.empty()) text += ": " + std::string(note);
  event(text);
}

void Trace::note(std::string_view text) { event(text); }

void Trace::tick() noexcept {
  // fetch_add returns the count before this tick, so 1 is added to get its own number. Reading
  // ticks_ again instead could give two simultaneous ticks the same number.
  const std::uint64_t ticks = ticks_.fetch_add(1) + 1;
  queue(Queued::tick, 0, ticks);
}

void Trace::interrupt(std::uint8_t vector) noexcept {
  queue(Queued::interrupt, vector, ticks_.load());
}

void Trace::board_interrupt() noexcept { queue(Queued::board_interrupt, 0, ticks_.load()); }

void Trace::flush() {
  const std::lock_guard lock(mutex_);
  drain();
  end_run();
  // Forgetting the last text makes the next event appear in full, even when it equals the one
  // before the flush.
  last_.clear();
}

// A slot is claimed by moving the head on, filled, then marked full; the writer frees it and
// only then moves the tail past it, so a producer never fills a slot still being read.
void Trace::queue(Queued kind, std::uint8_t vector, std::uint64_t ticks) noexcept {
  // Read before a slot is claimed, so that retries don't delay the stamp. No mutex is taken and no
  // file is touched here; that is left to drain.
  const std::uint64_t microseconds = clock_.microseconds();
  // Head and tail count slots ever used and are not wrapped; only the index into the ring is taken
  // modulo QUEUE_SIZE. When the exchange fails, it loads the current head into `head`, and the
  // room is tested again for that value.
  std::uint64_t head = queue_head_.load();
  do {
    if (head - queue_tail_.load(std::memory_order_acquire) >= QUEUE_SIZE) {
      queue_lost_.fetch_add(1);
      return;
    }
  } while (!queue_head_.compare_exchange_weak(head, head + 1));
  QueueSlot& slot = queue_[head % QUEUE_SIZE];
  slot.kind = kind;
  slot.vector = vector;
  slot.ticks = ticks;
  slot.microseconds = microseconds;
  // Release makes the four fields visible to drain before it can see the slot as full.
  slot.full.store(true, std::memory_order_release);
}

// The event is stamped first, and only what was queued before it is written ahead of it: a
// tick that comes while the line is being written follows it.
void Trace::event(std::string_view text) {
  // Taken before the stamp is read, so events from several threads are stamped in the order in
  // which they are written.
  const std::lock_guard lock(mutex_);
  // With the head at 7, slots up to number 6 may be written ahead of this event; number 7, claimed
  // later, is left for the next drain.
  const std::uint64_t queued = queue_head_.load();
  const std::uint64_t ticks = ticks_.load();
  const std::uint64_t microseconds = clock_.microseconds();
  drain(queued);
  emit(ticks, microseconds, text);
}

void Trace::drain() { drain(queue_head_.load()); }

// Callers hold mutex_, which makes this the only reader of the ring and the only place that moves
// the tail. That is why a plain load and store of the tail are enough here, while producers need
// an exchange for the head.
void Trace::drain(std::uint64_t upto) {
  std::uint64_t tail = queue_tail_.load();
  while (tail < upto) {
    QueueSlot& slot = queue_[tail % QUEUE_SIZE];
    // Stopping instead of skipping keeps the queued order: filled slots behind this one wait too,
    // and a later drain takes them all.
    if (!slot.full.load(std::memory_order_acquire)) break;  // claimed, not yet filled
    switch (slot.kind) {
      case Queued::tick:
        emit(slot.ticks, slot.microseconds, "tick");
        break;
      case Queued::interrupt:
        emit(slot.ticks, slot.microseconds, "interrupt " + hex(slot.vector, 2));
        break;
      case Queued::board_interrupt:
        emit(slot.ticks, slot.microseconds, "board interrupt raised");
        break;
    }
    // Relaxed is enough, because the release store of the tail that follows publishes it: a
    // producer reaches this slot again only after reading the moved tail.
    slot.full.store(false, std::memory_order_relaxed);
    queue_tail_.store(++tail, std::memory_order_release);
  }
  // Reads and clears in one step, so a loss counted meanwhile stays for the next report. The line
  // carries the time of the report, not of the losses.
  if (const std::uint64_t lost = queue_lost_.exchange(0); lost != 0) {
    emit(ticks_.load(), clock_.microseconds(),
         std::to_string(lost) + " ticks and interrupts not traced: too many at once");
  }
}

// Only the text is compared, not the stamps. Three ticks in a row at 5, 6 and 7 write one "tick"
// line stamped 5; the next different event first writes "... x 2 more", stamped 7. Callers hold
// mutex_, which guards last_ and the repeat counters.
void Trace::emit(std::uint64_t ticks, std::uint64_t microseconds, std::string_view text) {
  if (text == last_) {
    ++repeats_;
    last_ticks_ = ticks;
    last_microseconds_ = microseconds;
    return;
  }
  // The count has to follow the line it belongs to, before the new text is written.
  end_run();
  write_line(ticks, microseconds, text);
  last_ = text;
}

void Trace::end_run() {
  if (repeats_ == 0) return;
  write_line(last_ticks_, last_microseconds_, "... x " + std::to_string(repeats_) + " more");
  repeats_ = 0;
}

void Trace::write_line(std::uint64_t ticks, std::uint64_t microseconds, std::string_view text) {
  // A string_view need not end in a zero, so its length is passed along. The text is an argument
  // and not the format, so a percent sign in it is printed as it is.
  std::fprintf(file_, "%8llu %12llu  %.*s\n", static_cast<unsigned long long>(ticks),
               static_cast<unsigned long long>(microseconds), static_cast<int>(text.size()),
               text.data());
}

}  // namespace emuboard
