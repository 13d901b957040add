// The board's trace: one line per event, for finding out what led to a failed run. Events are
// the program's port accesses, the commands the transporter takes and the results it writes,
// interrupts and timer ticks, and the frames the network link sends and receives.
//
// Each line starts with two time stamps, the timer ticks traced so far and the microseconds
// since the trace started, then the event:
//
//   # ticks microseconds event
//         38        77163  out LAN_ADDRESS_PORT 0x124 <- 0x80  counter 0x080
//         38        77166  out LAN_STATUS_PORT  0x120 <- 0x00  counter 0x080
//         38        77173  in  LAN_STATUS_PORT  0x120 -> 0x80  ready
//         38        77177  out LAN_COMMAND_PORT 0x122 <- 0x00
//         38        77219  in  LAN_COMMAND_PORT 0x122 -> 0xFF
//         38        77235  ... x 20 more
//         38        77236  result at 0x080 <- 0xFE  receive: waiting for a message
//
// A run of identical events (a program polling a port) is written once, followed by one line
// "... x N more" stamped with the time of the last of them. Frames that the network dropped are
// never shown as received: those of one reason in a burst (until the network next takes or
// sends a frame, a second at most) are one line, "frames dropped: N REASON since MICROSECONDS
// (the first: FRAME)", written when the burst ends.
// Events may come from any thread; the lines reach the file through a RecordFile (its writer
// thread, its bound), so the trace never waits for the disk.
//
// The trace is attached at the board's events (device/board_events.h) and, through a
// DatagramRecorder (recorders/datagram_recorder.h), at the datagram layer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "emuboard/device/board_events.h"
#include "emuboard/network/datagrams.h"
#include "emuboard/recorders/record_file.h"
#include "machine/interrupts.h"

namespace emuboard {

// Microseconds since the trace started. Read on every thread and inside signal handlers, so
// an implementation must be async-signal-safe.
class TraceClock {
 public:
  virtual ~TraceClock() = default;
  virtual std::uint64_t microseconds() const noexcept = 0;
};

// The real, monotonic time since the clock was made.
class SteadyTraceClock final : public TraceClock {
 public:
  SteadyTraceClock();
  std::uint64_t microseconds() const noexcept override;

 private:
  std::uint64_t start_;
};

// Also the machine's interrupt observer: it traces each tick and each interrupt entered.
class Trace final : public machine::InterruptObserver, public BoardEvents {
 public:
  // Creates the file, or empties it, and writes the heading line; stays away from the
  // `protect` files (and added to them) and within `limit` bytes (record_file.h). Throws
  // host::SettingError naming LANBOARD_TRACE and the file when it cannot be used. `clock` must
  // outlive the trace.
  Trace(const std::filesystem::path& file, const TraceClock& clock,
        host::ProtectedFiles* protect = nullptr, std::uint64_t limit = RECORD_LIMIT_DEFAULT);
  // On a SteadyTraceClock of its own.
  explicit Trace(const std::filesystem::path& file, host::ProtectedFiles* protect = nullptr,
                 std::uint64_t limit = RECORD_LIMIT_DEFAULT);
  // The trace LANBOARD_TRACE names, or none when it is unset, bounded by `limit`
  // (LANBOARD_RECORD_LIMIT, as the assembly reads it). Throws host::SettingError naming the
  // variable when the name has blanks around it or the file cannot be used.
  static std::unique_ptr<Trace> from_environment(host::ProtectedFiles* protect = nullptr,
                                                 std::uint64_t limit = RECORD_LIMIT_DEFAULT);
  // Writes what is still held (the end of a run, queued events) and a closing line.
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // The board's events, one line each.
  void port_read(std::uint16_t port, std::uint8_t value) override;
  void port_read(std::uint16_t port, std::uint8_t value, std::uint16_t counter) override;
  void port_write(std::uint16_t port, std::uint8_t value) override;
  void port_write(std::uint16_t port, std::uint8_t value, std::uint16_t counter) override;
  void command(std::uint16_t block_address, std::span<const std::uint8_t> block) override;
  void result(std::uint8_t command, std::uint16_t address, std::uint8_t code) override;
  void message_delivered(std::uint16_t address, std::uint8_t source, std::uint16_t length) override;

