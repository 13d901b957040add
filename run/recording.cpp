#include "run/recording.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "machine/files.h"
#include "run/command_line.h"
#include "run/settings.h"

#ifndef LANBOARD_VERSION
#error "LANBOARD_VERSION names the package version"
#endif

extern char** environ;

namespace machine {
namespace {

constexpr std::size_t HEADER_LINE_MAX = 4096;  // of the header, a setting's line included
constexpr std::size_t HEADER_MAX = std::size_t{64} << 10;  // the whole header
constexpr std::size_t CHUNK = std::size_t{64} << 10;       // compressed at a time
constexpr std::size_t EVENT_MAX = 16 + 0xFFFF;             // a file read's event, the longest
constexpr std::uint16_t READ_BYTES_MAX = 0xFFFF;
constexpr auto FLUSH_PERIOD = std::chrono::seconds(1);

void append_number(std::string& out, std::uint64_t number) {
  while (number >= 0x80) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(number | 0x80U)));
    number >>= 7;
  }
  out.push_back(static_cast<char>(static_cast<std::uint8_t>(number)));
}

std::uint64_t zigzag(std::int32_t result) {
  const auto wide = static_cast<std::int64_t>(result);
  return wide >= 0 ? static_cast<std::uint64_t>(wide) << 1
                   : (static_cast<std::uint64_t>(-(wide + 1)) << 1) | 1U;
}

std::string header_text(const RecordingHeader& header);

std::string shown_number(double value) {
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), result.ptr);
}

[[noreturn]] void corrupt(const std::string& why) {
  throw RecordingError("the recording is corrupt: " + why);
}

// The events of a recording, decoded as the bytes come: each whole event is taken, a part of
// one waits for the rest.
class EventReader {
 public:
  explicit EventReader(Recording& recording) : recording_(recording) {}

  void add(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t used = 0;
    while (used < pending_.size()) {
      std::string_view rest(pending_.data() + used, pending_.size() - used);
      const std::size_t size = rest.size();
      if (!take_event(rest)) break;
      used += size - rest.size();
    }
    pending_.erase(0, used);
    if (pending_.size() > EVENT_MAX) corrupt("an event longer than any");
  }

