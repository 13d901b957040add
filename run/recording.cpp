/*
 * Takes in the callbacks of a running program and passes them on as events to a RecordingWriter,
 * whose output goes to one file descriptor. An access run may still grow and a tick may still turn
 * out to enter its interrupt, so these two are held back; whatever is recorded next first writes
 * what is held, which keeps the order of the run. Either finish or stopped closes the stream; a
 * recorder destroyed without them leaves it open but flushed.
 */
#include "run/recording.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/descriptor.h"
#include "host/settings.h"
#include "run/command_line.h"
#include "run/results.h"

#ifndef LANBOARD_VERSION
#error "LANBOARD_VERSION names the package version"
#endif

namespace run {
namespace {

constexpr auto FLUSH_PERIOD = std::chrono::seconds(1);

}  // namespace

RecordingHeader recording_header(std::string_view program, double tick_hz,
                                 std::chrono::system_clock::time_point started) {
  RecordingHeader header;
  header.program = std::string(program);
  header.version = LANBOARD_VERSION;
  header.tick_hz = tick_hz;
  header.started = utc_time(started);
  // The program's own settings alone, never another variable that happens to share their
  // prefix (a token, say). The recording's own name is left out: it tells a replay nothing, and
  // a path may be private.
  for (const Described& setting : described_settings()) {
    if (setting.name == "LANBOARD_RECORD") continue;
    const std::string name(setting.name);
    // A variable set to nothing counts as set here and goes in with an empty value, while an unset
    // one is left out.
    if (const char* value = std::getenv(name.c_str())) {
      header.settings.push_back(host::printable(name + "=" + value, 1024));
    }
  }
  return header;
}

Recorder::Recorder(int fd, std::string shown_name, const RecordingHeader& header,
                   std::uint64_t limit)
    : fd_(fd),
      program_(header.program),
      shown_name_(std::move(shown_name)),
      limit_(limit),
      writer_(header, limit,
              [this](std::string_view bytes) {
                // The header is written while writer_ is being constructed, so this runs before
                // the constructor's body and needs fd_, program_ and shown_name_ set by then: they
                // are declared ahead of writer_.
                if (host::write_all(fd_, bytes)) return true;
                std::fprintf(stderr,
                             "%s: LANBOARD_RECORD: cannot write to '%s': %s; the recording ends "
                             "here\n",
                             program_.c_str(), shown_name_.c_str(), std::strerror(errno));
                told_ = true;
                return false;
              }),
      last_flush_(std::chrono::steady_clock::now()) {
  // A limit below the header's own size is reported at once.
  tell_state();
}

Recorder::~Recorder() {
  if (!finished_) {
    // A run that did not reach its end: what there is, readable, and no end event.
    put_held();
    writer_.flush();
    tell_state();
  }
  ::close(fd_);
}

void Recorder::put(const RecordedEvent& event) {
  writer_.put(event);
  if (writer_.state() != RecordingWriter::State::writing) [[unlikely]]
    tell_state();
}

void Recorder::put_held() {
  if (held_) {
    put(*held_);
    held_.reset();
  }
  if (held_tick_) {
    put(Entry{EntryKind::tick, 0, *held_tick_});
    held_tick_.reset();
  }
}

void Recorder::ticked(std::uint64_t step) {
  put_held();
  held_tick_ = step;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_flush_ >= FLUSH_PERIOD) {
    last_flush_ = now;
    // What a run killed now would leave: everything up to here, this tick included.
    put_held();
    writer_.flush();
    tell_state();
  }
}

void Recorder::interrupt_entered(std::uint8_t vector, std::uint64_t step) {
  // The same step and the timer's vector make one tick_entered of the two. A tick that a flush has
  // already written is no longer held, and its interrupt follows as an event of its own.
  if (held_tick_ && *held_tick_ == step && vector == timer_interrupt_) {
    held_tick_.reset();
    put(Entry{EntryKind::tick_entered, 0, step});
    return;
  }
  put_held();
  put(Entry{EntryKind::interrupt, vector, step});
}

int Recorder::file_answer(machine::FileCall call, int result, std::span<std::uint8_t> bytes) {
  put_held();
  FileAnswer answer{call, result, {}, step_};
  // Bytes are kept for a read alone, and of its buffer just those the call filled: 100 of a
  // 512-byte buffer after a result of 100.
  if (call == machine::FileCall::read && result > 0) {
    const std::size_t count = std::min(bytes.size(), static_cast<std::size_t>(result));
    answer.bytes.assign(reinterpret_cast<const char*>(bytes.data()), count);
  }
  put(answer);
  return result;
}

machine::Registers Recorder::service_answer(std::uint8_t number,
                                            const machine::Registers& answered) {
  put_held();
  put(ServiceAnswer{number, answered, step_});
  return answered;
}

void Recorder::end(const RecordedEvent& last) {
  // The first end wins: writer_.finish closes the compressed stream, so a second end event would
  // have nowhere to go.
  if (finished_) return;
  put_held();
  put(last);
  writer_.finish();
  tell_state();
  finished_ = true;
}

void Recorder::finish(int status, std::uint64_t steps) { end(RunEnded{status, steps}); }

void Recorder::stopped(int signal_number, std::uint64_t steps) {
  end(RunStopped{signal_number, steps});
}

void Recorder::tell_state() {
  if (told_ || writer_.state() != RecordingWriter::State::limit_reached) return;
  told_ = true;
  std::fprintf(stderr,
               "%s: LANBOARD_RECORD: '%s' reached its limit of %llu bytes "
               "(LANBOARD_RECORD_LIMIT): the recording ends there, and its replay stops there\n",
               program_.c_str(), shown_name_.c_str(), static_cast<unsigned long long>(limit_));
}

}  // namespace run
