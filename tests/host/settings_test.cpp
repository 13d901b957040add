// The one way every setting is read: whole numbers, numbers with a fraction, how a refused
// value is shown, and a number or a file's name read from the environment.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "host/settings.h"
#include "support/named_case.h"

namespace {

using testing_support::PrintTo;

// A row of the parse_number table. `name` becomes part of the test's name, so it has to be unique
// in the table and made of letters, digits and underscores.
struct NumberCase {
  const char* name;
  std::string text;
  std::uint32_t max;
  std::optional<std::uint32_t> value;  // none: refused
};

class WholeNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumber, IsTakenOnlyWhenTheWholeTextIsANumberInRange) {
  // Two optionals are compared, so a refusal must come back as no value at all: a 0 for "one"
  // would fail, while "0" must give a real 0.
  EXPECT_EQ(host::parse_number(GetParam().text, GetParam().max), GetParam().value);
}

// The limits are tried from both sides: with max 63, 63 and 0x3F pass while 64 and 0x40 are
// refused. 4294967296 is 2^32, which would wrap to 0 in 32 bits and look in range. The exponent
// row has max 1000 so that 1e2, read as 100, would fit: it is refused for its form, not its size.
INSTANTIATE_TEST_SUITE_P(
    Values, WholeNumber,
    ::testing::Values(NumberCase{"zero", "0", 63, 0}, NumberCase{"decimal_max", "63", 63, 63},
                      NumberCase{"hex", "0x3F", 63, 63},
                      NumberCase{"hex_upper_prefix", "0X3f", 63, 63},
                      NumberCase{"leading_zeros", "00012", 63, 12},
                      NumberCase{"largest", "4294967295", UINT32_MAX, UINT32_MAX},
                      NumberCase{"empty", "", 63, std::nullopt},
                      NumberCase{"blank_before", " 1", 63, std::nullopt},
                      NumberCase{"blank_after", "1 ", 63, std::nullopt},
                      NumberCase{"blank_inside", "1 2", 63, std::nullopt},
                      NumberCase{"tab_before", "\t1", 63, std::nullopt},
                      NumberCase{"newline_after", "1\n", 63, std::nullopt},
                      NumberCase{"blank_after_prefix", "0x 1", 63, std::nullopt},
                      NumberCase{"plus", "+1", 63, std::nullopt},
                      NumberCase{"minus", "-1", 63, std::nullopt},
                      NumberCase{"prefix_only", "0x", 63, std::nullopt},
                      NumberCase{"prefix_and_minus", "0x-1", 63, std::nullopt},
                      NumberCase{"fraction", "1.0", 63, std::nullopt},
                      NumberCase{"exponent", "1e2", 1000, std::nullopt},
                      NumberCase{"word", "one", 63, std::nullopt},
                      NumberCase{"above_max", "64", 63, std::nullopt},
                      NumberCase{"hex_above_max", "0x40", 63, std::nullopt},
                      NumberCase{"beyond_32_bits", "4294967296", UINT32_MAX, std::nullopt},
                      NumberCase{"hex_beyond_32_bits", "0x100000000", UINT32_MAX, std::nullopt}),
    [](const auto& test_case) { return test_case.param.name; });

struct FractionCase {
  const char* name;
  std::string text;
  std::optional<double> value;  // none: refused
};

class Fraction : public ::testing::TestWithParam<FractionCase> {};

TEST_P(Fraction, IsTakenOnlyWhenTheWholeTextIsADecimalInRange) {
  // Both bounds belong to the range: 0.1 and 10000 are taken, 0.09 and 10000.01 refused.
  constexpr double MIN = 0.1;
  constexpr double MAX = 10000;
  EXPECT_EQ(host::parse_fraction(GetParam().text, MIN, MAX), GetParam().value);
}

