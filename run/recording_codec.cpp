/*
 * Writes and reads recordings: a text header, then a zlib stream of events cut into framed blocks.
 * Going out, put encodes an event into events_, compress turns that into block_, and write_block
 * frames it and hands it to the output. Coming in, next asks take_event for an event and, while
 * one is not whole, has inflate_more fetch more. Two things must stay in step on both sides: the
 * check, which starts from the header's and is carried from block to block, and the last step,
 * since an event stores its distance from the one before.
 */
#include "run/recording_codec.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#include "host/settings.h"
#include "machine/machine.h"

namespace run {
namespace {

constexpr std::size_t HEADER_LINE_MAX = 4096;  // of the header, a setting's line included
constexpr std::size_t HEADER_MAX = std::size_t{64} << 10;   // the whole header
constexpr std::size_t CHUNK = std::size_t{64} << 10;        // compressed or decompressed at a time
constexpr std::size_t BLOCK_TARGET = std::size_t{4} << 10;  // the writer's blocks: at most this
constexpr std::size_t BLOCK_MAX = std::size_t{1} << 20;     // a block a reader takes
// 4 bytes of length, 4 of the check before the payload and 4 of the one after it.
constexpr std::size_t BLOCK_FRAME = 12;                     // a block's length and checks
// next gives up on an event that is still not whole beyond this size. The 64 covers the fields: a
// service answer, with ten bytes for each of its five numbers, takes 1 + 1 + 50 = 52.
constexpr std::size_t EVENT_MAX = 64 + FILE_READ_MAX;       // a file read's event, the longest
constexpr std::string_view CHECK_KEY = "check ";

// These values are stored in recordings: a new kind needs a new number, and a changed one would
// make existing files read wrongly.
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
  stopped = 11,
};

[[noreturn]] void corrupt(const std::string& why) {
  throw RecordingError("the recording is corrupt: " + why);
}
[[noreturn]] void altered(const std::string& why) {
  throw RecordingError("the recording has been altered: " + why);
}
[[noreturn]] void not_a_recording() {
  throw RecordingError("not a recording: it does not begin with \"lanboard recording\"");
}

// Passing an earlier result as the seed continues it: crc(crc(0, a), b) equals the crc of a and b
// joined, so one check can cover the header and the blocks after it.
std::uint32_t crc(std::uint32_t seed, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(seed, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> shift)));
  }
}

std::uint32_t u32_at(const char* bytes) {
  std::uint32_t value = 0;
  // The cast to an unsigned byte matters: a char such as 0xF0 can be negative, and its sign bits
  // would overwrite the bytes already shifted in.
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// The check of block `index` of `length` bytes, after `seed`.
std::uint32_t block_head_check(std::uint32_t seed, std::uint32_t index, std::uint32_t length) {
  // The index goes into the check though it is not stored, so a block that is dropped, repeated or
  // moved no longer fits its place.
  std::string head;
  append_u32(head, index);
  append_u32(head, length);
  return crc(seed, head);
}

// Block `index` of `payload`, after the check `seed`: its length, checks and bytes. `seed`
// becomes the block's last check, the next one's seed.
std::string framed_block(std::uint32_t& seed, std::uint32_t index, std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  // The length has a check of its own, ahead of the payload, so that a reader can test it before
  // it takes that many bytes.
  const std::uint32_t head = block_head_check(seed, index, length);
  // Continues from the head check, so the closing check depends on everything before it, back to
  // the header.
  seed = crc(head, payload);
  std::string framed;
  framed.reserve(payload.size() + BLOCK_FRAME);
  append_u32(framed, length);
  append_u32(framed, head);
  framed.append(payload);
  append_u32(framed, seed);
  return framed;
}

// Puts the sign in the lowest bit, so that small negative results stay short: 0, -1, 1, -2 become
// 0, 1, 2, 3. For -2, -(-2 + 1) is 1, shifted to 2, and the sign bit makes 3. INT32_MIN gives
// 4294967295, the largest value the reader accepts.
std::uint64_t zigzag(std::int32_t result) {
  const auto wide = static_cast<std::int64_t>(result);
  return wide >= 0 ? static_cast<std::uint64_t>(wide) << 1
                   : (static_cast<std::uint64_t>(-(wide + 1)) << 1) | 1U;
}

std::string shown_number(double value) {
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), result.ptr);
}

