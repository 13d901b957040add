/*
 * Turns board calls, network frames and interrupts into stamped lines appended to a RecordFile.
 * Ordinary events pass through event(), which under mutex_ first writes out what was queued and
 * then hands its text to emit(), where repeats are folded. Ticks and interrupts may come inside a
 * signal handler, so they take no lock: queue() puts them in a ring that a later drain() empties.
 * Dropped frames are only counted, under a lock of their own, until end_drops() writes one line
 * for each reason. Whoever calls drain(), emit(), end_run(), end_drops() or write_line() must hold
 * mutex_.
 */
#include "emuboard/recorders/trace.h"

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "emuboard/recorders/describe.h"
#include "host/settings.h"
#include "lanboard/board_map.h"

namespace emuboard {
namespace {
// clock_gettime may be called in a signal handler, which queue() depends on, and this clock does
// not jump when the time of day is set. The division cuts off part microseconds: 2 s and 1,500 ns
// give 2,000,001.
std::uint64_t monotonic_microseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

constexpr std::size_t SHOWN_MAX = 200;  // bytes of the file's name shown in a message

std::string stamped(std::uint64_t ticks, std::uint64_t microseconds, std::string_view text) {
  // The widths are minimums: ordinary stamps take 8 + 1 + 12 + 2 = 23 characters, which keeps the
  // events in one column.
  char stamps[32];
  std::snprintf(stamps, sizeof stamps, "%8llu %12llu  ", static_cast<unsigned long long>(ticks),
                static_cast<unsigned long long>(microseconds));
  std::string line = stamps;
  line.append(text);
  line += '\n';
  return line;
}

// Handed to the RecordFile in its options. The "#" sets the line apart from the stamped events, as
// in the heading.
std::string left_out_line(std::uint64_t lines, std::uint64_t bytes) {
  return "# " + std::to_string(lines) + " lines (" + std::to_string(bytes) +
         " bytes) left out here: the trace reached LANBOARD_RECORD_LIMIT\n";
}

}  // namespace

SteadyTraceClock::SteadyTraceClock() : start_(monotonic_microseconds()) {}

std::uint64_t SteadyTraceClock::microseconds() const noexcept {
  return monotonic_microseconds() - start_;
}

Trace::Trace(const std::filesystem::path& file, const TraceClock& clock,
             host::ProtectedFiles* protect, std::uint64_t limit)
    : Trace(file, nullptr, &clock, protect, limit) {}

Trace::Trace(const std::filesystem::path& file, host::ProtectedFiles* protect, std::uint64_t limit)
    : Trace(file, std::make_unique<SteadyTraceClock>(), nullptr, protect, limit) {}

// The public constructors each give exactly one of `own_clock` and `clock`. The parameter has been
// moved from by the time clock_ is bound, so the member own_clock_ is read instead; it must stay
// declared ahead of clock_, since members are initialised in that order.
Trace::Trace(const std::filesystem::path& file, std::unique_ptr<TraceClock> own_clock,
             const TraceClock* clock, host::ProtectedFiles* protect, std::uint64_t limit)
    : own_clock_(std::move(own_clock)),
      clock_(clock != nullptr ? *clock : *own_clock_),
      file_(file.native(), protect,
            RecordFile::Options{"LANBOARD_TRACE", "lines", limit, left_out_line,
                                "the trace's file (LANBOARD_TRACE)"}) {
  file_.append("# ticks microseconds event\n");
}

std::unique_ptr<Trace> Trace::from_environment(host::ProtectedFiles* protect, std::uint64_t limit) {
  const std::optional<std::string> file =
      host::file_setting("LANBOARD_TRACE", "the name of a file", SHOWN_MAX);
  // Null means that no trace was asked for, so the caller has to test for it.
  if (!file) return nullptr;
  return std::make_unique<Trace>(*file, protect, limit);
}

Trace::~Trace() {
  {
    // The order matters: queued events come before the drops, and end_run() is still needed
    // because end_drops() closes a run only when it has drops to write. The last line bypasses
    // emit(), so it can't be folded into a run.
    const std::lock_guard lock(mutex_);
    drain();
    end_drops(ticks_.load(), clock_.microseconds());
    end_run();
    write_line(ticks_.load(), clock_.microseconds(), "end of trace");
  }
}

void Trace::port_read(std::uint16_t port_number, std::uint8_t value) {
  port("in ", port_number, value, nullptr);
}

void Trace::port_read(std::uint16_t port_number, std::uint8_t value, std::uint16_t counter) {
  port("in ", port_number, value, &counter);
}

void Trace::port_write(std::uint16_t port_number, std::uint8_t value) {
  port("out", port_number, value, nullptr);
}

void Trace::port_write(std::uint16_t port_number, std::uint8_t value, std::uint16_t counter) {
  port("out", port_number, value, &counter);
}

void Trace::port(const char* direction, std::uint16_t port_number, std::uint8_t value,
                 const std::uint16_t* counter) {
  // Only the first letter is looked at, so `direction` must be "in " or "out"; the blank in "in "
  // lines up the port names.
  const bool read = direction[0] == 'i';
  std::string text = std::string(direction) + " " + describe_port(port_number) +
                     (read ? " -> " : " <- ") + hex_text(value, 2);
  if (counter != nullptr) text += "  counter " + hex_text(*counter, 3);
  if (read && port_number == LAN_STATUS_PORT) {
    text += (value & LAN_STATUS_READY) != 0 ? "  ready" : "  not ready";
  }
  event(text);
}

void Trace::command(std::uint16_t block_address, std::span<const std::uint8_t> block) {
  event("command at " + hex_text(block_address, 3) + ": " + describe_command(block));
}

void Trace::result(std::uint8_t command_code, std::uint16_t address, std::uint8_t code) {
  event("result at " + hex_text(address, 3) + " <- " + hex_text(code, 2) + "  " +
        describe_result(command_code, code));
}

void Trace::message_delivered(std::uint16_t address, std::uint8_t source, std::uint16_t length) {
  event("result at " + hex_text(address, 3) + " <- 0x00  receive: a message from station " +
        std::to_string(source) + ", " + std::to_string(length) + " bytes");
}

void Trace::frame_sent(std::span<const std::uint8_t> datagram, std::string_view note) {
  std::string text = "frame sent     " + describe_frame(datagram);
  if (!note.empty()) text += ": " + std::string(note);
  // `true` marks a network frame, which ends the current burst: the drops held are written ahead
  // of it.
  event(text, true);
}

void Trace::frame_received(std::span<const std::uint8_t> datagram, std::string_view note) {
  std::string text = "frame received " + describe_frame(datagram);
  if (!note.empty()) text += ": " + std::string(note);
  event(text, true);
}

// Counted apart from the trace's lock, so that a flood on the network's thread never holds up
// the program's lines; a long flood is told once a second, not only when it ends.
void Trace::frame_dropped(std::span<const std::uint8_t> datagram, Fate why) {
  constexpr std::uint64_t LOOK_AT_TIME_EVERY = 1024;
  bool due = false;
  {
    const std::lock_guard lock(drops_mutex_);
    Drops& drops = drops_[static_cast<std::size_t>(why)];
    // The first frame finds 0 here and is the only one described, which keeps a flood cheap. The
    // count is already raised when the other branch tests it, so the clock is next read at frames
    // 1024, 2048 and so on.
    if (drops.count++ == 0) {
      drops.first_microseconds = clock_.microseconds();
      drops.first = describe_frame(datagram);
    } else if (drops.count % LOOK_AT_TIME_EVERY == 0) {
      due = clock_.microseconds() - drops.first_microseconds >= DROPS_SPAN;
    }
  }
  // drops_mutex_ has been released by now, as the lock order demands: end_drops() takes it while
  // mutex_ is held. If another thread wrote the burst in between, end_drops() finds only what came
  // since, perhaps nothing.
  if (!due) return;
  const std::lock_guard lock(mutex_);
  const std::uint64_t queued = queue_head_.load();
  drain(queued);
  end_drops(ticks_.load(), clock_.microseconds());
}

void Trace::note(std::string_view text) { event(text); }

void Trace::test_begun(int number, std::string_view title) {
  event("test " + std::to_string(number) + ": " + std::string(title));
}

void Trace::tick() noexcept {
  // fetch_add returns the old count, so the first tick is stamped 1. The tick counts even if the
  // queue is full, which keeps later stamps right.
  const std::uint64_t ticks = ticks_.fetch_add(1) + 1;
  queue(Queued::tick, 0, ticks);
}

void Trace::interrupt(std::uint8_t vector) noexcept {
  queue(Queued::interrupt, vector, ticks_.load());
}

void Trace::board_interrupt() noexcept { queue(Queued::board_interrupt, 0, ticks_.load()); }

void Trace::flush() {
  {
    const std::lock_guard lock(mutex_);
    drain();
    end_drops(ticks_.load(), clock_.microseconds());
    end_run();
    // Makes the next event a full line even if it repeats the last one, rather than a count added
    // to a run already closed.
    last_.clear();
  }
  // Waits outside the lock, so other threads can go on tracing meanwhile.
  file_.flush();
}

// A slot is claimed by moving the head on, filled, then marked full; the writer frees it and
// only then moves the tail past it, so a producer never fills a slot still being read.
void Trace::queue(Queued kind, std::uint8_t vector, std::uint64_t ticks) noexcept {
  const std::uint64_t microseconds = clock_.microseconds();
  std::uint64_t head = queue_head_.load();
  do {
    // Head and tail only grow; the remainder picks the slot. With head 300 and tail 44 the
    // difference is 256, and slot 300 % 256 = 44 is still unwritten, so the event is counted as
    // lost. A failed exchange reloads `head`, and the test is made again.
    if (head - queue_tail_.load(std::memory_order_acquire) >= QUEUE_SIZE) {
      queue_lost_.fetch_add(1);
      return;
    }
  } while (!queue_head_.compare_exchange_weak(head, head + 1));
  QueueSlot& slot = queue_[head % QUEUE_SIZE];
  slot.kind = kind;
  slot.vector = vector;
  slot.ticks = ticks;
  slot.microseconds = microseconds;
  // The release makes the fields above visible to drain(), which reads the flag with acquire.
  slot.full.store(true, std::memory_order_release);
}

// The event is stamped first, and only what was queued before it is written ahead of it: a
// tick that comes while the line is being written follows it.
void Trace::event(std::string_view text, bool network) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t queued = queue_head_.load();
  const std::uint64_t ticks = ticks_.load();
  const std::uint64_t microseconds = clock_.microseconds();
  drain(queued);
  if (network) end_drops(ticks, microseconds);
  emit(ticks, microseconds, text);
}

