// A recording of a run: what the program took in and when, so that the run can be replayed
// anywhere (run/replay.h). The file is a header of text lines, then the events, compressed:
//
//   lanboard recording 1              the format's name and version
//   program teststation               the program recorded, its version and tick rate
//   version 1.4.0
//   tick-hz 18.2
//   setting LANBOARD_STATION=5        each of the program's settings set, shown printable
//   events                            the last line of the header
//
// and from there to the end of the file one zlib stream (RFC 1950) of events, each a tag byte
// and its fields; numbers are unsigned LEB128 (7 bits a byte, low first):
//
//   1 read  / 2 write                a run of `count` identical accesses of the main line:
//   3 read  / 4 write in a handler   port (number), value (byte), count (number)
//   5 tick                           the timer ticked, its interrupt held: step (number)
//   6 interrupt entered              vector (byte), step (number)
//   7 tick entered                   the timer ticked and its interrupt entered: step (number)
//   8 file                           call (1 open, 2 seek, 3 read, 4 close), result (number,
//                                    zigzag: 2n for n >= 0, -2n-1 below), then for a read
//                                    that delivered bytes, those bytes
//   9 end                            the run's end: its exit status (byte), its steps (number)
//  10 service                        a firmware service's answer: the interrupt (byte), then
//                                    AX, BX, CX and DX as it left them (numbers)
//
// The main line's accesses are in their order, the handlers' in theirs, the file answers and
// the services' answers in theirs; ticks and interrupts are placed by their steps, so the
// events of these five kinds may come in any order among each other. A step (machine/tap.h) is
// counted from the previous tick or interrupt event's (from 0 for the first): the number of steps
// of the main line begun between the two. The stream is flushed about once a second, so the
// recording of a run that is killed holds all but its last second, and one without its end event
// was cut short.
#pragma once

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "machine/tap.h"

namespace machine {

inline constexpr int RECORDING_FORMAT = 1;
inline constexpr std::string_view RECORDING_MAGIC = "lanboard recording ";

enum class Tag : std::uint8_t {
  read = 1,
  write = 2,
  handler_read = 3,
  handler_write = 4,
  tick = 5,
  interrupt = 6,
  tick_entered = 7,
  file = 8,
  end = 9,
  service = 10,
};

struct RecordingHeader {
  int format = RECORDING_FORMAT;
  std::string program;
  std::string version;
  double tick_hz = 0;
  std::vector<std::string> settings;  // "NAME=VALUE", each as printable() shows it
};

// A recording that cannot be read: one line saying why, without the file's name.
class RecordingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A recording read back whole.
struct Recording {
  struct Access {
    std::uint64_t count;
    std::uint16_t port;
    std::uint8_t value;
    bool write;
    bool operator==(const Access&) const = default;
  };
  enum class EntryKind : std::uint8_t { tick, interrupt, tick_entered };
  struct Entry {
    std::uint64_t step;  // steps begun before it entered
    EntryKind kind;
    std::uint8_t vector;
    bool operator==(const Entry&) const = default;
  };
  struct FileAnswer {
    FileCall call;
    std::int32_t result;
    std::string bytes;
  };
  struct ServiceAnswer {
    std::uint8_t number;
    Registers registers;
    bool operator==(const ServiceAnswer& other) const {
      return number == other.number && registers.ax == other.registers.ax &&
             registers.bx == other.registers.bx && registers.cx == other.registers.cx &&
             registers.dx == other.registers.dx;
    }
  };
  struct End {
    int status;
    std::uint64_t steps;
  };