std::string hex8(std::uint32_t value) {
  // Eight digits and the closing zero. The leading zeros are needed, as the reader refuses a check
  // of another length.
  std::array<char, 9> text{};
  std::snprintf(text.data(), text.size(), "%08x", value);
  return text.data();
}

// The header's lines before its check.
std::string header_lines(const RecordingHeader& header) {
  std::string text = std::string(RECORDING_MAGIC) + std::to_string(header.format) + "\n";
  text += "program " + header.program + "\n";
  text += "version " + header.version + "\n";
  text += "tick-hz " + shown_number(header.tick_hz) + "\n";
  if (!header.started.empty()) text += "started " + header.started + "\n";
  for (const std::string& setting : header.settings) text += "setting " + setting + "\n";
  return text;
}

Tag access_tag(const AccessRun& run) {
  if (run.in_handler) return run.write ? Tag::handler_write : Tag::handler_read;
  return run.write ? Tag::write : Tag::read;
}

}  // namespace

std::uint64_t step_of(const RecordedEvent& event) {
  return std::visit(
      [](const auto& e) -> std::uint64_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AccessRun>) {
          return e.first_step;
        } else if constexpr (std::is_same_v<E, RunEnded> || std::is_same_v<E, RunStopped>) {
          return e.steps;
        } else {
          return e.step;
        }
      },
      event);
}

// ---- Writing ------------------------------------------------------------------------------

struct RecordingWriter::Stream {
  // Zeroed, since deflateInit reads the allocator fields, where null picks zlib's own. zlib keeps
  // a pointer to this object, so it lives on the heap and must not move.
  z_stream z{};
};

RecordingWriter::RecordingWriter(const RecordingHeader& header, std::uint64_t limit, Output out)
    : limit_(limit), out_(std::move(out)), stream_(std::make_unique<Stream>()) {
  if (deflateInit(&stream_->z, Z_BEST_SPEED) != Z_OK) {
    throw std::runtime_error("the recording's compressor cannot start");
  }
  const std::string lines = header_lines(header);
  // The check line is not part of its own check, and the result seeds the first block.
  check_ = crc(0, lines);
  write(lines + std::string(CHECK_KEY) + hex8(check_) + "\nevents\n");
}

RecordingWriter::~RecordingWriter() { deflateEnd(&stream_->z); }

// Seven bits to a byte, lowest first, with the top bit set while more follow: 300 gives 0xAC (its
// low seven bits, 44, with the top bit) and then 2. Numbers below 128 take one byte.
void RecordingWriter::put_number(std::uint64_t number) {
  while (number >= 0x80) {
    put_byte(static_cast<std::uint8_t>(number | 0x80U));
    number >>= 7;
  }
  put_byte(static_cast<std::uint8_t>(number));
}

void RecordingWriter::put_step(std::uint64_t step) {
  // A step behind the last one is stored as a distance of 0 and does not pull last_step_ back; a
  // plain unsigned difference would wrap. With the last step at 100, step 103 writes 3 and step 98
  // writes 0.
  put_number(step - std::min(step, last_step_));
  last_step_ = std::max(step, last_step_);
}

