/*
 * Counts the send commands that pass through and shows the count in the terminal's title from the
 * second send of a run on. command() raises the count and result() clears it when a code ends the
 * run, both under one mutex. The other events go straight to the next recorder, if there is one.
 */
#include "emuboard/recorders/send_progress.h"

#include <utility>

#include "emuboard/device/result_codes.h"
#include "lanboard/board_map.h"

namespace emuboard {
namespace {

// The first send of a run is the usual case; a second one means the program waits.
constexpr unsigned FIRST_SHOWN = 2;

// The send codes after which the driver sends again.
constexpr bool retried(std::uint8_t code) {
  return code == RESULT_NOT_LISTENING || code == RESULT_NO_REPLY;
}

}  // namespace

SendProgress::SendProgress(machine::TerminalTitle& title, std::string heading,
                           const std::int16_t* attempts, BoardEvents* next)
    : title_(title), heading_(std::move(heading)), attempts_(attempts), next_(next) {}

void SendProgress::port_read(std::uint16_t port, std::uint8_t value) {
  if (next_ != nullptr) next_->port_read(port, value);
}

void SendProgress::port_read(std::uint16_t port, std::uint8_t value, std::uint16_t counter) {
  if (next_ != nullptr) next_->port_read(port, value, counter);
}

void SendProgress::port_write(std::uint16_t port, std::uint8_t value) {
  if (next_ != nullptr) next_->port_write(port, value);
}

void SendProgress::port_write(std::uint16_t port, std::uint8_t value, std::uint16_t counter) {
  if (next_ != nullptr) next_->port_write(port, value, counter);
}

void SendProgress::command(std::uint16_t block_address, std::span<const std::uint8_t> block) {
  if (!block.empty() && block[0] == LAN_CMD_SEND) {
    const std::lock_guard lock(mutex_);
    ++sends_;
    if (sends_ >= FIRST_SHOWN) {
      // *attempts_ is read here and not at construction, so the pointer must still be valid at
      // each send from the second on.
      title_.show(heading_ + ", send " + std::to_string(sends_) + " of " +
                  std::to_string(*attempts_));
    }
  }
  if (next_ != nullptr) next_->command(block_address, block);
}

void SendProgress::result(std::uint8_t command, std::uint16_t address, std::uint8_t code) {
  // With codes 0x80, 0x82 and 0x00 for three sends, the title shows send 2 and send 3 and the last
  // code puts it back; the next send counts as 1 again.
  if (command == LAN_CMD_SEND && !retried(code)) {
    const std::lock_guard lock(mutex_);
    if (sends_ >= FIRST_SHOWN) title_.restore();
    sends_ = 0;
  }
  if (next_ != nullptr) next_->result(command, address, code);
}

void SendProgress::message_delivered(std::uint16_t address, std::uint8_t source,
                                     std::uint16_t length) {
  if (next_ != nullptr) next_->message_delivered(address, source, length);
}

// Takes no lock, so this step adds nothing that could block if the call comes from a signal
// handler.
void SendProgress::board_interrupt() noexcept {
  if (next_ != nullptr) next_->board_interrupt();
}

void SendProgress::note(std::string_view text) {
  if (next_ != nullptr) next_->note(text);
}

}  // namespace emuboard
