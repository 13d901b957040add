// The recording of a run as it goes: what the program took in and when, so that the run can be
// replayed anywhere (run/replay.h). The recorder is the run's tap: it folds each run of
// identical accesses into one event, places every event at its step, and hands the events to
// the writer of the format (run/recording_codec.h). The file is flushed about once a second,
// so that a run that is killed leaves all but its last second; a run stopped by a signal, or
// that ends, leaves all of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "machine/tap.h"
#include "run/recording_codec.h"

namespace run {

// Writes a recording as the run goes: the tap of a run that is recorded. The file never grows
// beyond `limit` bytes: the recording then ends with the last whole block that fits, and one
// line on standard error says so.
class Recorder final : public machine::Tap {
 public:
  // Takes the open file `fd` (closed by the recorder) and writes the header to it. Its lines
  // on standard error begin with the header's program.
  Recorder(int fd, std::string shown_name, const RecordingHeader& header, std::uint64_t limit);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool replaying() const override { return false; }
  void before_step(std::uint64_t step) override { step_ = step; }
  std::uint8_t port_read(std::uint16_t port, std::uint8_t value, bool in_handler) override {
    access(false, in_handler, port, value);
    return value;
  }
  void port_written(std::uint16_t port, std::uint8_t value, bool in_handler) override {
    access(true, in_handler, port, value);
  }
  void ticked(std::uint64_t step) override;
  void interrupt_entered(std::uint8_t vector, std::uint64_t step) override;
  int file_answer(machine::FileCall call, int result, std::span<std::uint8_t> bytes) override;
  machine::Registers service_answer(std::uint8_t number,
                                    const machine::Registers& answered) override;

  // The run ended with `status` after `steps` steps: the end event, and everything written.
  void finish(int status, std::uint64_t steps);
  // A stop signal ended the run after `steps` steps (called on the main line, where it was
  // stopped): the stop event, and everything written.
  void stopped(int signal_number, std::uint64_t steps);

  // The timer's interrupt, for a tick that enters at once to be one event.
  void set_timer_interrupt(std::uint8_t vector) { timer_interrupt_ = vector; }

 private:
  // A run of identical accesses is one event, until an access or event of another kind.
  void access(bool write, bool in_handler, std::uint16_t port, std::uint8_t value) {
    if (held_ && held_->port == port && held_->value == value && held_->write == write &&
        held_->in_handler == in_handler) [[likely]] {
      ++held_->count;
      held_->last_step = step_;
      return;
    }
    put_held();
    held_ = AccessRun{port, value, write, in_handler, 1, step_, step_};
  }
  // What is held goes into the recording, in the order it came: an access run, or a tick whose
  // interrupt may still enter at its step (never both at once).
  void put_held();
  void put(const RecordedEvent& event);
  void end(const RecordedEvent& last);
  // Tells once, on standard error, why the recording ends early.
  void tell_state();

  int fd_;
  std::string program_;
  std::string shown_name_;
  std::uint64_t limit_;
  bool finished_ = false;
  bool told_ = false;  // of a recording that ends early: set while the writer writes, so first
  RecordingWriter writer_;
  std::uint64_t step_ = 0;  // the steps begun
  std::optional<AccessRun> held_;
  std::optional<std::uint64_t> held_tick_;  // the step of a tick whose interrupt may enter
  std::uint8_t timer_interrupt_ = 0;
  std::chrono::steady_clock::time_point last_flush_;
};

// The header of this run's recording: the program, its version, its tick rate and the moment
// it started (as the results show it), and every setting of the program's own
// (described_settings()) that the environment sets.
RecordingHeader recording_header(std::string_view program, double tick_hz,
                                 std::chrono::system_clock::time_point started);

}  // namespace run