void RecordingWriter::put(const RecordedEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AccessRun>) {
          put_byte(static_cast<std::uint8_t>(access_tag(e)));
          put_number(e.port);
          put_byte(e.value);
          put_number(e.count);
          put_step(e.first_step);
          // The length of the run follows as a second distance: after step 10, a run over steps 12
          // to 15 writes 2 and 3, and the next event counts from 15.
          put_number(e.last_step - e.first_step);
          last_step_ = e.last_step;
        } else if constexpr (std::is_same_v<E, Entry>) {
          switch (e.kind) {
            case EntryKind::tick:
              put_byte(static_cast<std::uint8_t>(Tag::tick));
              break;
            case EntryKind::tick_entered:
              put_byte(static_cast<std::uint8_t>(Tag::tick_entered));
              break;
            case EntryKind::interrupt:
              put_byte(static_cast<std::uint8_t>(Tag::interrupt));
              put_byte(e.vector);
              break;
          }
          put_step(e.step);
        } else if constexpr (std::is_same_v<E, FileAnswer>) {
          put_byte(static_cast<std::uint8_t>(Tag::file));
          put_step(e.step);
          put_byte(static_cast<std::uint8_t>(e.call));
          put_number(zigzag(e.result));
          // The byte count is the result itself, so none is stored; the reader takes as many bytes
          // as a positive result of a read says.
          if (e.call == machine::FileCall::read && e.result > 0) {
            events_.append(e.bytes.substr(
                0, std::min<std::size_t>(e.bytes.size(), static_cast<std::size_t>(e.result))));
          }
        } else if constexpr (std::is_same_v<E, ServiceAnswer>) {
          put_byte(static_cast<std::uint8_t>(Tag::service));
          put_step(e.step);
          put_byte(e.number);
          for (const std::uint16_t word :
               {e.registers.ax, e.registers.bx, e.registers.cx, e.registers.dx}) {
            put_number(word);
          }
        } else if constexpr (std::is_same_v<E, RunEnded>) {
          put_byte(static_cast<std::uint8_t>(Tag::end));
          put_byte(static_cast<std::uint8_t>(e.status));
          put_step(e.steps);
        } else {
          put_byte(static_cast<std::uint8_t>(Tag::stopped));
          put_byte(static_cast<std::uint8_t>(e.signal_number));
          put_step(e.steps);
        }
      },
      event);
  if (events_.size() >= CHUNK) compress(Z_NO_FLUSH);
}

void RecordingWriter::flush() {
  // A sync flush brings out everything deflate holds, up to a byte boundary, without ending the
  // stream: a file cut after this block still decompresses to the last event put.
  compress(Z_SYNC_FLUSH);
  write_block();
}

void RecordingWriter::finish() {
  compress(Z_FINISH);
  write_block();
}

void RecordingWriter::compress(int mode) {
  // Once the limit or a failed write has stopped the writer, events are thrown away here, so the
  // buffer does not grow for the rest of the run.
  if (state_ != State::writing) {
    events_.clear();
    return;
  }
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(events_.data());
  z.avail_in = static_cast<uInt>(events_.size());
  std::array<unsigned char, BLOCK_TARGET> out{};
  int status = Z_OK;
  do {
    // Never more than a block's room at a time: each block stays within BLOCK_TARGET.
    const std::size_t room = BLOCK_TARGET - block_.size();
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(room);
    // A filled room may mean that more output is waiting, so the loop goes on then; with Z_FINISH
    // it also goes on while the status is still Z_OK. When room is left over, deflate has used up
    // its input and events_ can be cleared.
    status = deflate(&z, mode);
    block_.append(reinterpret_cast<const char*>(out.data()), room - z.avail_out);
    if (block_.size() == BLOCK_TARGET) write_block();
    if (state_ != State::writing) break;
  } while (z.avail_out == 0 || (mode == Z_FINISH && status == Z_OK));
  events_.clear();
}

void RecordingWriter::write_block() {
  // An empty block is not written: the reader refuses a length of 0.
  if (block_.empty() || state_ != State::writing) {
    block_.clear();
    return;
  }
  // A copy is advanced and kept only if the write succeeds, so check_ and blocks_ describe what
  // the output has accepted.
  std::uint32_t check = check_;
  const std::string framed = framed_block(check, blocks_, block_);
  block_.clear();
  if (write(framed)) {
    check_ = check;
    ++blocks_;
  }
}

