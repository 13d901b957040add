// How far a run of repeated sends has come, in the terminal's title: a Test Station with no
// Good Station tries its message for hours with nothing new on the screen. Counted from what
// the board sees: each send command it takes is an attempt, and a send it decides for good
// (taken, or refused in a way the driver does not retry) ends the run of attempts. The title
// shows from the second attempt on ("teststation: test 9, send 2 of 1000") and is put back when
// the sends end. Attached at the board's events seam, it passes every event on to the recorder
// it stands in front of (the trace), if any.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "emuboard/device/board_events.h"
#include "machine/console.h"

namespace emuboard {

class SendProgress final : public BoardEvents {
 public:
  // `heading` begins each title; `attempts` is the most sends the program makes, read when
  // shown. Both the title and `next` (may be null) must outlive this.
  SendProgress(machine::TerminalTitle& title, std::string heading, const std::int16_t* attempts,
               BoardEvents* next);
  SendProgress(const SendProgress&) = delete;
  SendProgress& operator=(const SendProgress&) = delete;
  ~SendProgress() = default;

  void port_read(std::uint16_t port, std::uint8_t value) override;
  void port_read(std::uint16_t port, std::uint8_t value, std::uint16_t counter) override;
  void port_write(std::uint16_t port, std::uint8_t value) override;
  void port_write(std::uint16_t port, std::uint8_t value, std::uint16_t counter) override;
  void command(std::uint16_t block_address, std::span<const std::uint8_t> block) override;
  void result(std::uint8_t command, std::uint16_t address, std::uint8_t code) override;
  void message_delivered(std::uint16_t address, std::uint8_t source, std::uint16_t length) override;
  void board_interrupt() noexcept override;
  void note(std::string_view text) override;

 private:
  machine::TerminalTitle& title_;
  std::string heading_;
  const std::int16_t* attempts_;
  BoardEvents* next_;
  std::mutex mutex_;
  unsigned sends_ = 0;  // of the current run of attempts
};

}  // namespace emuboard
