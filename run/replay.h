// A replay: the program runs again on its recording alone (run/recording.h). Every port read
// answers the value recorded for it, ticks and hardware interrupts enter at the steps recorded,
// the text files answer as they did, and no timer, board or file is touched; nothing waits.
// Every port write is compared with the recorded one: the first difference stops the replay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "machine/machine.h"
#include "machine/tap.h"
#include "run/recording.h"

namespace machine {

// Why a replay ended before the program did: one line for standard error. Thrown through the
// program from the access it stopped at; `asked` for the step that --stop-at names.
struct ReplayStop {
  std::string line;
  bool asked = false;
};

class Replay final : public Tap {
 public:
  // Replays `recording`, which must outlive it, on `machine`; stops before step `stop_at`
  // when given.
  Replay(const Recording& recording, Machine& machine, std::optional<std::uint64_t> stop_at);

  bool replaying() const override { return true; }
  void before_step(std::uint64_t step) override;
  std::uint8_t port_read(std::uint16_t port, std::uint8_t value, bool in_handler) override;
  void port_written(std::uint16_t port, std::uint8_t value, bool in_handler) override;
  void ticked(std::uint64_t /*step*/) override {}
  void interrupt_entered(std::uint8_t /*vector*/, std::uint64_t /*step*/) override {}
  int file_answer(FileCall call, int result, std::span<std::uint8_t> bytes) override;
  Registers service_answer(std::uint8_t number, const Registers& answered) override;

  // Tells `ports` (null: nobody) of every port access from now on.
  void observe(PortObserver* ports) { ports_ = ports; }

  // Once the program has ended with `status`: one line when that is not where and how the
  // recorded run ended, none when the replay went through the whole recording as it was.
  std::optional<std::string> check_end(int status) const;

  // The last port access, "step 812: out 0x122 <- 0x00" (with ", in an interrupt handler"),
  // or "no port access yet".
  std::string last_access() const;

 private:
  struct Queue {
    std::span<const Recording::Access> runs;
    std::size_t next = 0;
    std::uint64_t used = 0;  // of the current run
    bool done() const { return next == runs.size(); }
  };
  // The next access of the queue, which must be a read of `port` or a write of `value` to it.
  const Recording::Access& take(Queue& queue, bool write, std::uint16_t port, std::uint8_t value,
                                bool in_handler);
  [[noreturn]] void stop(const std::string& why, bool in_handler) const;
  void deliver(const Recording::Entry& entry);

  struct LastAccess {
    std::uint64_t step = 0;
    std::uint16_t port = 0;
    std::uint8_t value = 0;
    bool write = false;
    bool in_handler = false;
  };

  const Recording& recording_;
  Machine& machine_;
  std::optional<std::uint64_t> stop_at_;
  Queue main_line_;
  Queue handlers_;
  std::uint64_t last_step_ = 0;  // the last step the recording holds
  std::size_t next_entry_ = 0;
  std::size_t next_file_ = 0;
  std::size_t next_service_ = 0;
  std::optional<LastAccess> last_;
  PortObserver* ports_ = nullptr;
};

}  // namespace machine