bool RecordingWriter::write(std::string_view bytes) {
  if (state_ != State::writing) return false;
  // Compared with the room left, so that no sum can overflow. With a limit of 65536 and 65000
  // written, 536 bytes fit and 537 do not; the piece is refused whole, and the state stops later
  // ones even if they would fit.
  if (bytes.size() > limit_ - std::min(limit_, written_)) {
    state_ = State::limit_reached;
    return false;
  }
  if (!out_(bytes)) {
    state_ = State::failed;
    return false;
  }
  written_ += bytes.size();
  return true;
}

// ---- Sources ------------------------------------------------------------------------------

std::size_t RecordingBytes::read(char* into, std::size_t size) {
  const std::size_t count = std::min(size, rest_.size());
  std::memcpy(into, rest_.data(), count);
  rest_.remove_prefix(count);
  return count;
}

RecordingFile::RecordingFile(int fd) : fd_(fd) {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) throw RecordingError(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw RecordingError("not a regular file");
  size_ = static_cast<std::uint64_t>(status.st_size);
}

std::size_t RecordingFile::read(char* into, std::size_t size) {
  // Bytes added to the file after it was opened are not read. offset_ cannot pass size_, as it
  // grows by no more than this, so the difference does not wrap.
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset_));
  std::size_t got = 0;
  // read may return fewer bytes than asked for, or be interrupted by a signal; going on until the
  // count is met makes a short result mean the end.
  while (got < wanted) {
    const ssize_t count = ::read(fd_, into + got, wanted - got);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw RecordingError(std::strerror(errno));
    if (count == 0) break;  // shorter than it was: what there is
    got += static_cast<std::size_t>(count);
  }
  offset_ += got;
  return got;
}

// ---- Reading ------------------------------------------------------------------------------

struct RecordingReader::Stream {
  z_stream z{};
};

RecordingReader::RecordingReader(RecordingSource& source)
    : source_(source), stream_(std::make_unique<Stream>()) {
  read_header();
  if (inflateInit(&stream_->z) != Z_OK) {
    throw std::runtime_error("the recording's decompressor cannot start");
  }
}

RecordingReader::~RecordingReader() { inflateEnd(&stream_->z); }

