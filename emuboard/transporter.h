// The transporter, the board's own processor, on a thread of its own. The program hands it the
// address of a 12-byte command block, one byte at a time through the command port; it fetches
// the block from board memory, carries the command out over the network link and writes a
// result byte back into board memory (codes in result_codes.h).
//
// Command block, multi-byte fields most significant byte first:
//   byte 0 command, 1-3 result address, 4 target (socket or station), 5-7 data address,
//   8-9 data length, 10 reserved, 11 destination station.
//
// Whatever a program writes, the transporter stays inside the board's 4096 bytes: an address
// or length outside them gets an error result, or, where there is nowhere to write one, the
// command is dropped and counted.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "emuboard/command_port.h"
#include "emuboard/link.h"
#include "emuboard/memory.h"
#include "emuboard/settings.h"

namespace emuboard {

inline constexpr std::uint8_t COMMAND_ECHO = 0x02;
inline constexpr std::uint8_t COMMAND_VERSION = 0x08;
inline constexpr std::uint8_t COMMAND_END_RECEIVE = 0x10;
inline constexpr std::uint8_t COMMAND_INITIALISE = 0x20;
inline constexpr std::uint8_t COMMAND_SEND = 0x40;
inline constexpr std::uint8_t COMMAND_RECEIVE = 0xF0;

inline constexpr std::size_t COMMAND_BLOCK_SIZE = 12;
inline constexpr std::size_t COMMAND_ADDRESS_BYTES = 3;  // handed over most significant first
inline constexpr std::uint16_t DATA_AREA_START = 0x100;
inline constexpr std::uint16_t DATA_AREA_SIZE = MEMORY_SIZE - DATA_AREA_START;  // longest message
inline constexpr std::uint16_t RECEIVE_RESULT_SIZE = 4;  // result, sender, length high and low

// Addresses the transporter holds when it cannot take the next byte.
inline constexpr std::size_t COMMAND_QUEUE_SIZE = 4;
// A partial command address older than this is forgotten when the next byte comes.
inline constexpr std::chrono::milliseconds PARTIAL_ADDRESS_LIFETIME{100};
// How long a delivery waits for the program to see a receive's "waiting" result.
inline constexpr std::chrono::milliseconds WAITING_RESULT_LOOK{2000};
// How long the hand-over of a command that needs no network waits for its result.
inline constexpr std::chrono::milliseconds LOCAL_COMMAND_WAIT{2000};

// A command block as handed over: its twelve bytes.
using CommandBlockBytes = std::array<std::uint8_t, COMMAND_BLOCK_SIZE>;

class Transporter : public CommandPort {
 public:
  // Starts the transporter's thread. `memory` and `link` must outlive the transporter; the
  // faults are copied.
  Transporter(BoardMemory& memory, NetworkLink& link, const Faults& faults, std::uint8_t station);
  // Stops and joins the thread (after the link call in progress, if any, which is bounded),
  // then ends every pending receive, so no delivery reaches board memory afterwards.
  ~Transporter() override;
  Transporter(const Transporter&) = delete;
  Transporter& operator=(const Transporter&) = delete;

  // Clear only with the transporter-dead fault, or while the queue of accepted commands is full.
  bool ready() const override;
  // Takes one byte of a command address; called on the program's main thread. The third byte
  // fetches the block at once, so a command runs as it stood when it was handed over. A command
  // that needs no network (initialise, version, an unknown one) is answered before the write
  // returns, like a board whose processor answers those within the bus cycle: a program that
  // hands over such commands without waiting for them never finds one answering later over
  // the result of its next command.
  void offer(std::uint8_t byte) override;
  // A message for a receive waits until the program has seen the receive's "waiting" result:
  // delivered sooner, its arrival would read as the answer to the set-up itself.
  void seen(std::uint16_t address, std::uint8_t value) override;

  // Counters, for tests and diagnostics.
  // Command addresses taken into the queue.
  std::uint64_t commands_accepted() const { return accepted_.load(); }
  // Accepted commands the thread is done with, answered or not.
  std::uint64_t commands_finished() const { return finished_.load(); }
  // Commands thrown away unanswered: block or result address outside board memory.
  std::uint64_t commands_dropped() const { return dropped_.load(); }
  // Bytes offered while not ready.
  std::uint64_t bytes_lost() const { return bytes_lost_.load(); }
  // Partial addresses forgotten because the rest did not follow in time.
  std::uint64_t partial_addresses_discarded() const { return partials_discarded_.load(); }
  // Messages written into board memory by a receive.
  std::uint64_t messages_delivered() const { return delivered_.load(); }

 private:
  struct Command;
  struct PendingReceive {
    std::uint64_t ticket;  // tells this set-up from a later one on the same socket
    std::uint16_t result_address;
    std::uint16_t data_address;
    std::uint16_t capacity;
    bool waiting_seen;  // the program has read the "waiting" result
  };
  using Block = CommandBlockBytes;
  static constexpr std::size_t SOCKET_COUNT = 256;

  void run();
  void execute(const Block& block);
  void answer(std::uint16_t result_address, std::uint8_t code);
  std::uint8_t echo(const Command& command);
  std::uint8_t send(const Command& command);
  void set_up_receive(const Command& command);
  std::uint8_t end_receive(const Command& command);
  void deliver(std::uint8_t socket, std::uint64_t ticket, std::uint8_t source,
               std::span<const std::uint8_t> data);
  void end_all_receives();
  // Drops a pending receive; the caller holds receives_mutex_.
  void forget(std::optional<PendingReceive>& pending);

  BoardMemory& memory_;
  NetworkLink& link_;
  const std::uint8_t station_;
  const bool dead_;
  const bool mute_;
  const std::optional<std::uint8_t> send_error_;
  const std::optional<std::uint8_t> receive_error_;
  std::uint32_t refusals_left_;  // transporter thread only

  // The partial command address, main thread only.
  std::uint32_t partial_address_ = 0;
  std::size_t partial_length_ = 0;
  std::chrono::steady_clock::time_point partial_started_;

  // The queue of accepted command blocks; `queued_` mirrors its length for ready().
  mutable std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::condition_variable command_finished_;
  std::array<Block, COMMAND_QUEUE_SIZE> queue_{};
  std::size_t queue_head_ = 0;
  std::atomic<std::size_t> queued_{0};
  bool stopping_ = false;

  // Receives set up and not yet delivered or ended. A delivery writes board memory only while
  // holding the lock and finding its own set-up here.
  std::mutex receives_mutex_;
  std::condition_variable receive_seen_;
  std::atomic<int> unseen_receives_{0};  // lets the program's reads skip the lock
  std::array<std::optional<PendingReceive>, SOCKET_COUNT> receives_;
  std::uint64_t next_ticket_ = 0;

  std::array<std::uint8_t, DATA_AREA_SIZE> send_buffer_{};  // transporter thread only

  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> bytes_lost_{0};
  std::atomic<std::uint64_t> partials_discarded_{0};
  std::atomic<std::uint64_t> delivered_{0};

  std::thread thread_;  // last: started once everything above is in place
};

}  // namespace emuboard