  // A datagram the link sent or received, whole; `note` says what became of it, if anything
  // ("dropped: not from its station's address", "retransmission").
  void frame_sent(std::span<const std::uint8_t> datagram, std::string_view note = {});
  void frame_received(std::span<const std::uint8_t> datagram, std::string_view note = {});
  // A datagram the network dropped, and why: folded with the others of its burst.
  void frame_dropped(std::span<const std::uint8_t> datagram, Fate why);

  // Anything else the board did that a reader of the trace should know, in plain words.
  void note(std::string_view text) override;
  // The program begins test `number`, its screen shows: "test 9: Send a message to station 0".
  void test_begun(int number, std::string_view title);

  // Async-signal-safe: these only queue the event, for the next other event (on any thread)
  // or flush() to write. A tick counts towards every later line's tick stamp.
  void tick() noexcept override;
  void interrupt(std::uint8_t vector) noexcept override;
  void board_interrupt() noexcept override;  // the board raised its interrupt line

  // Writes the queued events, the end of the current run and of a burst of dropped frames,
  // and waits until they are in the file.
  void flush();

 private:
  enum class Queued : std::uint8_t { tick, interrupt, board_interrupt };
  struct QueueSlot {
    std::atomic<bool> full{false};
    Queued kind = Queued::tick;
    std::uint8_t vector = 0;
    std::uint64_t ticks = 0;
    std::uint64_t microseconds = 0;
  };
  static constexpr std::size_t QUEUE_SIZE = 256;
  Trace(const std::filesystem::path& file, std::unique_ptr<TraceClock> own_clock,
        const TraceClock* clock, host::ProtectedFiles* protect, std::uint64_t limit);

  static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                    std::atomic<bool>::is_always_lock_free,
                "queued from signal handlers");

  void queue(Queued kind, std::uint8_t vector, std::uint64_t ticks) noexcept;
  void port(const char* direction, std::uint16_t port, std::uint8_t value,
            const std::uint16_t* counter);
  // Writes the queued events, then `text` stamped now; before a frame of the network
  // (`network`), the dropped frames held.
  void event(std::string_view text, bool network = false);
  // The callers below hold mutex_. drain() writes what is queued, up to slot `upto`.
  void drain();
  void drain(std::uint64_t upto);
  void emit(std::uint64_t ticks, std::uint64_t microseconds, std::string_view text);
  void end_run();
  // Writes a line for each reason with dropped frames held, stamped as given.
  void end_drops(std::uint64_t ticks, std::uint64_t microseconds);
  void write_line(std::uint64_t ticks, std::uint64_t microseconds, std::string_view text);

  std::unique_ptr<TraceClock> own_clock_;
  const TraceClock& clock_;
  std::atomic<std::uint64_t> ticks_{0};

  std::array<QueueSlot, QUEUE_SIZE> queue_;
  std::atomic<std::uint64_t> queue_head_{0};  // next slot to claim
  std::atomic<std::uint64_t> queue_tail_{0};  // next slot to write out
  std::atomic<std::uint64_t> queue_lost_{0};  // events dropped while the queue was full

  std::mutex mutex_;
  RecordFile file_;
  std::string last_;              // the text of the last line written
  std::uint64_t repeats_ = 0;     // identical events since, not written
  std::uint64_t last_ticks_ = 0;  // and the stamps of the latest of them
  std::uint64_t last_microseconds_ = 0;

  // The frames dropped for one reason since the last frame the network took or sent, not yet
  // written: how many, and the first of them.
  struct Drops {
    std::uint64_t count = 0;
    std::uint64_t first_microseconds = 0;
    std::string first;
  };
  static constexpr std::uint64_t DROPS_SPAN = 1'000'000;  // microseconds a line covers at most
  std::mutex drops_mutex_;                                // taken after mutex_, never before it
  std::array<Drops, FATE_COUNT> drops_;
};

}  // namespace emuboard