void RecordingReader::read_header() {
  std::string bytes;
  // Where the line from `from` ends, reading on as far as the header may go.
  const auto line_end = [&](std::size_t from) {
    std::size_t found = 0;
    while ((found = bytes.find('\n', from)) == std::string::npos) {
      if (bytes.size() > HEADER_MAX) corrupt("its header does not end");
      std::array<char, 4096> chunk{};
      const std::size_t got = source_.read(chunk.data(), chunk.size());
      if (got == 0) {
        if (!bytes.starts_with(RECORDING_MAGIC)) not_a_recording();
        corrupt("its header does not end");
      }
      from = bytes.size();
      bytes.append(chunk.data(), got);
      // Compared as far as the bytes go, so that another kind of file is told apart after its
      // first chunk and not as a header without an end.
      const std::size_t known = std::min(bytes.size(), RECORDING_MAGIC.size());
      if (bytes.compare(0, known, RECORDING_MAGIC.data(), known) != 0) not_a_recording();
    }
    if (found > HEADER_MAX) corrupt("its header does not end");
    return found;
  };

  std::size_t end = line_end(0);
  // A view into bytes, which a later line_end may move when it appends; what is kept from a line
  // is therefore copied or converted before the next call.
  const std::string_view first(bytes.data(), end);
  if (!first.starts_with(RECORDING_MAGIC)) not_a_recording();
  const std::string_view number = first.substr(RECORDING_MAGIC.size());
  int format = 0;
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), format);
  // Digits too large for an int can still be a later format's number, so this is reported as newer
  // and not as corrupt.
  if (parsed.ec == std::errc::result_out_of_range) {
    throw RecordingError("a recording of a format newer than this program reads (" +
                         std::to_string(RECORDING_FORMAT) + ")");
  }
  if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size() || format < 1) {
    corrupt("its format is not a number");
  }
  if (format > RECORDING_FORMAT) {
    throw RecordingError("a recording of format " + std::to_string(format) +
                         ", newer than this program reads (" + std::to_string(RECORDING_FORMAT) +
                         ")");
  }
  if (format < RECORDING_FORMAT) {
    throw RecordingError("a recording of format " + std::to_string(format) +
                         ", older than this program reads (" + std::to_string(RECORDING_FORMAT) +
                         "): record the run again");
  }
  header_.format = format;

  // Each flag lets its line in once: a second one matches no branch below and is refused as
  // unknown.
  bool program = false;
  bool version = false;
  bool tick_hz = false;
  bool started = false;
  std::optional<std::uint32_t> check;
  std::size_t at = end + 1;
  for (;;) {
    end = line_end(at);
    const std::string_view line(bytes.data() + at, end - at);
    const std::size_t line_start = at;
    at = end + 1;
    if (line.size() > HEADER_LINE_MAX) corrupt("a header line longer than any");
    if (check) {
      if (line != "events") corrupt("its check is not the header's last line");
      break;
    }
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    if (key == "check") {
      std::uint32_t stated = 0;
      const auto read = std::from_chars(value.data(), value.data() + value.size(), stated, 16);
      const bool lower_hex = std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
      // from_chars also takes capitals and shorter numbers, so the form that hex8 writes is
      // required separately: 0000abcd passes, ABCD does not.
      if (value.size() != 8 || !lower_hex || read.ec != std::errc() ||
          read.ptr != value.data() + value.size()) {
        corrupt("its check is not 8 hexadecimal digits");
      }
      // Covers the bytes before this line, as the writer's crc of its header lines did, and stays
      // in check_ as the seed of block 0.
      check_ = crc(0, std::string_view(bytes.data(), line_start));
      if (stated != check_) altered("its header fails its check");
      check = stated;
    } else if (key == "program" && !program && !value.empty()) {
      header_.program = std::string(value);
      program = true;
    } else if (key == "version" && !version && !value.empty()) {
      header_.version = std::string(value);
      version = true;
    } else if (key == "tick-hz" && !tick_hz) {
      double hz = 0;
      const auto read = std::from_chars(value.data(), value.data() + value.size(), hz);
      // Written as a negated range so that NaN, which from_chars can read, fails as well.
      if (read.ec != std::errc() || read.ptr != value.data() + value.size() ||
          !(hz >= machine::MIN_TICK_HZ && hz <= machine::MAX_TICK_HZ)) {
        corrupt("its tick rate is not one a run has");
      }
      header_.tick_hz = hz;
      tick_hz = true;
    } else if (key == "started" && !started && !value.empty()) {
      header_.started = std::string(value);
      started = true;
    } else if (key == "setting" && value.starts_with("LANBOARD_") &&
               value.find('=') != std::string_view::npos) {
      header_.settings.emplace_back(value);
    } else if (line == "events") {
      corrupt("its header has no check");
    } else {
      corrupt("a header line of no known kind: " + host::quoted(line));
    }
  }
  if (!program || !version || !tick_hz || !started) {
    corrupt("its header lacks the program, version, rate or start");
  }
  for (const std::string& text : {header_.program, header_.version, header_.started}) {
    if (host::printable(text, HEADER_LINE_MAX) != text)
      corrupt("its header has bytes that are not text");
  }
  for (const std::string& setting : header_.settings) {
    if (host::printable(setting, HEADER_LINE_MAX) != setting) {
      corrupt("its header has bytes that are not text");
    }
  }
  // The last chunk may hold the start of the first block; read_exactly gives these bytes out
  // before it asks the source again.
  carried_ = bytes.substr(at);
}

bool RecordingReader::read_exactly(char* into, std::size_t size) {
  std::size_t got = 0;
  const std::size_t carried = std::min(size, carried_.size());
  if (carried > 0) {
    std::memcpy(into, carried_.data(), carried);
    carried_.erase(0, carried);
    got = carried;
  }
  while (got < size) {
    const std::size_t count = source_.read(into + got, size - got);
    if (count == 0) {
      source_ended_ = true;
      return false;
    }
    got += count;
  }
  return true;
}

