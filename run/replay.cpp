/*
 * Steers a running program by a list of recorded events, taken one at a time. The cursor holds the
 * next event not yet used up. Before a step, due_ decides whether step_due must look at it and
 * enter a recorded tick or interrupt; the program's port, file and service calls are matched
 * against the same cursor. Whatever uses up an event calls advance, which reads the next one and
 * sets due_ again. A mismatch or an exhausted recording leaves by a thrown ReplayStop, while
 * check_end, called once the program has ended, returns one instead.
 */
#include "run/replay.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <type_traits>

#include "machine/device_events.h"
#include "run/stop_signals.h"

namespace run {
namespace {

// The digit count is a minimum, padded with zeros: hex(5, 2) gives 0x05, and hex(0x122, 2) still
// gives 0x122 uncut.
std::string hex(unsigned value, int digits) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "0x%0*X", digits, value);
  return text.data();
}

// The text for a read leaves the value out, so a caller may pass any value with one.
std::string access_text(bool write, std::uint16_t port, std::uint8_t value) {
  return write ? "a write of " + hex(value, 2) + " to port " + hex(port, 3)
               : "a read of port " + hex(port, 3);
}

const char* call_name(machine::FileCall call) {
  switch (call) {
    case machine::FileCall::open:
      return "an open";
    case machine::FileCall::seek:
      return "a seek";
    case machine::FileCall::read:
      return "a read";
    case machine::FileCall::close:
      return "a close";
  }
  // Reached only by a value that none of the cases above lists.
  return "a call";
}

std::string stopped_by(int signal_number) {
  return "the run was stopped by " + std::string(signal_name(signal_number));
}

// The events a replay that ended early reads on to find where the recorded run ended.
constexpr std::uint64_t LOOK_AHEAD = 1'000'000;

// For a recording that runs out with neither an end nor a stop event. One that holds a RunStopped
// names the signal instead, through stopped_by.
constexpr const char* CUT_SHORT =
    "the recording ends here, cut short: the run was killed, or its recording reached its limit";

}  // namespace

Replay::Replay(RecordingReader& reader, machine::Machine& machine,
               std::optional<std::uint64_t> stop_at)
    : reader_(reader), machine_(machine), stop_at_(stop_at) {
  // Loads the first event, so that cursor_ and due_ are set before the first step. An empty
  // recording leaves the cursor null and due_ at 1.
  advance();
}

void Replay::advance() {
  // The reader's next event ends the life of the one at the cursor, so the step it reaches is
  // saved first. A run of accesses reaches to its last step, not its first. The cursor is null
  // here only on the call from the constructor.
  if (cursor_ != nullptr) {
    if (const auto* run = std::get_if<AccessRun>(cursor_)) {
      last_step_ = run->last_step;
    } else {
      last_step_ = step_of(*cursor_);
    }
  }
  used_ = 0;
  try {
    cursor_ = reader_.next();
  } catch (const RecordingError& error) {
    // The events up to here were sound: the replay goes on until it needs the next.
    cursor_ = nullptr;
    // Only the words are used later: stop fills in the step and the handler flag of the moment
    // when the missing event is needed, so the 0 here is never reported.
    broken_ = ReplayStop{ReplayStop::Kind::altered, 0, false, error.what()};
  }
  set_due();
}

// An event at step N must be used up by the time step N + 1 is about to start, hence the + 1
// throughout. For a run of accesses from step 10 to step 30, due_ is 11 until the first access is
// made and 31 after it.
void Replay::set_due() {
  if (cursor_ == nullptr) {
    // With no event left, the program may still finish the last step the recording reaches; the
    // step after that stops the replay.
    due_ = last_step_ + 1;
    return;
  }
  if (const auto* run = std::get_if<AccessRun>(cursor_)) {
    // The run's first access is due at its first step, and each further one by its last.
    due_ = (used_ == 0 ? run->first_step : run->last_step) + 1;
    return;
  }
  due_ = step_of(*cursor_) + 1;
}

void Replay::stop(ReplayStop::Kind kind, const std::string& why, bool in_handler,
                  std::optional<std::uint64_t> step) const {
  // ReplayStop has no base class, so a handler for std::exception does not catch it. Without a
  // step given, the machine's current count is reported.
  throw ReplayStop{kind, step.value_or(machine_.steps()), in_handler, why};
}