 private:
  static std::optional<std::uint64_t> number(std::string_view& rest) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest.empty()) return std::nullopt;
      const auto byte = static_cast<std::uint8_t>(rest.front());
      rest.remove_prefix(1);
      if (shift == 63 && byte > 1) corrupt("a number beyond 64 bits");
      value |= std::uint64_t{byte & 0x7FU} << shift;
      if ((byte & 0x80U) == 0) return value;
    }
    corrupt("a number beyond 64 bits");
  }
  static std::optional<std::uint8_t> byte(std::string_view& rest) {
    if (rest.empty()) return std::nullopt;
    const auto value = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return value;
  }

  void count_event() {
    if (++events_ > RECORDING_EVENTS_MAX) corrupt("more events than a recording holds");
  }

  std::uint64_t step_after(std::uint64_t delta) {
    if (delta > UINT64_MAX - last_step_) corrupt("a step beyond 64 bits");
    last_step_ += delta;
    return last_step_;
  }

  // One whole event from the front of `rest`; false, `rest` as it was, when it is not all
  // there yet.
  bool take_event(std::string_view& rest) {
    std::string_view at = rest;
    const std::optional<std::uint8_t> tag = byte(at);
    if (!tag) return false;
    if (recording_.end) corrupt("an event after the end of the run");
    switch (static_cast<Tag>(*tag)) {
      case Tag::read:
      case Tag::write:
      case Tag::handler_read:
      case Tag::handler_write: {
        const std::optional<std::uint64_t> port = number(at);
        if (!port) return false;
        const std::optional<std::uint8_t> value = byte(at);
        if (!value) return false;
        const std::optional<std::uint64_t> count = number(at);
        if (!count) return false;
        if (*port > 0xFFFF) corrupt("a port beyond 0xFFFF");
        if (*count == 0) corrupt("a run of no accesses");
        const bool write = *tag == static_cast<std::uint8_t>(Tag::write) ||
                           *tag == static_cast<std::uint8_t>(Tag::handler_write);
        const bool handler = *tag == static_cast<std::uint8_t>(Tag::handler_read) ||
                             *tag == static_cast<std::uint8_t>(Tag::handler_write);
        (handler ? recording_.handlers : recording_.main_line)
            .push_back(Recording::Access{*count, static_cast<std::uint16_t>(*port), *value, write});
        break;
      }
      case Tag::tick:
      case Tag::tick_entered: {
        const std::optional<std::uint64_t> delta = number(at);
        if (!delta) return false;
        const Recording::EntryKind kind = *tag == static_cast<std::uint8_t>(Tag::tick)
                                              ? Recording::EntryKind::tick
                                              : Recording::EntryKind::tick_entered;
        recording_.entries.push_back(Recording::Entry{step_after(*delta), kind, 0});
        break;
      }
      case Tag::interrupt: {
        const std::optional<std::uint8_t> vector = byte(at);
        if (!vector) return false;
        const std::optional<std::uint64_t> delta = number(at);
        if (!delta) return false;
        recording_.entries.push_back(
            Recording::Entry{step_after(*delta), Recording::EntryKind::interrupt, *vector});
        break;
      }
      case Tag::file: {
        const std::optional<std::uint8_t> call = byte(at);
        if (!call) return false;
        const std::optional<std::uint64_t> coded = number(at);
        if (!coded) return false;
        if (*call < static_cast<std::uint8_t>(FileCall::open) ||
            *call > static_cast<std::uint8_t>(FileCall::close)) {
          corrupt("a file call of no known kind");
        }
        if (*coded > std::uint64_t{UINT32_MAX}) corrupt("a file result beyond 32 bits");
        const auto result = static_cast<std::int32_t>(
            (*coded & 1U) != 0 ? -static_cast<std::int64_t>(*coded >> 1) - 1
                               : static_cast<std::int64_t>(*coded >> 1));
        std::string bytes;
        if (static_cast<FileCall>(*call) == FileCall::read && result > 0) {
          if (result > READ_BYTES_MAX) corrupt("a file read of more bytes than a read takes");
          if (at.size() < static_cast<std::size_t>(result)) return false;
          bytes.assign(at.substr(0, static_cast<std::size_t>(result)));
          at.remove_prefix(static_cast<std::size_t>(result));
        }
        recording_.files.push_back(
            Recording::FileAnswer{static_cast<FileCall>(*call), result, std::move(bytes)});
        break;
      }
      case Tag::service: {
        const std::optional<std::uint8_t> number = byte(at);
        if (!number) return false;
        std::array<std::uint16_t, 4> words{};
        for (std::uint16_t& word : words) {
          const std::optional<std::uint64_t> value = EventReader::number(at);
          if (!value) return false;
          if (*value > 0xFFFF) corrupt("a register beyond 16 bits");
          word = static_cast<std::uint16_t>(*value);
        }
        recording_.services.push_back(
            Recording::ServiceAnswer{*number, Registers{words[0], words[1], words[2], words[3]}});
        break;
      }
      case Tag::end: {
        const std::optional<std::uint8_t> status = byte(at);
        if (!status) return false;
        const std::optional<std::uint64_t> steps = number(at);
        if (!steps) return false;
        recording_.end = Recording::End{*status, *steps};
        break;
      }
      default:
        corrupt("an event of no known kind (" + std::to_string(*tag) + ")");
    }
    count_event();
    rest = at;
    return true;
  }

  Recording& recording_;
  std::string pending_;
  std::uint64_t events_ = 0;
  std::uint64_t last_step_ = 0;
};

