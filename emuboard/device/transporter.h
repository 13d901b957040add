// The transporter, the work of the board's own processor (processor.h): on its link's processor,
// or on one of its own for a link that has none. The program hands it the
// address of a command block (board_map.h), one byte at a time through the command port; it
// fetches the block from board memory, carries the command out over the network link and
// writes a result byte back into board memory (codes in board_map.h and result_codes.h).
//
// Whatever a program writes, the transporter stays inside the board's 4096 bytes: an address
// or length outside them gets an error result, or, where there is nowhere to write one, the
// command is dropped and counted.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "emuboard/device/board_events.h"
#include "emuboard/device/command_block.h"
#include "emuboard/device/command_port.h"
#include "emuboard/device/device_clock.h"
#include "emuboard/device/faults.h"
#include "emuboard/device/memory.h"
#include "emuboard/device/network_link.h"
#include "emuboard/device/processor.h"
#include "lanboard/board_map.h"

namespace emuboard {

// Addresses the transporter holds when it cannot take the next byte.
inline constexpr std::size_t COMMAND_QUEUE_SIZE = 4;
// A partial command address older than this is forgotten when the next byte comes.
inline constexpr DeviceClock::Duration PARTIAL_ADDRESS_LIFETIME = std::chrono::milliseconds(100);
// The longest a message waits for the program to see its receive's "waiting" result.
inline constexpr DeviceClock::Duration WAITING_RESULT_LOOK = std::chrono::milliseconds(2000);

class Transporter : public CommandPort, private Processor::Part {
 public:
  // Joins the link's processor. `memory`, `link`, `clock` and `events` (if any: every
  // command, result and delivery is told to them) must outlive the transporter; the faults are
  // copied.
  Transporter(BoardMemory& memory, NetworkLink& link, const Faults& faults, std::uint8_t station,
              DeviceClock& clock = real_clock(), BoardEvents* events = nullptr);
  // Starts no further command and leaves the processor (after the link call in progress, if
  // any, which is bounded), then ends every pending receive, so no message reaches board
  // memory afterwards.
  ~Transporter() override;
  Transporter(const Transporter&) = delete;
  Transporter& operator=(const Transporter&) = delete;

  // Takes one byte of a command address; called on the program's main thread. The ready line
  // is clear only with the transporter-dead fault, or while the queue of accepted commands is
  // full. The third byte fetches the block at once, so a command runs as it stood when it was
  // handed over. A command that needs no network (initialise, version, an unknown one, an
  // echo of a station the link cannot reach, a send to one) is
  // answered before the write returns, like a board whose processor answers those within the
  // bus cycle, unless earlier commands are still queued: a program that hands over such
  // commands without waiting for them never finds one answering later over the result of its
  // next command.
  void offer(std::uint8_t byte) override;
  // A message for a receive waits until the program has seen the receive's "waiting" result
  // (or WAITING_RESULT_LOOK has passed): delivered sooner, its arrival would read as the answer
  // to the set-up itself. It is written into board memory the moment the program sees it.
  void seen(std::uint16_t address, std::uint8_t value) override;

  // Counters, for tests and diagnostics.
  // Command addresses taken, into the queue or answered at once.
  std::uint64_t commands_accepted() const { return accepted_.load(); }
  // Accepted commands the transporter is done with, answered or not.
  std::uint64_t commands_finished() const { return finished_.load(); }
  // Whether the transporter is being taken down: it starts no further command.
  bool stopping() const {
    const std::lock_guard lock(mutex_);
    return stopping_;
  }
  // Commands thrown away unanswered: block or result address outside board memory.
  std::uint64_t commands_dropped() const { return dropped_.load(); }
  // Bytes offered while not ready.
  std::uint64_t bytes_lost() const { return bytes_lost_.load(); }
  // Partial addresses forgotten because the rest did not follow in time.
  std::uint64_t partial_addresses_discarded() const { return partials_discarded_.load(); }
  // Messages deferred: they arrived before the program had seen their receive waiting.
  std::uint64_t messages_deferred() const { return deferred_.load(); }
  // Messages written into board memory by a receive.
  std::uint64_t messages_delivered() const { return delivered_.load(); }

 private:
  struct Command;
  // A message that arrived before the program had seen its receive waiting: deferred.
  struct Message {
    std::uint8_t source;
    std::vector<std::uint8_t> data;
    DeviceClock::Time arrived;
  };
  struct PendingReceive {
    std::uint64_t ticket;  // tells this set-up from a later one on the same socket
    std::uint16_t result_address;
    std::uint16_t data_address;
    std::uint16_t capacity;
    bool waiting_seen;  // the program has read the "waiting" result
    std::optional<Message> deferred;
  };
  using Block = CommandBlockBytes;

  // The processor's part: the commands queued, one after another, and the deferred messages
  // whose time has come.
  int descriptor() const override { return -1; }
  DeviceClock::Time deadline() const override;
  void serve(short events) override;
  bool needs_network(const Block& block) const;
  void execute(const Block& block);
  void answer(const Command& command, std::uint8_t code);
  void echo(const Command& command);
  void send(const Command& command);
  void set_up_receive(const Command& command);
  std::uint8_t end_receive(const Command& command);
  void end_all_receives();

  // With mutex_ held.
  void deliver(std::uint8_t socket, std::uint64_t ticket, std::uint8_t source,
               std::span<const std::uint8_t> data);
  void write_message(const PendingReceive& receive, std::uint8_t source,
                     std::span<const std::uint8_t> data);
  void forget(std::optional<PendingReceive>& pending);
  void update_lines();
  DeviceClock::Time next_look_limit() const;
  void deliver_overdue();

  BoardMemory& memory_;
  NetworkLink& link_;
  DeviceClock& clock_;
  BoardEvents* const events_;
  const std::uint8_t station_;
  const bool dead_;
  const bool mute_;
  const std::optional<std::uint8_t> send_error_;
  const std::optional<std::uint8_t> receive_error_;
  std::uint32_t refusals_left_;  // while the command runs
  // The processor's thread, where the link has none of its own.
  std::unique_ptr<Processor> own_processor_;
  Processor& processor_;

  // The partial command address, main thread only.
  std::uint32_t partial_address_ = 0;
  std::size_t partial_length_ = 0;
  DeviceClock::Time partial_started_{};

  // Guards everything below between the program's thread (offer, seen) and the processor's.
  // Never held across a call of the link.
  mutable std::mutex mutex_;
  std::array<Block, COMMAND_QUEUE_SIZE> queue_{};
  std::size_t queue_head_ = 0;
  std::size_t queued_ = 0;
  bool busy_ = false;  // the processor is carrying a command out
  bool stopping_ = false;
  // Receives set up and not yet delivered or ended. A message reaches board memory only while
  // its own set-up is still here.
  std::array<std::optional<PendingReceive>, LAN_SOCKET_COUNT> receives_;
  std::uint64_t next_ticket_ = 0;
  int unseen_receives_ = 0;  // whose "waiting" the program has not seen yet
  int deferred_messages_ = 0;

  std::array<std::uint8_t, BOARD_DATA_AREA_SIZE> send_buffer_{};  // while the command runs

  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> bytes_lost_{0};
  std::atomic<std::uint64_t> partials_discarded_{0};
  std::atomic<std::uint64_t> deferred_{0};
  std::atomic<std::uint64_t> delivered_{0};
};

}  // namespace emuboard
