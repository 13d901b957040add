// The recording's file format, apart from the recorder that writes it as a run goes
// (recording.h) and the replay that reads it (replay.h). A recording is a header of text lines
// with a check of its own:
//
//   lanboard recording 2              the format's name and version
//   program teststation               the program recorded, its version and tick rate
//   version 1.4.0
//   tick-hz 18.2
//   started 2026-12-24T18:05:09Z      when the recorded run started (UTC)
//   setting LANBOARD_STATION=5        each setting of the run that the header keeps
//   check 5e0f1a2b                    CRC-32 of every byte of the header before this line
//   events                            the last line of the header
//
// then the events, compressed as one zlib stream (RFC 1950) that is cut into blocks. Each block
// is its length (4 bytes, most significant first), a check of its number and length (4 bytes),
// that many bytes of the stream, and a check of them (4 bytes): each check a CRC-32 seeded with
// the one before it (the header's for the first block, a block's first for its second), the
// number counted from 0. A reader trusts no byte it has not checked, and holds no more than a
// block and an event at a time: a recording replays in the same memory whatever its length.
//
// Each event is a tag byte and its fields; numbers are unsigned LEB128 (7 bits a byte, the
// lowest first). Every event carries the step it happened at (machine/tap.h), counted from the
// previous event's (from 0 for the first), so that steps never go back:
//
//   1 read  / 2 write                a run of `count` identical accesses of the main line:
//   3 read  / 4 write in a handler   port (number), value (byte), count (number), the step of
//                                    the first (number), the steps from it to the last (number)
//   5 tick                           the timer ticked, its interrupt held: step
//   6 interrupt entered              vector (byte), step
//   7 tick entered                   the timer ticked and its interrupt entered: step
//   8 file                           step, call (1 open, 2 seek, 3 read, 4 close), result
//                                    (number, zigzag: 2n for n >= 0, -2n-1 below), then for a
//                                    read that delivered bytes, those bytes
//   9 end                            the run's end: its exit status (byte), its steps
//  10 service                        step, a firmware service's answer: the interrupt (byte),
//                                    then AX, BX, CX and DX as it left them (numbers)
//  11 stopped                        a stop signal ended the run: the signal (byte), its steps
//
// The events are in the order the run took them in. An interrupt recorded at step n enters
// just before step n + 1, its handler's accesses following it. The stream ends after event 9 or
// 11; a recording whose blocks end before that was cut short (the run was killed, or the
// recording reached its limit).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "machine/interrupts.h"
#include "machine/tap.h"

namespace run {

inline constexpr int RECORDING_FORMAT = 2;
inline constexpr std::string_view RECORDING_MAGIC = "lanboard recording ";

struct RecordingHeader {
  int format = RECORDING_FORMAT;
  std::string program;
  std::string version;
  double tick_hz = 0;
  std::string started;                // when the recorded run started, as utc_time() shows it
  std::vector<std::string> settings;  // "NAME=VALUE", each as printable() shows it
};

// A recording that cannot be read: one line saying why, without the file's name.
class RecordingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The events of a recording.
struct AccessRun {
  std::uint16_t port = 0;
  std::uint8_t value = 0;
  bool write = false;
  bool in_handler = false;
  std::uint64_t count = 1;
  std::uint64_t first_step = 0;  // the steps begun at its first access, and at its last
  std::uint64_t last_step = 0;
  bool operator==(const AccessRun&) const = default;
};
enum class EntryKind : std::uint8_t { tick, interrupt, tick_entered };
struct Entry {
  EntryKind kind = EntryKind::tick;
  std::uint8_t vector = 0;  // of an interrupt
  std::uint64_t step = 0;   // steps begun before it entered
  bool operator==(const Entry&) const = default;
};
struct FileAnswer {
  machine::FileCall call = machine::FileCall::open;
  std::int32_t result = 0;
  std::string bytes;  // those a read delivered
  std::uint64_t step = 0;
  bool operator==(const FileAnswer&) const = default;
};
struct ServiceAnswer {
  std::uint8_t number = 0;
  machine::Registers registers;
  std::uint64_t step = 0;
  bool operator==(const ServiceAnswer& other) const {
    return number == other.number && registers.ax == other.registers.ax &&
           registers.bx == other.registers.bx && registers.cx == other.registers.cx &&
           registers.dx == other.registers.dx && step == other.step;
  }
};
struct RunEnded {
  int status = 0;
  std::uint64_t steps = 0;
  bool operator==(const RunEnded&) const = default;
};
struct RunStopped {
  int signal_number = 0;
  std::uint64_t steps = 0;
  bool operator==(const RunStopped&) const = default;
};
using RecordedEvent =
    std::variant<AccessRun, Entry, FileAnswer, ServiceAnswer, RunEnded, RunStopped>;

// The step an event happened at: its first for a run of accesses.
std::uint64_t step_of(const RecordedEvent& event);

inline constexpr std::uint16_t FILE_READ_MAX = 0xFFFF;  // the most bytes one read delivers

// Writes a recording: the header at once, then the events as they are given, compressed and cut
// into checked blocks. `out` takes each whole piece (the header, a block) and returns false when
// it cannot: the writer then stops. No piece that would take the recording beyond `limit` bytes
// is written, so that the recording ends with its last whole block.
class RecordingWriter {
 public:
  using Output = std::function<bool(std::string_view)>;
  enum class State { writing, limit_reached, failed };

