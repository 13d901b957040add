// The recording reader, on any bytes. The first byte says how the rest is taken:
//   even  the bytes of a recording file as they stand: its header, its blocks and checks;
//   odd   a header's lines up to its "events" line, then the events themselves: the target
//         compresses them and cuts the stream into checked blocks (of the size the next byte
//         gives), so that the decoding of the events past the checks is fuzzed too; with bit 1
//         set, the recording is then cut where the two bytes after say.
//
// What must hold: a refusal is a RecordingError whose message is one line of printable text;
// what the reader gives is what a run can have (steps that never go back, runs of at least one
// access, no more accesses of the main line than steps, a file read's bytes as many as it
// delivered, the run's end or stop only last); and writing what was read and reading it again
// gives the same events.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "fuzz/input.h"
#include "run/recording_codec.h"

namespace {

void check_message(std::string_view message) {
  fuzz::check(!message.empty(), "a refusal says something");
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    fuzz::check(byte >= 0x20 && byte < 0x7F, "a refusal is one line of printable text");
  }
}

void check_recording(const run::Recording& recording) {
  std::uint64_t step = 0;
  for (std::size_t i = 0; i < recording.events.size(); ++i) {
    const run::RecordedEvent& event = recording.events[i];
    fuzz::check(run::step_of(event) >= step, "steps never go back");
    step = run::step_of(event);
    if (const auto* run = std::get_if<run::AccessRun>(&event)) {
      fuzz::check(run->count >= 1, "a run holds an access");
      fuzz::check(run->last_step >= run->first_step, "a run's steps never go back");
      fuzz::check(run->in_handler || run->last_step - run->first_step >= run->count - 1,
                  "each access of the main line is a step of its own");
      step = run->last_step;
    } else if (const auto* answer = std::get_if<run::FileAnswer>(&event)) {
      fuzz::check(answer->bytes.size() <= run::FILE_READ_MAX,
                  "a read delivers at most what a read takes");
      fuzz::check(answer->bytes.empty() ||
                      (answer->call == machine::FileCall::read &&
                       answer->bytes.size() == static_cast<std::size_t>(answer->result)),
                  "bytes only for a read, as many as it delivered");
    } else if (std::holds_alternative<run::RunEnded>(event) ||
               std::holds_alternative<run::RunStopped>(event)) {
      fuzz::check(i + 1 == recording.events.size(), "the run's end or stop comes last");
    }
  }
  fuzz::check(!recording.complete || !recording.events.empty(), "a complete recording ends");
  run::Recording again;
  try {
    again = run::read_recording(run::recording_bytes(recording));
  } catch (const run::RecordingError&) {
    fuzz::fail("a recording written again is refused");
  }
  fuzz::check(again.events == recording.events && again.complete == recording.complete,
              "a recording written again reads the same");
}

// The recording of the header lines and uncompressed events that `rest` holds.
std::string framed(std::string_view rest, std::size_t block_size) {
  std::string_view lines = rest;
  std::string_view events;
  if (rest.starts_with("events\n")) {
    lines = {};
    events = rest.substr(7);
  } else if (const std::size_t at = rest.find("\nevents\n"); at != std::string_view::npos) {
    lines = rest.substr(0, at + 1);
    events = rest.substr(at + 8);
  }
  std::string stream(compressBound(static_cast<uLong>(events.size())), '\0');
  uLongf size = stream.size();
  compress(reinterpret_cast<Bytef*>(stream.data()), &size,
           reinterpret_cast<const Bytef*>(events.data()), static_cast<uLong>(events.size()));
  stream.resize(size);
  return run::framed_recording(lines, stream, block_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  std::string bytes;
  if ((mode & 1U) == 0) {
    bytes = std::string(input.rest_as_text());
  } else {
    const std::size_t block_size = 1 + std::size_t{input.byte()} * 64;
    const std::uint16_t cut = (mode & 2U) != 0 ? input.u16() : 0;
    bytes = framed(input.rest_as_text(), block_size);
    if ((mode & 2U) != 0) bytes.resize(std::min<std::size_t>(bytes.size(), cut));
  }
  try {
    check_recording(run::read_recording(bytes));
  } catch (const run::RecordingError& error) {
    check_message(error.what());
  }
  return 0;
}