// The header's lines, up to and without "events"; returns where the events begin.
std::size_t read_header(std::string_view bytes, RecordingHeader& header) {
  if (!bytes.starts_with(RECORDING_MAGIC)) {
    throw RecordingError("not a recording: it does not begin with \"lanboard recording\"");
  }
  bool program = false;
  bool version = false;
  bool tick_hz = false;
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos || end > HEADER_MAX) {
      corrupt("its header does not end");
    }
    const std::string_view line = bytes.substr(at, end - at);
    at = end + 1;
    if (line.size() > HEADER_LINE_MAX) corrupt("a header line longer than any");
    if (first) {
      const std::string_view number = line.substr(RECORDING_MAGIC.size());
      int format = 0;
      const auto parsed = std::from_chars(number.data(), number.data() + number.size(), format);
      if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size() || format < 1) {
        if (parsed.ec == std::errc::result_out_of_range) {
          throw RecordingError("a recording of a format newer than this program reads (" +
                               std::to_string(RECORDING_FORMAT) + ")");
        }
        corrupt("its format is not a number");
      }
      if (format > RECORDING_FORMAT) {
        throw RecordingError("a recording of format " + std::to_string(format) +
                             ", newer than this program reads (" +
                             std::to_string(RECORDING_FORMAT) + ")");
      }
      header.format = format;
      continue;
    }
    if (line == "events") break;
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    if (key == "program" && !program && !value.empty()) {
      header.program = std::string(value);
      program = true;
    } else if (key == "version" && !version && !value.empty()) {
      header.version = std::string(value);
      version = true;
    } else if (key == "tick-hz" && !tick_hz) {
      double hz = 0;
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), hz);
      if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size() ||
          !(hz >= MIN_TICK_HZ && hz <= MAX_TICK_HZ)) {
        corrupt("its tick rate is not one a run has");
      }
      header.tick_hz = hz;
      tick_hz = true;
    } else if (key == "setting" && value.starts_with("LANBOARD_") &&
               value.find('=') != std::string_view::npos) {
      header.settings.emplace_back(value);
    } else {
      corrupt("a header line of no known kind: " + quoted(line));
    }
  }
  if (!program || !version || !tick_hz) corrupt("its header lacks the program, version or rate");
  for (const std::string& name : {header.program, header.version}) {
    if (printable(name, HEADER_LINE_MAX) != name) corrupt("its header has bytes that are not text");
  }
  return at;
}

std::string header_text(const RecordingHeader& header) {
  std::string text = std::string(RECORDING_MAGIC) + std::to_string(header.format) + "\n";
  text += "program " + header.program + "\n";
  text += "version " + header.version + "\n";
  text += "tick-hz " + shown_number(header.tick_hz) + "\n";
  for (const std::string& setting : header.settings) text += "setting " + setting + "\n";
  return text + "events\n";
}

}  // namespace

std::string recording_bytes(const Recording& recording) {
  std::string events;
  const auto put_tag = [&](Tag tag) { events.push_back(static_cast<char>(tag)); };
  const auto put_accesses = [&](const std::vector<Recording::Access>& accesses, bool handler) {
    for (const Recording::Access& access : accesses) {
      put_tag(access.write ? (handler ? Tag::handler_write : Tag::write)
                           : (handler ? Tag::handler_read : Tag::read));
      append_number(events, access.port);
      events.push_back(static_cast<char>(access.value));
      append_number(events, access.count);
    }
  };
  put_accesses(recording.main_line, false);
  put_accesses(recording.handlers, true);
  std::uint64_t last_step = 0;
  for (const Recording::Entry& entry : recording.entries) {
    switch (entry.kind) {
      case Recording::EntryKind::tick:
        put_tag(Tag::tick);
        break;
      case Recording::EntryKind::tick_entered:
        put_tag(Tag::tick_entered);
        break;
      case Recording::EntryKind::interrupt:
        put_tag(Tag::interrupt);
        events.push_back(static_cast<char>(entry.vector));
        break;
    }
    append_number(events, entry.step - last_step);
    last_step = entry.step;
  }
  for (const Recording::FileAnswer& answer : recording.files) {
    put_tag(Tag::file);
    events.push_back(static_cast<char>(answer.call));
    append_number(events, zigzag(answer.result));
    if (answer.call == FileCall::read) events += answer.bytes;
  }
  for (const Recording::ServiceAnswer& answer : recording.services) {
    put_tag(Tag::service);
    events.push_back(static_cast<char>(answer.number));
    for (const std::uint16_t word :
         {answer.registers.ax, answer.registers.bx, answer.registers.cx, answer.registers.dx}) {
      append_number(events, word);
    }
  }
  if (recording.end) {
    put_tag(Tag::end);
    events.push_back(static_cast<char>(recording.end->status));
    append_number(events, recording.end->steps);
  }
  // A recording without its end is left open, as a run's that was cut short.
  z_stream stream{};
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw std::runtime_error("the recording's compressor cannot start");
  }
  std::string compressed(deflateBound(&stream, static_cast<uLong>(events.size())) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(events.data());
  stream.avail_in = static_cast<uInt>(events.size());
  stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
  stream.avail_out = static_cast<uInt>(compressed.size());
  const int status = deflate(&stream, recording.end ? Z_FINISH : Z_SYNC_FLUSH);
  compressed.resize(compressed.size() - stream.avail_out);
  deflateEnd(&stream);
  if (status != (recording.end ? Z_STREAM_END : Z_OK)) {
    throw std::runtime_error("the recording's compressor failed");
  }
  return header_text(recording.header) + compressed;
}