bool RecordingReader::read_block() {
  if (source_ended_) return false;
  std::array<char, 8> frame{};
  if (!read_exactly(frame.data(), frame.size())) return false;  // cut short at or in a block
  const std::uint32_t length = u32_at(frame.data());
  const std::uint32_t head = u32_at(frame.data() + 4);
  // Tested before the length is used: a damaged length would otherwise decide how much is read and
  // allocated.
  if (block_head_check(check_, blocks_, length) != head) {
    altered("the length of its block " + std::to_string(blocks_) + " fails its check");
  }
  if (length == 0 || length > BLOCK_MAX) corrupt("a block longer than any");
  block_.resize(length + 4);
  if (!read_exactly(block_.data(), block_.size())) return false;
  const std::uint32_t tail = u32_at(block_.data() + length);
  block_.resize(length);
  if (crc(head, block_) != tail) {
    altered("its block " + std::to_string(blocks_) + " fails its check");
  }
  check_ = tail;
  ++blocks_;
  block_used_ = 0;
  return true;
}

bool RecordingReader::inflate_more() {
  if (stream_ended_) {
    // Nothing may follow the stream's end: not in its block, not in another.
    if (block_used_ < block_.size()) corrupt("bytes after the end of its events");
    if (read_block()) corrupt("bytes after the end of its events");
    return false;
  }
  // Decoded bytes already used make room first; a part event stays.
  pending_.erase(0, pending_used_);
  pending_used_ = 0;
  z_stream& z = stream_->z;
  std::array<unsigned char, CHUNK> out{};
  for (;;) {
    if (block_used_ == block_.size() && !read_block()) return false;
    z.next_in = reinterpret_cast<Bytef*>(block_.data() + block_used_);
    z.avail_in = static_cast<uInt>(block_.size() - block_used_);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    block_used_ = block_.size() - z.avail_in;
    // Z_BUF_ERROR is not among these: it says that no progress was possible, and the loop then
    // goes on.
    if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_MEM_ERROR) {
      corrupt("its events do not decompress");
    }
    const std::size_t produced = out.size() - z.avail_out;
    pending_.append(reinterpret_cast<const char*>(out.data()), produced);
    if (status == Z_STREAM_END) {
      stream_ended_ = true;
      return produced > 0;
    }
    if (produced > 0) return true;
  }
}

namespace {

// Reads the fields of one event from the front of `rest`: empty when it is not all there.
class Fields {
 public:
  explicit Fields(std::string_view rest) : rest_(rest) {}
  // A missing byte clears whole_ and yields 0, so a caller may read several fields in a row but
  // must test this before it uses one.
  bool whole() const { return whole_; }
  std::size_t used(std::string_view from) const { return from.size() - rest_.size(); }

  std::uint8_t byte() {
    if (rest_.empty()) {
      whole_ = false;
      return 0;
    }
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  std::uint64_t number() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) {
        whole_ = false;
        return 0;
      }
      const auto part = static_cast<std::uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone: 0 or 1, with no further
      // byte.
      if (shift == 63 && part > 1) corrupt("a number beyond 64 bits");
      // Undoes put_number: 0xAC gives 44, then 2 shifted by 7 adds 256, together 300.
      value |= std::uint64_t{part & 0x7FU} << shift;
      if ((part & 0x80U) == 0) return value;
    }
    corrupt("a number beyond 64 bits");
  }
  std::string_view bytes(std::size_t count) {
    if (rest_.size() < count) {
      whole_ = false;
      return {};
    }
    const std::string_view taken = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return taken;
  }

 private:
  std::string_view rest_;
  bool whole_ = true;
};

}  // namespace