  RecordingHeader header;
  std::vector<Access> main_line;
  std::vector<Access> handlers;
  std::vector<Entry> entries;
  std::vector<FileAnswer> files;
  std::vector<ServiceAnswer> services;
  std::optional<End> end;  // none: the recording was cut short
};

// The most a reader decodes: a recording that holds more is refused as corrupt.
inline constexpr std::uint64_t RECORDING_EVENTS_MAX = std::uint64_t{64} << 20;

// Reads a recording from its bytes. Throws RecordingError for one that is not a recording, is
// corrupt, or is of a newer format than RECORDING_FORMAT. A recording cut short anywhere
// (even inside an event) is read up to its last whole event.
Recording parse_recording(std::string_view bytes);

// The bytes of a recording as the recorder would have written them, the events in one stream
// of the four kinds one after the other; for making and altering recordings in tests.
std::string recording_bytes(const Recording& recording);

// Writes a recording as the run goes: the tap of a run that is recorded. Runs of identical
// accesses are folded into one event; the file never grows beyond `limit` bytes (the events
// from there on are left out, and one line on standard error says so).
class Recorder final : public Tap {
 public:
  // Takes the open file `fd` (closed by the recorder) and writes the header to it.
  Recorder(int fd, std::string shown_name, const RecordingHeader& header, std::uint64_t limit);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool replaying() const override { return false; }
  void before_step(std::uint64_t /*step*/) override {}
  std::uint8_t port_read(std::uint16_t port, std::uint8_t value, bool in_handler) override {
    access(in_handler ? handler_held_ : main_held_, in_handler ? Tag::handler_read : Tag::read,
           port, value);
    return value;
  }
  void port_written(std::uint16_t port, std::uint8_t value, bool in_handler) override {
    access(in_handler ? handler_held_ : main_held_, in_handler ? Tag::handler_write : Tag::write,
           port, value);
  }
  void ticked(std::uint64_t step) override;
  void interrupt_entered(std::uint8_t vector, std::uint64_t step) override;
  int file_answer(FileCall call, int result, std::span<std::uint8_t> bytes) override;
  Registers service_answer(std::uint8_t number, const Registers& answered) override;

  // The run ended with `status` after `steps` steps: the end event, and everything written.
  void finish(int status, std::uint64_t steps);

  // The timer's interrupt, for a tick that enters at once to be one event.
  void set_timer_interrupt(std::uint8_t vector) { timer_interrupt_ = vector; }

 private:
  struct HeldAccess {
    Tag tag = Tag::end;  // none held
    std::uint16_t port = 0;
    std::uint8_t value = 0;
    std::uint64_t count = 0;
  };
  // The main line's accesses and the handlers' are replayed in order of their own, each
  // apart from the other and from the ticks and interrupts, which carry their steps: a run of
  // identical accesses is folded across them.
  void access(HeldAccess& held, Tag tag, std::uint16_t port, std::uint8_t value) {
    if (tag == held.tag && port == held.port && value == held.value) [[likely]] {
      ++held.count;
      return;
    }
    put_access(held);
    held = HeldAccess{tag, port, value, 1};
  }
  void put_access(HeldAccess& held);
  void put_held_tick();
  void put_entry(Tag tag, std::uint64_t step);
  void put_number(std::uint64_t number);
  void put_byte(std::uint8_t byte) { events_.push_back(static_cast<char>(byte)); }
  // Compresses the events gathered; `flush` a zlib flush mode.
  void deflate_events(int flush);
  void write_out(std::string_view bytes);

  int fd_;
  std::string shown_name_;
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
  bool full_ = false;
  bool finished_ = false;
  z_stream stream_{};
  std::string events_;  // not yet compressed
  HeldAccess main_held_;
  HeldAccess handler_held_;
  std::optional<std::uint64_t> held_tick_;  // a tick whose interrupt may enter at once
  std::uint64_t last_entry_step_ = 0;
  std::uint8_t timer_interrupt_ = 0;
  std::chrono::steady_clock::time_point last_flush_;
};

// The header of this run's recording: the program, its version and tick rate, and every
// setting of the program's own (described_settings()) that the environment sets.
RecordingHeader recording_header(std::string_view program, double tick_hz);

}  // namespace machine
