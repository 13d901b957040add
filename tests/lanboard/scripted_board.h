// A LAN board for the driver's unit tests: the four ports, 4096 bytes of memory behind a 12-bit
// address counter, and a transporter that answers by a script instead of a network. It records
// every port access and every command block handed to it, so a test can see exactly what the
// driver did and in which order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lanboard/lanboard.h"
#include "machine/bus.h"
#include "machine/machine.h"

namespace lanboard_test {

// One access of the driver to a board port, with the address counter as it stood before it and
// the platform's tick count when it was made.
struct PortAccess {
  bool write = false;
  std::uint16_t port = 0;
  std::uint8_t value = 0;
  std::uint16_t address = 0;
  std::uint32_t ticks = 0;
};

// How the transporter answers one command.
struct Answer {
  std::uint8_t result = 0x00;
  // Reads of the result byte that still find RESULT_PENDING before the result is written.
  std::uint32_t unanswered_polls = 0;
  bool mute = false;  // takes the address, never writes a result
};

// A message that completes a pending receive.
struct Arrival {
  // Reads of the result byte that find RESULT_WAITING before the message lands; the read with
  // which run_command collects the set-up's result is the first of them.
  std::uint32_t waiting_reads = 1;
  std::uint8_t completion = RESULT_RECEIVED;
  std::uint8_t sender = 0;
  std::uint16_t length = 0;        // as reported at 0x082-0x083
  std::vector<std::uint8_t> data;  // placed from 0x100 on
};

// A command block as the transporter took it.
struct HandedCommand {
  std::array<std::uint8_t, 3> address_bytes{};
  std::uint16_t block_address = 0;
  std::array<std::uint8_t, sizeof(CommandBlock)> block{};
  std::uint8_t result_byte_at_handover = 0;  // what the named result byte held then
  std::size_t access_index = 0;              // the write of the third address byte
};

class ScriptedBoard : public machine::PortDevice {
 public:
  static constexpr std::uint16_t FIRST_PORT = 0x120;
  static constexpr std::uint16_t LAST_PORT = 0x127;

  explicit ScriptedBoard(machine::Machine& machine);
  ~ScriptedBoard() override;
  ScriptedBoard(const ScriptedBoard&) = delete;
  ScriptedBoard& operator=(const ScriptedBoard&) = delete;

  std::uint8_t read(std::uint16_t port) override;
  void write(std::uint16_t port, std::uint8_t value) override;

  // ---- The script -----------------------------------------------------------------------
  // The ready bit of successive status reads: '-' clear, any other character set. Set once
  // the script is used up, unless the transporter never becomes ready.
  std::string ready_script;
  bool never_ready = false;
  // One answer per command, in order; the last one answers every further command. No answer
  // given: every command answers 0x00 at once.
  std::vector<Answer> answers;
  // What completes a receive set-up (command LAN_CMD_RECEIVE) answered RESULT_WAITING. None: the
  // receive stays pending until it is ended.
  std::optional<Arrival> arrival;
  // Reads of this byte of memory return it with bit 0 inverted (a faulty memory cell).
  int misread_address = -1;

  std::array<std::uint8_t, BOARD_MEMORY_SIZE> memory{};

  // ---- What happened --------------------------------------------------------------------
  const std::vector<PortAccess>& accesses() const { return accesses_; }
  const std::vector<HandedCommand>& commands() const { return commands_; }
  std::uint16_t counter() const { return counter_; }

 private:
  std::uint8_t status_read();
  std::uint8_t result_read();
  void take_command_byte(std::uint8_t byte);
  void write_result(std::uint16_t address, std::uint8_t result, std::uint8_t command);
  std::uint8_t load(std::uint16_t address) const;
  void land_arrival();

  struct PendingAnswer {
    std::uint16_t address;
    std::uint8_t result;
    std::uint8_t command;
    std::uint32_t polls_left;
  };

  machine::Machine& machine_;
  std::uint16_t counter_ = 0;
  std::size_t ready_position_ = 0;
  std::vector<std::uint8_t> address_bytes_;
  std::optional<PendingAnswer> pending_answer_;
  bool receive_pending_ = false;
  std::uint16_t receive_result_address_ = 0;
  std::uint32_t waiting_reads_seen_ = 0;
  std::vector<PortAccess> accesses_;
  std::vector<HandedCommand> commands_;
};

}  // namespace lanboard_test