void Trace::drain() { drain(queue_head_.load()); }

void Trace::drain(std::uint64_t upto) {
  std::uint64_t tail = queue_tail_.load();
  while (tail < upto) {
    QueueSlot& slot = queue_[tail % QUEUE_SIZE];
    // Stops instead of skipping, so events keep the order in which they were claimed; a later
    // drain resumes at this slot.
    if (!slot.full.load(std::memory_order_acquire)) break;  // claimed, not yet filled
    switch (slot.kind) {
      case Queued::tick:
        emit(slot.ticks, slot.microseconds, "tick");
        break;
      case Queued::interrupt:
        emit(slot.ticks, slot.microseconds, "interrupt " + hex_text(slot.vector, 2));
        break;
      case Queued::board_interrupt:
        emit(slot.ticks, slot.microseconds, "board interrupt raised");
        break;
    }
    // Relaxed is enough, because the release of the tail below publishes it. With the tail moved
    // first, this store could wipe out the mark of a producer that had just refilled the slot.
    slot.full.store(false, std::memory_order_relaxed);
    queue_tail_.store(++tail, std::memory_order_release);
  }
  // Reads and clears in one step, so a loss counted meanwhile is kept for the next drain.
  if (const std::uint64_t lost = queue_lost_.exchange(0); lost != 0) {
    emit(ticks_.load(), clock_.microseconds(),
         std::to_string(lost) + " ticks and interrupts not traced: too many at once");
  }
}