void Replay::cut_short(bool in_handler) const {
  // A damaged recording and one that merely runs out both leave the cursor null; broken_ tells
  // them apart and so is asked first.
  if (broken_) stop(ReplayStop::Kind::altered, broken_->why, in_handler);
  stop(ReplayStop::Kind::cut_short, CUT_SHORT, in_handler);
}

// Dereferences the cursor, so callers must have ruled out null. Both kinds of tick get the same
// words, and any event without a branch of its own counts as the run's end.
std::string Replay::recorded_there() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AccessRun>) {
          return access_text(e.write, e.port, e.value) +
                 (e.in_handler ? " in an interrupt handler" : "");
        } else if constexpr (std::is_same_v<E, Entry>) {
          return e.kind == EntryKind::interrupt ? "interrupt " + hex(e.vector, 2) + " entering"
                                                : std::string("a tick of the timer");
        } else if constexpr (std::is_same_v<E, FileAnswer>) {
          return std::string(call_name(e.call)) + " of a file";
        } else if constexpr (std::is_same_v<E, ServiceAnswer>) {
          return "firmware service " + hex(e.number, 2);
        } else {
          return "the run's end";
        }
      },
      *cursor_);
}

void Replay::step_due(std::uint64_t step) {
  // Comes before the events that are due, so a requested stop wins over a difference found at the
  // same step, and an interrupt due there is not entered.
  if (stop_at_ && step >= *stop_at_) {
    throw ReplayStop{ReplayStop::Kind::asked, step, false,
                     "stopped before step " + std::to_string(step)};
  }
  // Several events can be due before one step, such as two entries recorded at the same step. Each
  // advance moves due_, and the loop ends once it lies beyond this step.
  while (step >= due_) {
    if (cursor_ == nullptr) {
      // A main line that only waits on a shared word takes nothing from the recording: the
      // steps its events reach bound it.
      if (broken_) stop(ReplayStop::Kind::altered, broken_->why, false, step);
      stop(ReplayStop::Kind::cut_short, CUT_SHORT, false, step);
    }
    if (const auto* entry = std::get_if<Entry>(cursor_)) {
      // A copy, because advance replaces the event that the cursor points to.
      const Entry entered = *entry;
      advance();  // its handler's accesses follow it
      deliver(entered);
      continue;
    }
    // Falls due only when the program starts a step beyond the recorded end. A program that ends
    // in time leaves this event at the cursor for check_end.
    if (std::holds_alternative<RunEnded>(*cursor_)) {
      stop(ReplayStop::Kind::differs, "the program goes on past the end of the recorded run", false,
           step);
    }
    if (const auto* stopped = std::get_if<RunStopped>(cursor_)) {
      stop(ReplayStop::Kind::cut_short,
           "the recording ends here, cut short: " + stopped_by(stopped->signal_number), false,
           step);
    }
    // What remains is an event that the program itself should have used up by now. Only an access
    // run records whether it belongs to a handler; the others are reported as the main line's.
    const bool in_handler =
        std::holds_alternative<AccessRun>(*cursor_) && std::get<AccessRun>(*cursor_).in_handler;
    // For a run already begun, the overdue access is the one at its last step: with steps 10 to 30
    // and one of three accesses made, the message names step 30.
    stop(ReplayStop::Kind::differs,
         "the program did not make " + recorded_there() + " that its recording has at step " +
             std::to_string(std::holds_alternative<AccessRun>(*cursor_) && used_ > 0
                                ? std::get<AccessRun>(*cursor_).last_step
                                : step_of(*cursor_)),
         in_handler, step);
  }
}

void Replay::deliver(const Entry& entry) {
  machine::InterruptController& interrupts = machine_.interrupts();
  switch (entry.kind) {
    case EntryKind::tick:
      interrupts.tick_seen();
      return;
    // One event stands for both the tick and the entry into its handler. The vector comes from the
    // machine's timer setting, not from the recording.
    case EntryKind::tick_entered:
      interrupts.tick_seen();
      machine::device_changed();
      interrupts.enter_hardware(machine_.timer_interrupt());
      return;
    case EntryKind::interrupt:
      machine::device_changed();
      interrupts.enter_hardware(entry.vector);
      return;
  }
}