Recording parse_recording(std::string_view bytes) {
  Recording recording;
  const std::size_t events = read_header(bytes, recording.header);
  EventReader reader(recording);
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::runtime_error("the recording's decompressor");
  std::string_view input = bytes.substr(events);
  std::array<unsigned char, CHUNK> out{};
  int status = Z_OK;
  try {
    while (status != Z_STREAM_END) {
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), CHUNK));
      const uInt offered = stream.avail_in;
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      status = inflate(&stream, Z_NO_FLUSH);
      input.remove_prefix(offered - stream.avail_in);
      const std::size_t produced = out.size() - stream.avail_out;
      if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_MEM_ERROR) {
        corrupt("its events do not decompress");
      }
      reader.add(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
      // Nothing more to come from what there is: the file ends here, cut short.
      if (status == Z_BUF_ERROR || (produced == 0 && offered == 0)) break;
    }
  } catch (...) {
    inflateEnd(&stream);
    throw;
  }
  inflateEnd(&stream);
  if (status == Z_STREAM_END && !input.empty()) corrupt("bytes after the end of its events");
  if (status == Z_STREAM_END && !recording.end) corrupt("its events end without the run's end");
  return recording;
}

RecordingHeader recording_header(std::string_view program, double tick_hz) {
  RecordingHeader header;
  header.program = std::string(program);
  header.version = LANBOARD_VERSION;
  header.tick_hz = tick_hz;
  // The program's own settings alone, never another variable that happens to share their
  // prefix (a token, say). The recording's own name is left out: it tells a replay nothing, and
  // a path may be private.
  for (const Described& setting : described_settings()) {
    if (setting.name == "LANBOARD_RECORD") continue;
    const std::string name(setting.name);
    if (const char* value = std::getenv(name.c_str())) {
      header.settings.push_back(printable(name + "=" + value, 1024));
    }
  }
  return header;
}

Recorder::Recorder(int fd, std::string shown_name, const RecordingHeader& header,
                   std::uint64_t limit)
    : fd_(fd),
      shown_name_(std::move(shown_name)),
      limit_(limit),
      last_flush_(std::chrono::steady_clock::now()) {
  if (deflateInit(&stream_, Z_BEST_SPEED) != Z_OK) {
    ::close(fd_);
    throw std::runtime_error("the recording's compressor cannot start");
  }
  write_out(header_text(header));
}

Recorder::~Recorder() {
  if (!finished_) {
    // A run that did not reach its end: what there is, readable, and no end event.
    put_held_tick();
    put_access(main_held_);
    put_access(handler_held_);
    deflate_events(Z_SYNC_FLUSH);
  }
  deflateEnd(&stream_);
  ::close(fd_);
}

void Recorder::put_access(HeldAccess& held) {
  if (held.count == 0) return;
  put_byte(static_cast<std::uint8_t>(held.tag));
  put_number(held.port);
  put_byte(held.value);
  put_number(held.count);
  held = HeldAccess{};
  if (events_.size() >= CHUNK) deflate_events(Z_NO_FLUSH);
}

void Recorder::put_held_tick() {
  if (!held_tick_) return;
  const std::uint64_t step = *held_tick_;
  held_tick_.reset();
  put_entry(Tag::tick, step);
}

