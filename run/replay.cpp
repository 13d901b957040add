/*
 * Feeds a running program its recorded inputs and checks what it does against the recording.
 * Separate cursors walk the main line's accesses, the handlers' accesses, the ticks and
 * interrupts, the file answers and the service answers, so order is checked within each kind but
 * not between them. before_step() places ticks and interrupts by step number, while the other
 * answers are handed out as the program asks for them. A mismatch or an exhausted cursor ends the
 * run through stop(), which throws; check_end() judges a program that ended by itself.
 */
#include "run/replay.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "machine/device_events.h"

namespace machine {
namespace {

// The digits are a minimum width, padded with zeros: hex(5, 2) gives "0x05" and hex(0x122, 3)
// gives "0x122".
std::string hex(unsigned value, int digits) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "0x%0*X", digits, value);
  return text.data();
}

// A read is described without its value, which is why port_read() can hand take() a 0 for one.
std::string access_text(bool write, std::uint16_t port, std::uint8_t value) {
  return write ? "a write of " + hex(value, 2) + " to port " + hex(port, 3)
               : "a read of port " + hex(port, 3);
}

const char* call_name(FileCall call) {
  switch (call) {
    case FileCall::open:
      return "an open";
    case FileCall::seek:
      return "a seek";
    case FileCall::read:
      return "a read";
    case FileCall::close:
      return "a close";
  }
  return "a call";
}

}  // namespace

Replay::Replay(const Recording& recording, Machine& machine, std::optional<std::uint64_t> stop_at)
    : recording_(recording), machine_(machine), stop_at_(stop_at) {
  // The queues are spans over the recording's own vectors, so nothing is copied and references
  // into them stay good while the cursors move.
  main_line_.runs = recording_.main_line;
  handlers_.runs = recording_.handlers;
  if (recording_.end) {
    last_step_ = recording_.end->steps;
    return;
  }
  // Cut short: the run went at least as far as its last tick and as its accesses.
  std::uint64_t accesses = 0;
  for (const Recording::Access& access : recording_.main_line) {
    // The sum saturates instead of wrapping: a wrapped sum would give a small bound and stop the
    // replay too early.
    accesses = access.count > UINT64_MAX - accesses ? UINT64_MAX : accesses + access.count;
  }
  // With 40 accesses and a last entry at step 55 the bound is 55; with 70 accesses it is 70.
  last_step_ = std::max(accesses, recording_.entries.empty() ? 0 : recording_.entries.back().step);
}

// Callers count on this never returning: after finding a cursor exhausted they index the recording
// without another check.
void Replay::stop(const std::string& why, bool in_handler) const {
  std::string line = "step " + std::to_string(machine_.steps());
  if (in_handler) line += ", in an interrupt handler";
  throw ReplayStop{line + ": " + why};
}

void Replay::before_step(std::uint64_t step) {
  // Tested first, so entries due just before the named step are not delivered.
  if (stop_at_ && step >= *stop_at_) {
    throw ReplayStop{"stopped before step " + std::to_string(step), true};
  }
  // An entry holds the number of steps begun before it, so one with 5 enters when step 6 is about
  // to begin. Entries that share a step are delivered in recorded order. The cursor moves on
  // before deliver() runs, so an entry is not delivered twice.
  while (next_entry_ < recording_.entries.size() && recording_.entries[next_entry_].step < step) {
    deliver(recording_.entries[next_entry_++]);
  }
  // A main line that only waits on a shared word takes nothing from the recording: the steps
  // recorded bound it.
  if (step > last_step_) {
    if (!recording_.end) {
      stop(
          "the recording ends here, cut short (the run was stopped or its recording was "
          "full): the replay went as far as it goes",
          false);
    }
    stop("the program goes on past the end of the recorded run", false);
  }
}

void Replay::deliver(const Recording::Entry& entry) {
  InterruptController& interrupts = machine_.interrupts();
  switch (entry.kind) {
    case Recording::EntryKind::tick:
      interrupts.tick_seen();
      return;
    case Recording::EntryKind::tick_entered:
      // This event carries no vector, so the machine's timer interrupt is used; the tick is noted
      // before its interrupt enters.
      interrupts.tick_seen();
      device_changed();
      interrupts.enter_hardware(machine_.timer_interrupt());
      return;
    case Recording::EntryKind::interrupt:
      device_changed();
      interrupts.enter_hardware(entry.vector);
      return;
  }
}