std::uint8_t Replay::take(bool write, std::uint16_t port, std::uint8_t value, bool in_handler) {
  // Null has to be ruled out first, as everything below dereferences the cursor. The two events
  // that close a recording come next, to get words of their own.
  if (cursor_ == nullptr) cut_short(in_handler);
  if (const auto* stopped = std::get_if<RunStopped>(cursor_)) {
    stop(ReplayStop::Kind::cut_short,
         "the recording ends here, cut short: " + stopped_by(stopped->signal_number), in_handler);
  }
  if (std::holds_alternative<RunEnded>(*cursor_)) {
    stop(ReplayStop::Kind::differs,
         "the program goes on past the end of the recorded run, " + access_text(write, port, value),
         in_handler);
  }
  const auto* run = std::get_if<AccessRun>(cursor_);
  // The handler flag must match as well: the same access to the same port is a difference when it
  // moves between the main line and a handler.
  if (run == nullptr || run->write != write || run->port != port || run->in_handler != in_handler) {
    stop(ReplayStop::Kind::differs,
         "the program made " + access_text(write, port, value) + ", the recording has " +
             recorded_there() + " there",
         in_handler);
  }
  if (write && run->value != value) {
    stop(ReplayStop::Kind::differs,
         "port " + hex(port, 3) + ": recorded " + hex(run->value, 2) + ", written " + hex(value, 2),
         in_handler);
  }
  // A run stores only its first and last step, so those two accesses are checked exactly and the
  // ones between by range. With three accesses from step 10 to 30, the first must come at 10, the
  // second anywhere from 10 to 30, the third at 30. A run of one is first and last at once.
  const std::uint64_t step = machine_.steps();
  const bool first = used_ == 0;
  const bool last = used_ + 1 == run->count;
  if ((first && step != run->first_step) || (last && step != run->last_step) ||
      step < run->first_step || step > run->last_step) {
    stop(ReplayStop::Kind::differs,
         "the program made " + access_text(write, port, value) + " here, its recording at step " +
             std::to_string(first ? run->first_step : run->last_step),
         in_handler);
  }
  // Set only after all checks have passed, so last_access tells of the last access that matched,
  // not of the one that stopped the replay.
  last_ = LastAccess{step, port, run->value, write, in_handler};
  if (ports_ != nullptr) {
    if (write) {
      ports_->port_written(port, value);
    } else {
      ports_->port_read(port, run->value);
    }
  }
  // Saved before advance, which invalidates run.
  const std::uint8_t recorded = run->value;
  ++used_;
  if (last) {
    advance();
  } else {
    set_due();
  }
  return recorded;
}

std::uint8_t Replay::port_read(std::uint16_t port, std::uint8_t /*value*/, bool in_handler) {
  // The 0 is a filler: take compares and prints a value only for writes.
  return take(false, port, 0, in_handler);
}

void Replay::port_written(std::uint16_t port, std::uint8_t value, bool in_handler) {
  take(true, port, value, in_handler);
}

// The result passed in is ignored and the recorded one returned. A read's bytes go into the
// caller's buffer; when fewer were recorded than the buffer holds, the rest of it stays untouched.
int Replay::file_answer(machine::FileCall call, int /*result*/, std::span<std::uint8_t> bytes) {
  const bool in_handler = machine_.interrupts().handling_hardware_interrupt();
  if (cursor_ == nullptr) cut_short(in_handler);
  if (const auto* stopped = std::get_if<RunStopped>(cursor_)) {
    stop(ReplayStop::Kind::cut_short,
         "the recording ends here, cut short: " + stopped_by(stopped->signal_number), in_handler);
  }
  const auto* answer = std::get_if<FileAnswer>(cursor_);
  if (answer == nullptr || answer->call != call) {
    stop(ReplayStop::Kind::differs,
         std::string("the program makes ") + call_name(call) + " of a file, the recording has " +
             recorded_there() + " there",
         in_handler);
  }
  if (answer->step != machine_.steps()) {
    stop(ReplayStop::Kind::differs,
         std::string("the program makes ") + call_name(call) +
             " of a file here, its recording at step " + std::to_string(answer->step),
         in_handler);
  }
  // Must precede the copy, which would otherwise write past the end of the caller's buffer.
  if (answer->bytes.size() > bytes.size()) {
    stop(ReplayStop::Kind::differs,
         "the recording's file read delivered " + std::to_string(answer->bytes.size()) +
             " bytes, the program asks for " + std::to_string(bytes.size()),
         in_handler);
  }
  std::copy(answer->bytes.begin(), answer->bytes.end(), bytes.begin());
  const int result = answer->result;
  advance();
  return result;
}