// Hex is accepted for whole numbers, 0x12 being 16 + 2 = 18, but not with a point or an exponent.
// 0x1.8 (1.5), 0x1p4 (16) and 1e3 (1000) would lie in the range, so these rows catch a parser that
// hands the text to strtod unchecked.
INSTANTIATE_TEST_SUITE_P(
    Values, Fraction,
    ::testing::Values(
        FractionCase{"pc_rate", "18.2", 18.2}, FractionCase{"lowest", "0.1", 0.1},
        FractionCase{"highest", "10000", 10000.0}, FractionCase{"point_first", ".5", 0.5},
        FractionCase{"point_last", "5.", 5.0}, FractionCase{"leading_zeros", "007", 7.0},
        FractionCase{"hex_whole", "0x12", 18.0}, FractionCase{"empty", "", std::nullopt},
        FractionCase{"blank_before", " 18.2", std::nullopt},
        FractionCase{"blank_after", "18.2 ", std::nullopt},
        FractionCase{"blank_inside", "18. 2", std::nullopt},
        FractionCase{"comma", "18,2", std::nullopt}, FractionCase{"exponent", "1e3", std::nullopt},
        FractionCase{"minus", "-1", std::nullopt}, FractionCase{"plus", "+5", std::nullopt},
        FractionCase{"infinity", "inf", std::nullopt},
        FractionCase{"not_a_number", "nan", std::nullopt},
        FractionCase{"below_range", "0.09", std::nullopt},
        FractionCase{"above_range", "10000.01", std::nullopt},
        FractionCase{"two_points", "1..2", std::nullopt},
        FractionCase{"point_alone", ".", std::nullopt},
        FractionCase{"hex_fraction", "0x1.8", std::nullopt},
        FractionCase{"hex_float_exponent", "0x1p4", std::nullopt},
        FractionCase{"trailing_letter", "18.2x", std::nullopt}),
    [](const auto& test_case) { return test_case.param.name; });

struct QuotedCase {
  const char* name;
  std::string value;
  std::string shown;
};

// The sizes 102400, 102401 and 102402 in the expected texts are written out from this value, so
// they have to change with it.
constexpr std::size_t HUNDRED_KB = std::size_t{100} * 1024;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

class Quoted : public ::testing::TestWithParam<QuotedCase> {};

// At most 60 characters of a value are shown, then the size of the whole.
TEST_P(Quoted, ShowsPrintableTextAsItIsAndEveryOtherByteInHex) {
  EXPECT_EQ(host::quoted(GetParam().value), GetParam().shown);
}

// The limit of 60 counts characters shown, not bytes read. An escape takes four, so 100 ESC bytes
// show as 15 escapes, 15 x 4 = 60. After 58 plain characters an escape would end at 62, so the
// text stops at 58. A backslash is itself shown as \x5C, so the typed text \x1B can't be taken for
// a real ESC byte.
INSTANTIATE_TEST_SUITE_P(
    Values, Quoted,
    ::testing::Values(QuotedCase{"plain", "fast", "'fast'"}, QuotedCase{"empty", "", "''"},
                      QuotedCase{"blanks", " 1 ", "' 1 '"},
                      QuotedCase{"escape_sequence", "\x1b]0;title\x07", "'\\x1B]0;title\\x07'"},
                      QuotedCase{"high_bytes", "\x7f\x80\xff", "'\\x7F\\x80\\xFF'"},
                      QuotedCase{"backslash", "a\\x1B", "'a\\x5Cx1B'"},
                      QuotedCase{"line_break", "1\n2", "'1\\x0A2'"},
                      QuotedCase{"longest_shown_whole", std::string(60, 'v'),
                                 "'" + std::string(60, 'v') + "'"},
                      QuotedCase{"a_byte_too_long", std::string(61, 'v'),
                                 "'" + std::string(60, 'v') + "'... (61 bytes)"},
                      QuotedCase{"100_kb", std::string(HUNDRED_KB, 'v'),
                                 "'" + std::string(60, 'v') + "'... (102400 bytes)"},
                      // An escape that would end past the limit is left out whole.
                      QuotedCase{"escape_at_the_limit", std::string(58, 'v') + "\x1b[2J",
                                 "'" + std::string(58, 'v') + "'... (62 bytes)"},
                      QuotedCase{"bytes_as_escapes", std::string(100, '\x1b'),
                                 "'" + repeated("\\x1B", 15) + "'... (100 bytes)"}),
    [](const auto& test_case) { return test_case.param.name; });

