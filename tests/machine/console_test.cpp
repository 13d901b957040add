/*
 * Checks how the console turns a program's bytes into output, and how a terminal's title is
 * replaced and put back. A capturing console takes the program's own bytes through write, where
 * ESC E, ESC p and ESC q clear the screen and switch reverse video on and off, and message text
 * through write_text, where an ESC is just a character to show. Both feed one stream that is held
 * back until a line feed or close, so the tests close the console before they compare the whole
 * output. The title tests give TerminalTitle the writing end of a pipe and compare the bytes that
 * arrive.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "machine/console.h"
#include "support/named_case.h"
#include "support/utf8.h"

namespace {

using machine::Console;
using testing_support::PrintTo;

TEST(Console, RedirectedOutputIsByteExactWhateverItHolds) {
  Console console = Console::capture();
  // The literal is split after \x1b because E is a hexadecimal digit and would otherwise be taken
  // into the escape. The same split recurs in the cases further down.
  const std::string own = std::string(
      "\x1b"
      "E title\n\x1bpPASSED\n\x1bq\r\t\x00\xff",
      21);
  const std::string text = "\x1b]0;title\a\x1b[2J\x1b[31m\x01\x7f\x80\xfe";
  console.write(own);
  console.write_text(text);
  console.close();
  EXPECT_EQ(console.captured(), own + text);
}

TEST(Console, TextReachesTheOutputAtEachLineFeedAndTheRestAtClose) {
  Console console = Console::capture();
  // No line feed yet, so nothing may come out. The next write releases everything up to its line
  // feed and holds back "TEST 2", which write_text then completes: the two calls share one buffer
  // and keep their order.
  console.write("TEST 1 ");
  EXPECT_EQ(console.captured(), "");
  console.write("PASSED\nTEST 2");
  EXPECT_EQ(console.captured(), "TEST 1 PASSED\n");
  console.write_text(" banner\n");
  EXPECT_EQ(console.captured(), "TEST 1 PASSED\nTEST 2 banner\n");
  console.write(" end");
  console.close();
  EXPECT_EQ(console.captured(), "TEST 1 PASSED\nTEST 2 banner\n end");
}

struct Translation {
  const char* name;
  std::string own;    // written by the program
  std::string text;   // message text written after it
  std::string shown;  // on a terminal
  std::string dumb;   // on a terminal that cannot clear or show reverse video
};

class ConsoleOnTerminal : public ::testing::TestWithParam<Translation> {};

TEST_P(ConsoleOnTerminal, ShowsWhatTheDosScreenShowed) {
  for (const machine::Display display :
       {machine::Display::terminal, machine::Display::dumb_terminal}) {
    // A fresh console for each display, so that reverse video or a held ESC cannot carry over from
    // one run to the next.
    Console console = Console::capture(display);
    console.write(GetParam().own);
    console.write_text(GetParam().text);
    console.close();
    EXPECT_EQ(console.captured(),
              display == machine::Display::terminal ? GetParam().shown : GetParam().dumb)
        << (display == machine::Display::terminal ? "terminal" : "dumb terminal");
  }
}

// The glyphs are those of code page 437, sent as UTF-8: byte 0x01 shows as a smiling face, 0x80 as
// Ç, and 0x00 as a space. Carriage return, line feed, backspace, tab and bell pass unchanged from
// either source. Once reverse video has been used, close sends the reset even if ESC q has
// switched it off already, as reverse_on_and_off shows. In escape_twice the first ESC begins no
// known sequence and shows as an arrow, while the second still pairs with the p. A dumb terminal
// drops the three sequences but gets the same glyphs.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ConsoleOnTerminal,
    ::testing::Values(
        Translation{"clear_screen",
                    "\x1b"
                    "Ehi\n",
                    "", "\x1b[H\x1b[2Jhi\n", "hi\n"},
        // Reverse video that was switched on is reset when the console closes.
        Translation{"reverse_left_on", "a\x1bpFAILED\n", "", "a\x1b[7mFAILED\n\x1b[0m",
                    "aFAILED\n"},
        Translation{"reverse_on_and_off", "\x1bpPASSED\n\x1bq", "",
                    "\x1b[7mPASSED\n\x1b[27m\x1b[0m", "PASSED\n"},
        Translation{"other_escape_of_the_program", "\x1bx\n", "", "←x\n", "←x\n"},
        Translation{"escape_left_at_the_end", "end\x1b", "", "end←", "end←"},
        Translation{"escape_twice", "\x1b\x1bp", "", "←\x1b[7m\x1b[0m", "←"},
        Translation{"acting_bytes", "a\rb\nc\bd\te\a", "f\rg\nh\bi\tj\a",
                    "a\rb\nc\bd\te\af\rg\nh\bi\tj\a", "a\rb\nc\bd\te\af\rg\nh\bi\tj\a"},
        Translation{"other_control_bytes", std::string("\x01\x0c\x1a\x1f\x7f", 5),
                    std::string("\x00\x02\x0e\x1b", 4), "☺♀→▼⌂ ☻♫←", "☺♀→▼⌂ ☻♫←"},
        Translation{"upper_half", "\x80\xb0\xdb", "\xe1\xfb\xff", "Ç░█ß√\u00a0", "Ç░█ß√\u00a0"},
        // A message's escape sequences are shown, not obeyed.
        Translation{"sequences_in_text", "",
                    "\x1b]0;title\a\x1b[2J\x1b[31mred\x1bp\x1b"
                    "E",
                    "←]0;title\a←[2J←[31mred←p←E", "←]0;title\a←[2J←[31mred←p←E"},
        // The program's own ESC is no sequence when message text follows it.
        Translation{"program_escape_before_text", "a\x1b", "p\n", "a←p\n", "a←p\n"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ConsoleOnTerminal, SequenceSplitAcrossWritesIsStillTranslated) {
  Console console = Console::capture(machine::Display::terminal);
  // An ESC at the end of a write cannot be judged yet. It is kept until the next byte decides:
  // here p makes it reverse video, where close or message text would make it an arrow.
  console.write("x\x1b");
  console.write("p\n");
  console.close();
  EXPECT_EQ(console.captured(), "x\x1b[7m\n\x1b[0m");
}

TEST(ConsoleOnTerminal, NoByteOfTextReachesTheTerminalAsAControlOfItsOwn) {
  for (int byte = 0; byte < 256; ++byte) {
    Console console = Console::capture(machine::Display::terminal);
    console.write_text(std::string(1, static_cast<char>(byte)));
    console.close();
    // Output that is not valid UTF-8 becomes an empty string here and so fails the size check
    // below.
    const std::u32string shown =
        testing_support::utf8_code_points(console.captured()).value_or(std::u32string());
    ASSERT_EQ(shown.size(), 1U) << "byte " << byte << " shows as '" << console.captured() << "'";
    const char32_t point = shown[0];
    const bool acts =
        point == '\r' || point == '\n' || point == '\b' || point == '\t' || point == '\a';
    // Besides the five acting characters, nothing below 0x20, no DEL and nothing from 0x80 to 0x9F
    // may appear, since terminals can obey the latter as control codes too.
    EXPECT_TRUE(acts || (point >= 0x20 && point != 0x7F && !(point >= 0x80 && point < 0xA0)))
        << "byte " << byte << " shows as U+" << std::hex << static_cast<std::uint32_t>(point);
    if (byte >= 0x20 && byte < 0x7F) {
      EXPECT_EQ(point, static_cast<char32_t>(byte));
    }
  }
}

// The bytes a pipe holds, read once its writer is done.
class Pipe {
 public:
  // The tests write everything before they read it, so the output must fit into the pipe's buffer
  // or the writer would block.
  Pipe() {
    if (::pipe(ends_.data()) != 0) throw std::runtime_error("no pipe");
  }
  ~Pipe() {
    for (const int end : ends_) {
      // An end of -1 was never opened or is closed already.
      if (end >= 0) ::close(end);
    }
  }
  // A copy would close the same two descriptors a second time.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int writer() const { return ends_[1]; }
  // What the pipe holds now, its writer left open.
  std::string available() {
    std::string bytes;
    char buffer[256];
    pollfd ready{ends_[0], POLLIN, 0};
    // A timeout of zero makes poll return at once. Reading without asking first would block on an
    // empty pipe, because the writer is still open.
    while (::poll(&ready, 1, 0) == 1) {
      const ssize_t got = ::read(ends_[0], buffer, sizeof buffer);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }
  std::string drain() {
    ::close(ends_[1]);
    // Keeps the destructor from closing this end again. The close before it lets the loop below
    // end, as read reports the end of the data only when no writer is left. Whatever writes to the
    // pipe must therefore be finished before drain is called.
    ends_[1] = -1;
    std::string bytes;
    char buffer[256];
    for (ssize_t got; (got = ::read(ends_[0], buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }

 private:
  std::array<int, 2> ends_{-1, -1};
};

// The xterm sequences that push the window title onto the terminal's own stack and pop it again.
constexpr const char* SAVE = "\x1b[22;0t";
constexpr const char* RESTORE = "\x1b[23;0t";

TEST(TerminalTitle, SavesTheTerminalsOwnOnceShowsEachTitleAndPutsTheOwnBack) {
  Pipe pipe;
  {
    machine::TerminalTitle title(pipe.writer());
    title.show("send 2 of 1000");
    title.show("send 3 of 1000");
    title.restore();
    title.restore();  // nothing left to put back
    // After a restore the next title counts as a first one, so the terminal's own is saved again,
    // and the destructor puts it back.
    title.show("again");
  }  // put back when it goes
  EXPECT_EQ(pipe.drain(), std::string(SAVE) + "\x1b]0;send 2 of 1000\a\x1b]0;send 3 of 1000\a" +
                              RESTORE + SAVE + "\x1b]0;again\a" + RESTORE);
}

TEST(TerminalTitle, NeverPassesAControlByteAndIsCutShort) {
  Pipe pipe;
  {
    machine::TerminalTitle title(pipe.writer());
    // The 11 leading bytes keep their number, each control byte becoming a question mark: the ESC,
    // both bells, 0x9C, DEL and the line feed. With 189 of the 300 x characters that makes 200,
    // the length at which a title is cut.
    title.show(std::string("a\x1b]0;b\a\x07\x9c\x7f\n", 11) + std::string(300, 'x'));
  }
  EXPECT_EQ(pipe.drain(),
            std::string(SAVE) + "\x1b]0;a?]0;b?????" + std::string(189, 'x') + "\a" + RESTORE);
}

TEST(TerminalTitle, ThatWasNeverShownPutsNothingBack) {
  Pipe pipe;
  { machine::TerminalTitle title(pipe.writer()); }
  EXPECT_EQ(pipe.drain(), "");
}

TEST(TerminalTitle, ASignalPutsBackTheTitleAWaitReplaced) {
  Pipe pipe;
  // Declared after the pipe and so destroyed before it, while the writing end is still open.
  machine::TerminalTitle title(pipe.writer());
  title.show("waiting");
  machine::restore_terminal_at_signal();
  machine::restore_terminal_at_signal();  // once only
  // Reads with available, not drain, because the title still exists and its destructor may yet use
  // the descriptor.
  EXPECT_EQ(pipe.available(), std::string(SAVE) + "\x1b]0;waiting\a" + RESTORE);
}

TEST(Console, ACapturingOrDumbConsoleHasNoTitle) {
  for (const machine::Display display :
       {machine::Display::bytes, machine::Display::dumb_terminal, machine::Display::terminal}) {
    Console console = Console::capture(display);
    // Even a capture that translates as for a terminal has no real terminal behind it whose title
    // could change.
    EXPECT_EQ(console.title(), nullptr);
  }
}

}  // namespace
