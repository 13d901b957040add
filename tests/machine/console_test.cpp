#include <gtest/gtest.h>

#include <string>

#include "machine/console.h"

namespace {

using machine::Console;

TEST(Console, RedirectedOutputIsByteExact) {
  Console console = Console::capture();
  const std::string bytes = std::string("\x1b" "E title\n\x1bpPASSED\n\x1bq\r\t\x00\xff", 21);
  console.write(bytes);
  console.close();
  EXPECT_EQ(console.captured(), bytes);
}

TEST(Console, TextReachesTheOutputAtEachLineFeedAndTheRestAtClose) {
  Console console = Console::capture();
  console.write("TEST 1 ");
  EXPECT_EQ(console.captured(), "");
  console.write("PASSED\nTEST 2");
  EXPECT_EQ(console.captured(), "TEST 1 PASSED\n");
  console.write(" banner");
  console.close();
  EXPECT_EQ(console.captured(), "TEST 1 PASSED\nTEST 2 banner");
}

struct Translation {
  const char* written;
  const char* shown;
};

class ConsoleOnTerminal : public ::testing::TestWithParam<Translation> {};

TEST_P(ConsoleOnTerminal, TranslatesTheThreeSequences) {
  Console console = Console::capture(true);
  console.write(GetParam().written);
  console.close();
  EXPECT_EQ(console.captured(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ConsoleOnTerminal,
    ::testing::Values(
        Translation{"\x1b" "Ehi\n", "\x1b[H\x1b[2Jhi\n"},
        // Reverse video that was switched on is reset when the console closes.
        Translation{"a\x1bpFAILED\n", "a\x1b[7mFAILED\n\x1b[0m"},
        Translation{"\x1bpPASSED\n\x1bq", "\x1b[7mPASSED\n\x1b[27m\x1b[0m"},
        Translation{"\x1bx\n", "\x1bx\n"},  // not ours: passes unchanged
        Translation{"end\x1b", "end\x1b"},   // a lone ESC at the end is kept
        Translation{"plain\n", "plain\n"}));

TEST(ConsoleOnTerminal, SequenceSplitAcrossWritesIsStillTranslated) {
  Console console = Console::capture(true);
  console.write("x\x1b");
  console.write("p\n");
  console.close();
  EXPECT_EQ(console.captured(), "x\x1b[7m\n\x1b[0m");
}

}  // namespace
