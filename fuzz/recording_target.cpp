// The recording reader, on any bytes: a header of text lines, then a zlib stream of events.
//
// What must hold: a refusal is a RecordingError whose message is one line of printable text;
// a recording read has only what a run can have (runs of at least one access, steps that never
// go back, a file read's bytes no more than it delivered); and writing what was read and
// reading it again gives the same recording.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/input.h"
#include "run/recording.h"

namespace {

void check_message(std::string_view message) {
  fuzz::check(!message.empty(), "a refusal says something");
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    fuzz::check(byte >= 0x20 && byte < 0x7F, "a refusal is one line of printable text");
  }
}

void check_recording(const machine::Recording& recording) {
  for (const auto* accesses : {&recording.main_line, &recording.handlers}) {
    for (const machine::Recording::Access& access : *accesses) {
      fuzz::check(access.count >= 1, "a run holds an access");
    }
  }
  std::uint64_t step = 0;
  for (const machine::Recording::Entry& entry : recording.entries) {
    fuzz::check(entry.step >= step, "steps never go back");
    step = entry.step;
  }
  for (const machine::Recording::FileAnswer& answer : recording.files) {
    fuzz::check(answer.bytes.size() <= 0xFFFF, "a read delivers at most what a read takes");
    fuzz::check(
        answer.bytes.empty() || (answer.call == machine::FileCall::read &&
                                 answer.bytes.size() == static_cast<std::size_t>(answer.result)),
        "bytes only for a read, as many as it delivered");
  }
  machine::Recording again;
  try {
    again = machine::parse_recording(machine::recording_bytes(recording));
  } catch (const machine::RecordingError& error) {
    fuzz::fail("a recording written again is refused");
  }
  fuzz::check(again.main_line == recording.main_line && again.handlers == recording.handlers &&
                  again.entries == recording.entries &&
                  again.files.size() == recording.files.size() &&
                  again.services == recording.services &&
                  again.end.has_value() == recording.end.has_value(),
              "a recording written again reads the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  try {
    check_recording(machine::parse_recording(input.rest_as_text()));
  } catch (const machine::RecordingError& error) {
    check_message(error.what());
  }
  return 0;
}
