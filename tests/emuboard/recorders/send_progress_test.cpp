/*
 * Drives a SendProgress with the commands and results of a transporter and checks the bytes it
 * makes a TerminalTitle write. The title writes into a pipe, which the tests drain without
 * blocking and compare byte for byte with the expected escape sequences. A first send shows
 * nothing; a repeated one saves the old title and shows its number, and a final result restores
 * the title. The last test puts a recorder behind the progress and checks that the events reach it
 * in order. In each test the pipe is declared before the title and the progress, so its ends stay
 * open until both are destroyed.
 */
#include "emuboard/recorders/send_progress.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "emuboard/device/result_codes.h"
#include "lanboard/board_map.h"
#include "support/named_case.h"

namespace {

using testing_support::PrintTo;

// These are the xterm sequences that push the window title on the terminal's stack and pop it
// again. They must come in pairs, or the stack would keep growing.
constexpr std::string_view SAVE = "\x1b[22;0t";
constexpr std::string_view RESTORE = "\x1b[23;0t";

// The xterm sequence that sets the title, closed by the bell character.
std::string shown(std::string_view text) { return "\x1b]0;" + std::string(text) + "\a"; }

// A recorder behind the progress: the events it hears, one word each.
class Heard final : public emuboard::BoardEvents {
 public:
  // The overloads with and without a counter record different words, so an event passed on through
  // the wrong overload shows up in the comparison.
  void port_read(std::uint16_t, std::uint8_t) override { events.emplace_back("read"); }
  void port_read(std::uint16_t, std::uint8_t, std::uint16_t) override {
    events.emplace_back("read counter");
  }
  void port_write(std::uint16_t, std::uint8_t) override { events.emplace_back("write"); }
  void port_write(std::uint16_t, std::uint8_t, std::uint16_t) override {
    events.emplace_back("write counter");
  }
  void command(std::uint16_t, std::span<const std::uint8_t>) override {
    events.emplace_back("command");
  }
  void result(std::uint8_t, std::uint16_t, std::uint8_t) override { events.emplace_back("result"); }
  void message_delivered(std::uint16_t, std::uint8_t, std::uint16_t) override {
    events.emplace_back("message");
  }
  // Only a counter is raised here: the method is noexcept, and a failed allocation in emplace_back
  // would end the program.
  void board_interrupt() noexcept override { interrupts++; }
  void note(std::string_view) override { events.emplace_back("note"); }

  std::vector<std::string> events;
  int interrupts = 0;
};

// The title's bytes, from the read end of a pipe.
class TitlePipe {
 public:
  TitlePipe() {
    if (::pipe(ends_.data()) != 0) throw std::runtime_error("no pipe");
  }
  ~TitlePipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  // The object owns both descriptors, and a copy would close them a second time.
  TitlePipe(const TitlePipe&) = delete;
  TitlePipe& operator=(const TitlePipe&) = delete;

