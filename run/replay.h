// A replay: the program runs again on its recording alone (run/recording_codec.h), read as it
// goes. Every port read answers the value recorded for it, ticks and hardware interrupts enter
// at the steps recorded, the text files and the firmware services answer as they did, and no
// timer, board or file is touched; nothing waits. Every access, file call and service call is
// compared with the recorded one, its step too: the first difference stops the replay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "machine/machine.h"
#include "machine/tap.h"
#include "run/recording_codec.h"

namespace run {

// Why a replay ended before the program did, or why its end is not the recorded run's: thrown
// through the program from the access it stopped at. Its words name neither the program nor
// the test; start-up adds them.
struct ReplayStop {
  enum class Kind {
    differs,    // the program did something else than the recorded run there
    cut_short,  // the recording ends there: the run was stopped or killed, or it was full
    altered,    // the recording fails its checks, or is corrupt, from there
    asked,      // the step that --stop-at names
  };
  Kind kind = Kind::differs;
  std::uint64_t step = 0;  // the step it stopped at (before, for one that --stop-at asked)
  bool in_handler = false;
  std::string why;
};

class Replay final : public machine::Tap {
 public:
  // Replays what `reader` reads, on `machine`; stops before step `stop_at` when given. The
  // reader must outlive the replay.
  Replay(RecordingReader& reader, machine::Machine& machine, std::optional<std::uint64_t> stop_at);

  bool replaying() const override { return true; }
  void before_step(std::uint64_t step) override {
    // Most steps find nothing due: a compare.
    if (step >= due_ || (stop_at_ && step >= *stop_at_)) [[unlikely]]
      step_due(step);
  }
  std::uint8_t port_read(std::uint16_t port, std::uint8_t value, bool in_handler) override;
  void port_written(std::uint16_t port, std::uint8_t value, bool in_handler) override;
  void ticked(std::uint64_t /*step*/) override {}
  void interrupt_entered(std::uint8_t /*vector*/, std::uint64_t /*step*/) override {}
  int file_answer(machine::FileCall call, int result, std::span<std::uint8_t> bytes) override;
  machine::Registers service_answer(std::uint8_t number,
                                    const machine::Registers& answered) override;

  // Tells `ports` (null: nobody) of every port access from now on.
  void observe(machine::PortObserver* ports) { ports_ = ports; }

  // Once the program has ended with `status`: what differs when that is not where and how the
  // recorded run ended (the rest of the recording is read to tell where that was), nothing
  // when the replay went through the whole recording as it was.
  std::optional<ReplayStop> check_end(int status);

  // The last port access, "step 812: out 0x122 <- 0x00" (with ", in an interrupt handler"),
  // or "no port access yet".
  std::string last_access() const;

 private:
  void step_due(std::uint64_t step);
  // The event at the cursor is used up: the next is read, and when it falls due.
  void advance();
  void set_due();
  // The next access of the main line or a handler, which must be a read of `port` or a write
  // of `value` to it, at this step: the value recorded for it.
  std::uint8_t take(bool write, std::uint16_t port, std::uint8_t value, bool in_handler);
  // At the step in progress, or before `step` when given.
  [[noreturn]] void stop(ReplayStop::Kind kind, const std::string& why, bool in_handler,
                         std::optional<std::uint64_t> step = std::nullopt) const;
  [[noreturn]] void cut_short(bool in_handler) const;
  void deliver(const Entry& entry);
  // What the recording has at the cursor, as "a read of port 0x120".
  std::string recorded_there() const;

  struct LastAccess {
    std::uint64_t step = 0;
    std::uint16_t port = 0;
    std::uint8_t value = 0;
    bool write = false;
    bool in_handler = false;
  };

  RecordingReader& reader_;
  machine::Machine& machine_;
  std::optional<std::uint64_t> stop_at_;
  const RecordedEvent* cursor_ = nullptr;  // the reader's, until its next event
  std::uint64_t used_ = 0;                 // of the access run at the cursor
  std::uint64_t due_ = 0;             // the first step at which the cursor's event needs a look
  std::uint64_t last_step_ = 0;       // the last step the events used so far reach
  std::optional<ReplayStop> broken_;  // the recording could not be read past the cursor
  std::optional<LastAccess> last_;
  machine::PortObserver* ports_ = nullptr;
};

}  // namespace run