bool RecordingReader::take_event() {
  // Works on a view and a local step: when an event is not whole, the return of false leaves
  // pending_used_ and last_step_ as they were, and next tries again from the same tag with more
  // bytes.
  const std::string_view rest(pending_.data() + pending_used_, pending_.size() - pending_used_);
  Fields fields(rest);
  const std::uint8_t tag = fields.byte();
  if (!fields.whole()) return false;
  if (ended_) corrupt("an event after the end of the run");
  std::uint64_t step = last_step_;
  const auto step_after = [&](std::uint64_t delta) {
    if (delta > std::numeric_limits<std::uint64_t>::max() - step) corrupt("a step beyond 64 bits");
    step += delta;
    return step;
  };
  RecordedEvent event;
  switch (static_cast<Tag>(tag)) {
    case Tag::read:
    case Tag::write:
    case Tag::handler_read:
    case Tag::handler_write: {
      AccessRun run;
      const std::uint64_t port = fields.number();
      run.value = fields.byte();
      run.count = fields.number();
      const std::uint64_t first = fields.number();
      const std::uint64_t span = fields.number();
      // The fields are judged after this test, since a field cut off reads as 0 and a run's count
      // of 0 would look corrupt.
      if (!fields.whole()) return false;
      if (port > 0xFFFF) corrupt("a port beyond 0xFFFF");
      if (run.count == 0) corrupt("a run of no accesses");
      run.port = static_cast<std::uint16_t>(port);
      run.write = tag == static_cast<std::uint8_t>(Tag::write) ||
                  tag == static_cast<std::uint8_t>(Tag::handler_write);
      run.in_handler = tag == static_cast<std::uint8_t>(Tag::handler_read) ||
                       tag == static_cast<std::uint8_t>(Tag::handler_write);
      run.first_step = step_after(first);
      run.last_step = step_after(span);
      // Each access of the main line is a step of its own; a handler's are all at one.
      if (!run.in_handler && span < run.count - 1) corrupt("more accesses than steps");
      event = run;
      break;
    }
    case Tag::tick:
    case Tag::tick_entered: {
      const std::uint64_t delta = fields.number();
      if (!fields.whole()) return false;
      event = Entry{
          tag == static_cast<std::uint8_t>(Tag::tick) ? EntryKind::tick : EntryKind::tick_entered,
          0, step_after(delta)};
      break;
    }
    case Tag::interrupt: {
      const std::uint8_t vector = fields.byte();
      const std::uint64_t delta = fields.number();
      if (!fields.whole()) return false;
      event = Entry{EntryKind::interrupt, vector, step_after(delta)};
      break;
    }
    case Tag::file: {
      FileAnswer answer;
      const std::uint64_t delta = fields.number();
      const std::uint8_t call = fields.byte();
      const std::uint64_t coded = fields.number();
      if (!fields.whole()) return false;
      if (call < static_cast<std::uint8_t>(machine::FileCall::open) ||
          call > static_cast<std::uint8_t>(machine::FileCall::close)) {
        corrupt("a file call of no known kind");
      }
      // zigzag gives 32 bits at most. Below, 3 is odd: its half, 1, becomes -1 - 1 = -2; the
      // 64-bit steps keep -2147483648 within range.
      if (coded > std::uint64_t{UINT32_MAX}) corrupt("a file result beyond 32 bits");
      answer.call = static_cast<machine::FileCall>(call);
      answer.result =
          static_cast<std::int32_t>((coded & 1U) != 0 ? -static_cast<std::int64_t>(coded >> 1) - 1
                                                      : static_cast<std::int64_t>(coded >> 1));
      if (answer.call == machine::FileCall::read && answer.result > 0) {
        if (answer.result > FILE_READ_MAX) {
          corrupt("a file read of more bytes than a read takes");
        }
        const std::string_view bytes = fields.bytes(static_cast<std::size_t>(answer.result));
        if (!fields.whole()) return false;
        answer.bytes = std::string(bytes);
      }
      answer.step = step_after(delta);
      event = std::move(answer);
      break;
    }
    case Tag::service: {
      ServiceAnswer answer;
      const std::uint64_t delta = fields.number();
      answer.number = fields.byte();
      std::array<std::uint64_t, 4> words{};
      for (std::uint64_t& word : words) word = fields.number();
      if (!fields.whole()) return false;
      for (const std::uint64_t word : words) {
        if (word > 0xFFFF) corrupt("a register beyond 16 bits");
      }
      answer.registers = machine::Registers{
          static_cast<std::uint16_t>(words[0]), static_cast<std::uint16_t>(words[1]),
          static_cast<std::uint16_t>(words[2]), static_cast<std::uint16_t>(words[3])};
      answer.step = step_after(delta);
      event = answer;
      break;
    }
    case Tag::end:
    case Tag::stopped: {
      const std::uint8_t code = fields.byte();
      const std::uint64_t delta = fields.number();
      if (!fields.whole()) return false;
      if (tag == static_cast<std::uint8_t>(Tag::end)) {
        event = RunEnded{code, step_after(delta)};
      } else {
        event = RunStopped{code, step_after(delta)};
      }
      ended_ = true;
      break;
    }
    default:
      corrupt("an event of no known kind (" + std::to_string(tag) + ")");
  }
  // Reached with a whole, accepted event: now its bytes count as used and its last step is the
  // base of the next.
  pending_used_ += fields.used(rest);
  last_step_ = step;
  event_ = std::move(event);
  return true;
}