machine::Registers Replay::service_answer(std::uint8_t number,
                                          const machine::Registers& /*answered*/) {
  const bool in_handler = machine_.interrupts().handling_hardware_interrupt();
  if (cursor_ == nullptr) cut_short(in_handler);
  const auto* answer = std::get_if<ServiceAnswer>(cursor_);
  if (answer == nullptr || answer->number != number) {
    stop(ReplayStop::Kind::differs,
         "the program calls firmware service " + hex(number, 2) + ", the recording has " +
             recorded_there() + " there",
         in_handler);
  }
  if (answer->step != machine_.steps()) {
    stop(ReplayStop::Kind::differs,
         "the program calls firmware service " + hex(number, 2) + " here, its recording at step " +
             std::to_string(answer->step),
         in_handler);
  }
  // Copied out before advance, since answer points into the event at the cursor.
  const machine::Registers registers = answer->registers;
  advance();
  return registers;
}

// The differences are returned, not thrown, as no program is left to unwind. Only a RunEnded at
// the cursor with the same step count and the same status gives nothing.
std::optional<ReplayStop> Replay::check_end(int status) {
  const auto differs = [&](const std::string& why) {
    return ReplayStop{ReplayStop::Kind::differs, machine_.steps(), false, why};
  };
  if (cursor_ == nullptr) {
    if (broken_) return differs(broken_->why);
    return differs("its recording, cut short, goes no further than step " +
                   std::to_string(last_step_));
  }
  if (const auto* ended = std::get_if<RunEnded>(cursor_)) {
    if (ended->steps != machine_.steps()) {
      return differs("the recorded run ended at step " + std::to_string(ended->steps));
    }
    if (ended->status != status) {
      return differs("its exit status is " + std::to_string(status) + ", the recorded run's " +
                     std::to_string(ended->status));
    }
    return std::nullopt;
  }
  // The recorded run went on: the rest of the recording tells how far, as far as a look ahead
  // of a bounded number of events reaches.
  const std::string there = recorded_there();
  const std::uint64_t at = step_of(*cursor_);
  std::uint64_t last = at;
  try {
    for (std::uint64_t looked = 0; looked < LOOK_AHEAD; ++looked) {
      const RecordedEvent* event = reader_.next();
      if (event == nullptr) break;
      last = step_of(*event);
      if (const auto* ended = std::get_if<RunEnded>(event)) {
        return differs("the recorded run has " + there + " at step " + std::to_string(at) +
                       " and ended at step " + std::to_string(ended->steps));
      }
      if (const auto* stopped = std::get_if<RunStopped>(event)) {
        return differs("the recorded run has " + there + " at step " + std::to_string(at) + "; " +
                       stopped_by(stopped->signal_number) + " at step " +
                       std::to_string(stopped->steps));
      }
    }
  } catch (const RecordingError& error) {
    // Damage met while looking ahead does not hide the difference already found: both go into one
    // message.
    return differs("the recorded run has " + there + " at step " + std::to_string(at) + "; " +
                   error.what());
  }
  return differs("the recorded run has " + there + " at step " + std::to_string(at) +
                 " and goes on past step " + std::to_string(last));
}

std::string Replay::last_access() const {
  if (!last_) return "no port access yet";
  std::string text = "step " + std::to_string(last_->step) + ": " +
                     (last_->write ? "out " + hex(last_->port, 3) + " <- " + hex(last_->value, 2)
                                   : "in " + hex(last_->port, 3) + " -> " + hex(last_->value, 2));
  if (last_->in_handler) text += ", in an interrupt handler";
  return text;
}

}  // namespace run