  int writer() const { return ends_[1]; }
  std::string available() {
    std::string bytes;
    std::array<char, 4096> buffer{};
    pollfd ready{ends_[0], POLLIN, 0};
    // A timeout of 0 makes poll return at once when the pipe is empty. A plain read would block
    // then, because this object holds the write end open and no end of file can come.
    while (::poll(&ready, 1, 0) == 1) {
      const ssize_t got = ::read(ends_[0], buffer.data(), buffer.size());
      if (got <= 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return bytes;
  }

 private:
  std::array<int, 2> ends_{};
};

// One command the transporter takes and the result it writes for it.
struct Step {
  std::uint8_t command;
  std::uint8_t result;
};

struct ProgressCase {
  // The name becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::vector<Step> steps;
  std::string title;  // the bytes the terminal gets
};

class SendProgressTitle : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(SendProgressTitle, ShowsEachRetriedSendAndPutsTheTitleBackWhenTheSendsEnd) {
  TitlePipe pipe;
  {
    machine::TerminalTitle title(pipe.writer());
    std::int16_t attempts = 1000;
    emuboard::SendProgress progress(title, "teststation: test 9", &attempts, nullptr);
    for (const Step& step : GetParam().steps) {
      // The bytes after the command are the result's address, 0x000080, the same one the result
      // below is reported at. The rest of the block stays zero.
      const std::array<std::uint8_t, 12> block{step.command, 0x00, 0x00, 0x80};
      progress.command(0x000, block);
      progress.result(step.command, 0x080, step.result);
    }
    // The check comes before the progress and the title are destroyed, so a case that ends among
    // refusals expects no restore.
    EXPECT_EQ(pipe.available(), GetParam().title);
  }
}

// After the first two results the driver sends again, so the count goes on; SENT and BAD_STATION
// end it.
const Step REFUSED{LAN_CMD_SEND, RESULT_NOT_LISTENING};
const Step NO_REPLY{LAN_CMD_SEND, RESULT_NO_REPLY};
const Step SENT{LAN_CMD_SEND, emuboard::RESULT_SENT};
const Step BAD_STATION{LAN_CMD_SEND, emuboard::RESULT_BAD_STATION};
const Step ECHO{LAN_CMD_ECHO, emuboard::RESULT_ECHO_ABSENT};
const Step RECEIVE{LAN_CMD_RECEIVE, RESULT_WAITING};

INSTANTIATE_TEST_SUITE_P(
    Runs, SendProgressTitle,
    ::testing::Values(
        ProgressCase{"sent_at_once", {SENT}, ""},
        ProgressCase{"one_refusal_then_sent",
                     {REFUSED, SENT},
                     std::string(SAVE) + shown("teststation: test 9, send 2 of 1000") +
                         std::string(RESTORE)},
        ProgressCase{"refusals_of_both_kinds",
                     {REFUSED, NO_REPLY, REFUSED},
                     std::string(SAVE) + shown("teststation: test 9, send 2 of 1000") +
                         shown("teststation: test 9, send 3 of 1000")},
        ProgressCase{"a_failure_the_driver_does_not_retry_ends_the_sends",
                     {NO_REPLY, BAD_STATION},
                     std::string(SAVE) + shown("teststation: test 9, send 2 of 1000") +
                         std::string(RESTORE)},
        // Other commands neither count nor end the sends.
        ProgressCase{"echoes_and_receives_between",
                     {ECHO, REFUSED, ECHO, RECEIVE, REFUSED, ECHO},
                     std::string(SAVE) + shown("teststation: test 9, send 2 of 1000")},
        // A new message counts from one again.
        ProgressCase{"two_messages",
                     {REFUSED, SENT, REFUSED, REFUSED},
                     std::string(SAVE) + shown("teststation: test 9, send 2 of 1000") +
                         std::string(RESTORE) + std::string(SAVE) +
                         shown("teststation: test 9, send 2 of 1000")}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(SendProgress, ReadsTheProgramsAttemptsWhenItShows) {
  TitlePipe pipe;
  machine::TerminalTitle title(pipe.writer());
  std::int16_t attempts = 1000;
  emuboard::SendProgress progress(title, "p: test 9", &attempts, nullptr);
  const std::array<std::uint8_t, 12> send{LAN_CMD_SEND};
  progress.command(0x000, send);
  // The limit changes between the two sends, and the title must say 5, not 1000: the progress
  // keeps the pointer and reads through it when it shows. Two commands without a result between
  // them also count as two sends.
  attempts = 5;
  progress.command(0x000, send);
  EXPECT_EQ(pipe.available(), std::string(SAVE) + shown("p: test 9, send 2 of 5"));
}

TEST(SendProgress, PassesEveryEventOnToTheRecorderBehindIt) {
  TitlePipe pipe;
  machine::TerminalTitle title(pipe.writer());
  std::int16_t attempts = 1000;
  Heard heard;
  emuboard::SendProgress progress(title, "p: test 9", &attempts, &heard);
  const std::array<std::uint8_t, 12> send{LAN_CMD_SEND};
  progress.port_read(LAN_STATUS_PORT, 0x80);
  progress.port_read(LAN_DATA_PORT, 0x00, 0x001);
  progress.port_write(LAN_COMMAND_PORT, 0x00);
  progress.port_write(LAN_ADDRESS_PORT, 0x80, 0x080);
  progress.command(0x000, send);
  progress.result(LAN_CMD_SEND, 0x080, RESULT_NOT_LISTENING);
  progress.message_delivered(0x080, 0, 12);
  progress.board_interrupt();
  progress.note("a note");
  // One call of each overload, in the order of the calls above; the interrupt is missing here
  // because it is counted apart.
  EXPECT_EQ(heard.events,
            (std::vector<std::string>{"read", "read counter", "write", "write counter", "command",
                                      "result", "message", "note"}));
  EXPECT_EQ(heard.interrupts, 1);
}

}  // namespace