void Trace::emit(std::uint64_t ticks, std::uint64_t microseconds, std::string_view text) {
  // Only the text is compared, not the stamps. Of 21 equal events the first is written and 20 are
  // counted, which end_run() later writes as "... x 20 more".
  if (text == last_) {
    ++repeats_;
    last_ticks_ = ticks;
    last_microseconds_ = microseconds;
    return;
  }
  end_run();
  write_line(ticks, microseconds, text);
  last_ = text;
}

void Trace::end_run() {
  // last_ is left as it was, so a caller that writes a different line without emit() must clear
  // it.
  if (repeats_ == 0) return;
  write_line(last_ticks_, last_microseconds_, "... x " + std::to_string(repeats_) + " more");
  repeats_ = 0;
}

void Trace::end_drops(std::uint64_t ticks, std::uint64_t microseconds) {
  std::array<Drops, FATE_COUNT> held;
  {
    const std::lock_guard lock(drops_mutex_);
    // The swap leaves zero counts behind, and the lines are built after the lock is released, so
    // the network's thread waits only for the swap.
    held.swap(drops_);
  }
  for (std::size_t why = 0; why < held.size(); ++why) {
    const Drops& drops = held[why];
    if (drops.count == 0) continue;
    // These lines bypass emit(), so the run is closed first and last_ cleared; otherwise an event
    // equal to the one before the drops would be counted as a repeat beneath them.
    end_run();
    last_.clear();
    write_line(ticks, microseconds,
               "frames dropped: " + std::to_string(drops.count) + " " +
                   fate_name(static_cast<Fate>(why)) + " since " +
                   std::to_string(drops.first_microseconds) + " (the first: " + drops.first + ")");
  }
}

void Trace::write_line(std::uint64_t ticks, std::uint64_t microseconds, std::string_view text) {
  // Asked before each line, so the notice of a gap stands ahead of the next line written and
  // shares its stamps.
  if (const std::uint64_t dropped = file_.take_dropped(); dropped != 0) {
    file_.append(stamped(ticks, microseconds,
                         std::to_string(dropped) + " lines not traced: the file fell behind"));
  }
  file_.append(stamped(ticks, microseconds, text));
}

}  // namespace emuboard
