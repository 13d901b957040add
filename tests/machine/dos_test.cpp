/*
 * Checks the DOS-style formatted output on a captured console. The dos calls take no machine
 * argument, so a test machine must exist before them, and its output is read back afterwards.
 * printf formats the program's own output, while print_text inserts message bytes of a given
 * length that need no closing zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "machine/dos.h"
#include "machine/machine.h"
#include "support/named_case.h"
#include "support/test_machine.h"

namespace {

using testing_support::PrintTo;

class DosPrintf : public ::testing::Test {
 protected:
  testing_support::TestMachine test;
};

TEST_F(DosPrintf, HexadecimalIsUpperCaseWithoutLeadingZeros) {
  dos::printf("%x|%x|%x|%X|%d|%d\n", 0xFDU, 0xC5U, 0U, 0xabU, -7, 63);
  EXPECT_EQ(test.output(), "FD|C5|0|AB|-7|63\n");
}

TEST_F(DosPrintf, WidthAndPrecisionComeFromTheFormatOrTheArguments) {
  // A negative width argument pads on the right, so -3 with 2 gives "2" and two spaces. A
  // precision sets the least number of digits: %6.2x turns 0xB into 0B, padded to six.
  dos::printf("%5d|%-4X|%.3d|%*d|%*u|%6.2x|%c\n", 42, 0xAU, 7, 4, 1, -3, 2U, 0xBU, 'z');
  EXPECT_EQ(test.output(), "   42|A   |007|   1|2  |    0B|z\n");
}

// The limit of 200 applies to the string and not to the field, so a width of 256 still adds 56
// spaces.
TEST_F(DosPrintf, StringsShowAtMostTwoHundredCharactersPaddedToTheirWidth) {
  const std::string long_text(300, 'x');
  dos::printf("%-256s|", long_text.c_str());
  dos::printf("%-6s|%4s|%s", "ab", "cd", "\x1bq");
  EXPECT_EQ(test.output(), std::string(200, 'x') + std::string(56, ' ') + "|ab    |  cd|\x1bq");
}

struct TextCase {
  const char* name;
  std::string bytes;
  std::uint16_t length;
  std::string shown;
};

class DosPrintText : public ::testing::TestWithParam<TextCase> {
 protected:
  testing_support::TestMachine test;
};

// Whichever comes first ends the text: the given length, a zero byte, or the limit of 200
// characters.
TEST_P(DosPrintText, ShowsTheTextUpToItsLengthAndItsFirstZeroByte) {
  const TextCase& c = GetParam();
  dos::print_text("[%-256s]", reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.length);
  const std::string expected = "[" + c.shown + std::string(256 - c.shown.size(), ' ') + "]";
  EXPECT_EQ(test.output(), expected);
}

TEST(DosOnTerminal, AMessagesTextIsShownAsItStandsWhileTheProgramsSequencesAct) {
  // Built directly, since this test needs a terminal display.
  machine::Machine machine(0x56, machine::Console::capture(machine::Display::terminal));
  const std::string text = "\x1b[31mred\x1bp";
  dos::printf("%s", "\x1bp");
  // The width counts the bytes of the message, not what the terminal receives: the text has 10
  // bytes, so two spaces follow although each escape becomes a longer character.
  dos::print_text(" message is :%-12s|\n", reinterpret_cast<const std::uint8_t*>(text.data()),
                  static_cast<std::uint16_t>(text.size()));
  dos::printf("%s%s", "\x1bq", "\x1b[2J");
  machine.console().close();
  EXPECT_EQ(machine.console().captured(), "\x1b[7m message is :←[31mred←p  |\n\x1b[27m←[2J\x1b[0m");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DosPrintText,
    ::testing::Values(TextCase{"short", "hello world", 5, "hello"},
                      TextCase{"zero_byte", std::string("0123456789\0abc", 14), 14, "0123456789"},
                      TextCase{"long", std::string(256, 'L'), 256, std::string(200, 'L')},
                      TextCase{"empty", "leftover", 0, ""}),
    [](const auto& test_case) { return test_case.param.name; });

}  // namespace
