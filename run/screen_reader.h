// What a run showed, read from the console: which tests it reached, their verdicts, the code
// or location a failure printed, and whether it ended with its success line. The program names
// its screen's markers in a table; the reader matches them in the program's own text only, so
// a message or a file's text that happens to read "PASSED" cannot change the record, and the
// record can never disagree with the screen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/console.h"

namespace machine {

enum class Mark {
  heading,      // a test begins: `number` and `title`
  passed,       // the current test passed
  failed,       // the current test failed
  failed_at,    // the current test failed at the location (decimal) that follows
  failed_code,  // the current test failed with the result code (hexadecimal) that follows
  station,      // the station number (decimal) follows, after any blanks
  success,      // the current test passed and the run ended with its success line
};

struct ScreenMarker {
  Mark mark;
  std::string_view text;        // the program's own bytes that show it
  int number = 0;               // heading: the test's number
  std::string_view title = {};  // heading: the test's title
};

enum class Verdict {
  reported,  // the test showed what it found, and no verdict of its own
  passed,
  failed,
};

struct TestRecord {
  int number;
  std::string title;
  Verdict verdict;
};

struct RunRecord {
  std::optional<int> station;
  std::vector<TestRecord> tests;  // each test reached, in order
  std::optional<int> failed_test;
  std::optional<std::string> code;  // as the screen showed it, "FD"
  std::optional<std::uint32_t> location;
  std::string failure;  // what the screen said of the failure, for a report
  bool passed = false;
};

class ScreenReader : public ConsoleReader {
 public:
  static constexpr std::size_t MAX_TESTS = 32;
  static constexpr std::size_t MAX_VALUE_DIGITS = 8;

  explicit ScreenReader(std::span<const ScreenMarker> markers);

  // Bytes as they reach the console: the program's own text, or text from outside it.
  void read(std::string_view bytes, bool own) override;

  // The run as shown so far. A run that did not end with its success line has failed: the
  // test it stopped in is its failed test, whether or not that test showed a failure.
  RunRecord record() const;

 private:
  enum class Value { none, location, code, station };
  void own_byte(char byte);
  void apply(const ScreenMarker& marker);
  void end_value();
  TestRecord* current();

  std::span<const ScreenMarker> markers_;
  std::size_t window_size_ = 0;
  std::string window_;  // the latest own bytes, as long as the longest marker
  Value value_ = Value::none;
  std::string digits_;
  RunRecord record_;
};

}  // namespace machine