  RecordingWriter(const RecordingHeader& header, std::uint64_t limit, Output out);
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // The next event of the run. Its step is never before the last one's.
  void put(const RecordedEvent& event);
  // Everything given so far, in whole blocks: what a run killed now leaves readable.
  void flush();
  // After the run's end or stop: the stream ends, and everything is written.
  void finish();

  State state() const { return state_; }

 private:
  void put_byte(std::uint8_t byte) { events_.push_back(static_cast<char>(byte)); }
  void put_number(std::uint64_t number);
  void put_step(std::uint64_t step);
  // Compresses what is gathered; `mode` a zlib flush mode.
  void compress(int mode);
  void write_block();
  bool write(std::string_view bytes);

  std::uint64_t limit_;
  Output out_;
  State state_ = State::writing;
  std::uint64_t written_ = 0;
  std::uint32_t check_ = 0;  // the last check written: the seed of the next
  std::uint32_t blocks_ = 0;
  std::uint64_t last_step_ = 0;
  std::string events_;  // not yet compressed
  std::string block_;   // compressed, not yet written
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// Where a reader takes a recording's bytes from.
class RecordingSource {
 public:
  virtual ~RecordingSource() = default;
  // Up to `size` bytes into `into`; 0 at the end. Throws RecordingError when the bytes cannot
  // be read.
  virtual std::size_t read(char* into, std::size_t size) = 0;
};

// A recording in memory.
class RecordingBytes final : public RecordingSource {
 public:
  explicit RecordingBytes(std::string_view bytes) : rest_(bytes) {}
  std::size_t read(char* into, std::size_t size) override;

 private:
  std::string_view rest_;
};

// An open recording file, read no further than the size it had when this was made (fstat): a
// recording that a run still writes is read as it stood. Does not close `fd`.
class RecordingFile final : public RecordingSource {
 public:
  explicit RecordingFile(int fd);
  std::size_t read(char* into, std::size_t size) override;
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
};

// Reads a recording as it goes: the header at once, then one event at a time, each decoded from
// blocks that passed their checks only, in the same memory whatever the recording holds.
class RecordingReader {
 public:
  // Reads and checks the header. Throws RecordingError for bytes that are not a recording, one
  // of another format, or one whose header is altered.
  explicit RecordingReader(RecordingSource& source);
  ~RecordingReader();
  RecordingReader(const RecordingReader&) = delete;
  RecordingReader& operator=(const RecordingReader&) = delete;

  const RecordingHeader& header() const { return header_; }

  // The next event, valid until the next call; null once there is none: after the run's end or
  // stop, or where the recording was cut short. Throws RecordingError where the recording is
  // altered or corrupt: no event of a block that fails its check is given.
  const RecordedEvent* next();
  // Once next() gave null: whether the recording held the run's end or stop (else it was cut
  // short).
  bool complete() const { return complete_; }

 private:
  void read_header();
  // More of the stream's bytes decompressed into pending_; false when there are none.
  bool inflate_more();
  bool read_block();
  bool read_exactly(char* into, std::size_t size);
  // One whole event from pending_, or false when it is not all there.
  bool take_event();

  RecordingSource& source_;
  RecordingHeader header_;
  std::uint32_t check_ = 0;
  std::uint32_t blocks_ = 0;
  std::string carried_;  // bytes read past the header
  std::string block_;    // the block being decompressed
  std::size_t block_used_ = 0;
  std::string pending_;  // decompressed, not yet decoded
  std::size_t pending_used_ = 0;
  bool source_ended_ = false;
  bool stream_ended_ = false;
  bool ended_ = false;  // the run's end or stop was given
  bool complete_ = false;
  std::uint64_t last_step_ = 0;
  RecordedEvent event_;
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// The bytes of a recording of the given header lines (up to its check, each line ending in a
// line feed) and zlib stream of events, cut into blocks of at most `block_size` bytes, every
// check made: for tests and the fuzzing of what lies past the checks.
std::string framed_recording(std::string_view header_lines, std::string_view stream,
                             std::size_t block_size);

// A whole recording read into memory, and made from one: for tests and small recordings.
struct Recording {
  RecordingHeader header;
  std::vector<RecordedEvent> events;
  bool complete = false;  // it holds the run's end or stop
};
Recording read_recording(std::string_view bytes);
// The bytes the writer makes of it; a recording that is not complete is left as a run cut
// short leaves it, every event readable.
std::string recording_bytes(const Recording& recording);

}  // namespace run