// Sets one environment variable for a test and removes it afterwards.
class SettingVariable : public ::testing::Test {
 protected:
  static constexpr const char* NUMBER = "LANBOARD_SETTINGS_TEST_NUMBER";
  // Runs after a failed assertion too, so no value leaks into the next test in the same process.
  void TearDown() override { ::unsetenv(NUMBER); }
  // The 1 lets setenv replace an existing value; with 0 the later set() calls of a test would
  // change nothing.
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }
  // The message of the SettingError that `read` throws, or "" when it throws none.
  template <typename Read>
  static std::string refusal(Read read) {
    // Another exception type is not caught here and fails the test. None of the expected messages
    // is empty, so a read that throws nothing fails the comparison.
    try {
      read();
    } catch (const host::SettingError& error) {
      return error.what();
    }
    return "";
  }
};

TEST_F(SettingVariable, AnEmptyValueMeansUnset) {
  set(NUMBER, "");
  // 0 lies in the range 0-9, so an empty value read as the number 0 would show up here.
  EXPECT_EQ(host::number_setting(NUMBER, 0, 9, "a digit"), std::nullopt);
  EXPECT_EQ(host::file_setting(NUMBER, "a file"), std::nullopt);
}

TEST_F(SettingVariable, ANumberSettingHoldsItsRangeAtBothEnds) {
  set(NUMBER, "3");
  EXPECT_EQ(host::number_setting(NUMBER, 3, 9, "a digit 3-9"), 3U);
  set(NUMBER, "0x9");
  EXPECT_EQ(host::number_setting(NUMBER, 3, 9, "a digit 3-9"), 9U);
  set(NUMBER, "2");
  // parse_number takes no minimum, so its table can't show the lower bound; this does. The message
  // joins the variable's name, the caller's description and the quoted value.
  EXPECT_EQ(refusal([] { host::number_setting(NUMBER, 3, 9, "a digit 3-9"); }),
            "LANBOARD_SETTINGS_TEST_NUMBER: expected a digit 3-9, got '2'");
  set(NUMBER, "\x1b[2J9");
  // The ESC byte appears in the message as the four characters \x1B, so printing the message sends
  // a terminal no control sequence.
  EXPECT_EQ(refusal([] { host::number_setting(NUMBER, 3, 9, "a digit 3-9"); }),
            "LANBOARD_SETTINGS_TEST_NUMBER: expected a digit 3-9, got '\\x1B[2J9'");
}

// However long a refused value, the refusal is one short line that gives its start and size.
TEST_F(SettingVariable, ARefusedValueIsShownInBoundedPart) {
  // One digit and 102400 letters make 102401 bytes; the part shown is the 7 and 59 letters, 60
  // characters in all.
  const std::string value = "7" + std::string(HUNDRED_KB, 'x');
  set(NUMBER, value.c_str());
  EXPECT_EQ(refusal([] { host::number_setting(NUMBER, 3, 9, "a digit 3-9"); }),
            "LANBOARD_SETTINGS_TEST_NUMBER: expected a digit 3-9, got '7" + std::string(59, 'x') +
                "'... (102401 bytes)");
  set(NUMBER, (" " + value).c_str());
  // The leading blank gets this value refused and brings the size to 102402. The part shown is
  // longer than for a number: blank, 7 and 198 letters, 200 characters.
  EXPECT_EQ(refusal([] { host::file_setting(NUMBER, "a file"); }),
            "LANBOARD_SETTINGS_TEST_NUMBER: expected a file, without blanks around it, got ' 7" +
                std::string(198, 'x') + "'... (102402 bytes)");
}

}  // namespace