void Recorder::put_entry(Tag tag, std::uint64_t step) {
  put_byte(static_cast<std::uint8_t>(tag));
  put_number(step - last_entry_step_);
  last_entry_step_ = step;
  if (events_.size() >= CHUNK) deflate_events(Z_NO_FLUSH);
}

void Recorder::put_number(std::uint64_t number) { append_number(events_, number); }

void Recorder::ticked(std::uint64_t step) {
  put_held_tick();
  held_tick_ = step;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_flush_ >= FLUSH_PERIOD) {
    last_flush_ = now;
    // What a run killed now would leave: everything up to here, the folded runs and this
    // tick included, whose step tells a replay how far the recording goes.
    put_held_tick();
    put_access(main_held_);
    put_access(handler_held_);
    deflate_events(Z_SYNC_FLUSH);
  }
}

void Recorder::interrupt_entered(std::uint8_t vector, std::uint64_t step) {
  if (held_tick_ && *held_tick_ == step && vector == timer_interrupt_) {
    held_tick_.reset();
    put_entry(Tag::tick_entered, step);
    return;
  }
  put_held_tick();
  put_byte(static_cast<std::uint8_t>(Tag::interrupt));
  put_byte(vector);
  put_number(step - last_entry_step_);
  last_entry_step_ = step;
}

int Recorder::file_answer(FileCall call, int result, std::span<std::uint8_t> bytes) {
  put_byte(static_cast<std::uint8_t>(Tag::file));
  put_byte(static_cast<std::uint8_t>(call));
  put_number(zigzag(result));
  if (call == FileCall::read && result > 0) {
    const std::size_t count = std::min(bytes.size(), static_cast<std::size_t>(result));
    events_.append(reinterpret_cast<const char*>(bytes.data()), count);
  }
  return result;
}

Registers Recorder::service_answer(std::uint8_t number, const Registers& answered) {
  put_byte(static_cast<std::uint8_t>(Tag::service));
  put_byte(number);
  for (const std::uint16_t word : {answered.ax, answered.bx, answered.cx, answered.dx}) {
    put_number(word);
  }
  return answered;
}

void Recorder::finish(int status, std::uint64_t steps) {
  if (finished_) return;
  put_held_tick();
  put_access(main_held_);
  put_access(handler_held_);
  put_byte(static_cast<std::uint8_t>(Tag::end));
  put_byte(static_cast<std::uint8_t>(status));
  put_number(steps);
  deflate_events(Z_FINISH);
  finished_ = true;
}

void Recorder::deflate_events(int flush) {
  if (full_) {
    events_.clear();
    return;
  }
  stream_.next_in = reinterpret_cast<Bytef*>(events_.data());
  stream_.avail_in = static_cast<uInt>(events_.size());
  std::array<unsigned char, CHUNK> out{};
  int status = Z_OK;
  do {
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    status = deflate(&stream_, flush);
    write_out(std::string_view(reinterpret_cast<const char*>(out.data()),
                               out.size() - stream_.avail_out));
  } while (stream_.avail_out == 0 || (flush == Z_FINISH && status == Z_OK));
  events_.clear();
}

void Recorder::write_out(std::string_view bytes) {
  if (full_ || bytes.empty()) return;
  bool reached = false;
  if (bytes.size() > limit_ - written_) {
    bytes = bytes.substr(0, limit_ - written_);
    reached = true;
  }
  if (!write_all(fd_, bytes)) {
    std::fprintf(stderr, "LANBOARD_RECORD: cannot write to '%s': %s; the recording ends here\n",
                 shown_name_.c_str(), std::strerror(errno));
    full_ = true;
    return;
  }
  written_ += bytes.size();
  if (reached) {
    std::fprintf(stderr,
                 "LANBOARD_RECORD: '%s' reached its limit of %llu bytes (LANBOARD_RECORD_LIMIT): "
                 "the recording ends there, and its replay stops there\n",
                 shown_name_.c_str(), static_cast<unsigned long long>(limit_));
    full_ = true;
  }
}

}  // namespace machine