const Recording::Access& Replay::take(Queue& queue, bool write, std::uint16_t port,
                                      std::uint8_t value, bool in_handler) {
  if (queue.done()) {
    if (!recording_.end) {
      stop(
          "the recording ends here, cut short (the run was stopped or its recording was "
          "full): the replay went as far as it goes",
          in_handler);
    }
    stop("the program goes on past the end of the recorded run, " + access_text(write, port, value),
         in_handler);
  }
  const Recording::Access& run = queue.runs[queue.next];
  if (run.write != write || run.port != port) {
    stop("the program made " + access_text(write, port, value) + ", the recording has " +
             access_text(run.write, run.port, run.value) + " there",
         in_handler);
  }
  // Only writes are compared by value: a read has none of its own and takes the recorded one.
  if (write && run.value != value) {
    stop("port " + hex(port, 3) + ": recorded " + hex(run.value, 2) + ", written " + hex(value, 2),
         in_handler);
  }
  // A run of 3 identical accesses is used up one at a time: the count used goes 1, 2, 3, then
  // returns to 0 as the cursor moves to the next run.
  if (++queue.used == run.count) {
    queue.used = 0;
    ++queue.next;
  }
  // Set only after the checks, so when an access stops the replay, last_access() still names the
  // last one that matched.
  last_ = LastAccess{machine_.steps(), port, run.value, write, in_handler};
  if (ports_ != nullptr) {
    if (write) {
      ports_->port_written(port, value);
    } else {
      ports_->port_read(port, run.value);
    }
  }
  return run;
}

std::uint8_t Replay::port_read(std::uint16_t port, std::uint8_t /*value*/, bool in_handler) {
  return take(in_handler ? handlers_ : main_line_, false, port, 0, in_handler).value;
}

void Replay::port_written(std::uint16_t port, std::uint8_t value, bool in_handler) {
  take(in_handler ? handlers_ : main_line_, true, port, value, in_handler);
}

int Replay::file_answer(FileCall call, int /*result*/, std::span<std::uint8_t> bytes) {
  // The call does not say who makes it, so the interrupt controller is asked; the answer only
  // words the messages.
  const bool in_handler = machine_.interrupts().handling_hardware_interrupt();
  if (next_file_ == recording_.files.size()) {
    if (!recording_.end) stop("the recording ends here, cut short, at a file call", in_handler);
    stop(std::string("the program makes ") + call_name(call) +
             " of a file after the end of the recorded run",
         in_handler);
  }
  const Recording::FileAnswer& answer = recording_.files[next_file_++];
  if (answer.call != call) {
    stop(std::string("the program makes ") + call_name(call) + " of a file, the recording has " +
             call_name(answer.call) + " there",
         in_handler);
  }
  // This must come before the copy, which would otherwise run past the program's buffer. After a
  // shorter answer the rest of the buffer is left as it was.
  if (answer.bytes.size() > bytes.size()) {
    stop("the recording's file read delivered " + std::to_string(answer.bytes.size()) +
             " bytes, the program asks for " + std::to_string(bytes.size()),
         in_handler);
  }
  std::copy(answer.bytes.begin(), answer.bytes.end(), bytes.begin());
  return answer.result;
}

Registers Replay::service_answer(std::uint8_t number, const Registers& /*answered*/) {
  const bool in_handler = machine_.interrupts().handling_hardware_interrupt();
  if (next_service_ == recording_.services.size()) {
    if (!recording_.end)
      stop("the recording ends here, cut short, at a firmware service", in_handler);
    // The wording depends on whether the main line's accesses are used up as well.
    stop("the program calls firmware service " + hex(number, 2) +
             (main_line_.done() ? std::string(" after the end of the recorded run")
                                : std::string(", the recording has no more answers of one")),
         in_handler);
  }
  const Recording::ServiceAnswer& answer = recording_.services[next_service_++];
  if (answer.number != number) {
    stop("the program calls firmware service " + hex(number, 2) + ", the recording has " +
             hex(answer.number, 2) + " there",
         in_handler);
  }
  return answer.registers;
}

std::optional<std::string> Replay::check_end(int status) const {
  const std::string at = "the program ended at step " + std::to_string(machine_.steps());
  // Without an end event there is nothing to compare with, so a line is returned even if
  // everything matched so far.
  if (!recording_.end) {
    return at +
           "; its recording, cut short, has no end: the run was stopped or its recording "
           "was full";
  }
  // Unused accesses or answers count as a difference even when the step counts agree; the exit
  // status is compared only after this test.
  if (!main_line_.done() || next_file_ != recording_.files.size() ||
      next_service_ != recording_.services.size() || machine_.steps() != recording_.end->steps) {
    return at + "; the recorded run ended at step " + std::to_string(recording_.end->steps);
  }
  if (status != recording_.end->status) {
    return at + " with exit status " + std::to_string(status) + "; the recorded run's was " +
           std::to_string(recording_.end->status);
  }
  return std::nullopt;
}

std::string Replay::last_access() const {
  if (!last_) return "no port access yet";
  std::string text = "step " + std::to_string(last_->step) + ": " +
                     (last_->write ? "out " + hex(last_->port, 3) + " <- " + hex(last_->value, 2)
                                   : "in " + hex(last_->port, 3) + " -> " + hex(last_->value, 2));
  if (last_->in_handler) text += ", in an interrupt handler";
  return text;
}

}  // namespace machine