const RecordedEvent* RecordingReader::next() {
  for (;;) {
    if (take_event()) return &event_;
    if (pending_.size() - pending_used_ > EVENT_MAX) corrupt("an event longer than any");
    if (!inflate_more()) break;
  }
  // No more bytes will come. What is left over is an error when the stream has ended; in a file
  // cut short it is the start of an event that was lost, and the events before it stand.
  if (pending_.size() > pending_used_ && stream_ended_) {
    corrupt(ended_ ? "bytes after the end of its events" : "its last event is cut off");
  }
  if (stream_ended_ && !ended_) corrupt("its events end without the run's end");
  // False for a recording cut short before its end event, which is not an error.
  complete_ = ended_;
  return nullptr;
}

// ---- Whole recordings ---------------------------------------------------------------------

std::string framed_recording(std::string_view header_lines, std::string_view stream,
                             std::size_t block_size) {
  std::uint32_t check = crc(0, header_lines);
  std::string bytes =
      std::string(header_lines) + std::string(CHECK_KEY) + hex8(check) + "\nevents\n";
  // A size of 0 becomes 1, as empty blocks would keep the loop from ending; a size above BLOCK_MAX
  // would be refused by the reader.
  block_size = std::clamp<std::size_t>(block_size, 1, BLOCK_MAX);
  for (std::uint32_t index = 0; !stream.empty(); ++index) {
    // framed_block moves check on, so the blocks must be framed in order. 10 bytes in blocks of 4
    // make blocks of 4, 4 and 2.
    bytes += framed_block(check, index, stream.substr(0, block_size));
    stream.remove_prefix(std::min(block_size, stream.size()));
  }
  return bytes;
}

Recording read_recording(std::string_view bytes) {
  RecordingBytes source(bytes);
  RecordingReader reader(source);
  Recording recording;
  recording.header = reader.header();
  while (const RecordedEvent* event = reader.next()) recording.events.push_back(*event);
  recording.complete = reader.complete();
  return recording;
}

std::string recording_bytes(const Recording& recording) {
  std::string bytes;
  RecordingWriter writer(recording.header, std::numeric_limits<std::uint64_t>::max(),
                         [&bytes](std::string_view piece) {
                           bytes += piece;
                           return true;
                         });
  for (const RecordedEvent& event : recording.events) writer.put(event);
  // finish ends the stream, and the reader demands an end event before such an end. An incomplete
  // recording is flushed instead: its stream stays open, and it reads back as cut short.
  if (recording.complete) {
    writer.finish();
  } else {
    writer.flush();
  }
  return bytes;
}

}  // namespace run
