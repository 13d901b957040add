// What a run showed, read from the console: which tests it reached, their verdicts, the code
// or location a failure printed, and whether it ended with its success line. The program names
// its screen's markers in a table; the reader matches them in the program's own text only, so
// a message or a file's text that happens to read "PASSED" cannot change the record, and the
// record can never disagree with the screen.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/console.h"

namespace run {

enum class Mark {
  heading,      // a test begins: `number` and `title`
  passed,       // the current test passed
  failed,       // the current test failed
  failed_at,    // the current test failed at the location (decimal) that follows
  failed_code,  // the current test failed with the result code (hexadecimal) that follows
  station,      // the station number (decimal) follows, after any blanks
  version,      // the version number (hexadecimal) follows
  sweep,        // the current test sweeps the stations 0 to `number` - 1 for those present
  present,      // the sweep found present the station (decimal) that follows
  success,      // the current test passed and the run ended with its success line
};

struct ScreenMarker {
  Mark mark;
  std::string_view text;        // the program's own bytes that show it
  int number = 0;               // heading: the test's number; sweep: the stations swept
  std::string_view title = {};  // heading: the test's title
};

enum class Verdict {
  reported,  // the test showed what it found, and no verdict of its own
  passed,
  failed,
  not_reached,  // the run ended before it
  interrupted,  // a signal stopped the run in it, before it showed a verdict
};

struct TestRecord {
  int number;
  std::string title;
  Verdict verdict;
  std::optional<double> seconds = std::nullopt;  // from its heading to the next, or the end
};

// What a sweep for present stations showed.
struct StationSweep {
  int swept = 0;             // stations 0 to swept - 1
  std::vector<int> present;  // in the order shown
  bool complete = false;     // the sweep's test ended and a later one began, or the run passed
  std::vector<int> absent() const;  // those swept and not present, once complete
};

struct RunRecord {
  std::optional<int> station;
  std::vector<TestRecord> tests;  // each test reached, in order, then those not reached
  std::optional<int> failed_test;
  std::optional<std::string> code;  // as the screen showed it, "FD"
  std::optional<std::uint32_t> location;
  std::optional<std::string> version_number;  // hexadecimal, as the screen showed it
  std::optional<StationSweep> stations;
  std::string failure;  // what the screen said of the failure, for a report
  bool passed = false;
  std::optional<std::string> stopped_by;  // the signal that stopped the run: "SIGINT"
};

class ScreenReader : public machine::ConsoleReader {
 public:
  static constexpr std::size_t MAX_TESTS = 32;
  static constexpr std::size_t MAX_VALUE_DIGITS = 8;
  static constexpr int MAX_STATIONS = 256;

  // Seconds on a steady clock, for the time each test takes.
  using Clock = std::function<double()>;
  static double steady_seconds();

  explicit ScreenReader(std::span<const ScreenMarker> markers, Clock clock = steady_seconds);

  // Bytes as they reach the console: the program's own text, or text from outside it.
  void read(std::string_view bytes, bool own) override;

  // The program's end: the last test reached ends here rather than when the record is made.
  void end();

  // The tests begun so far, in order: their headings' numbers and titles.
  std::size_t tests_begun() const { return record_.tests.size(); }
  const TestRecord& test_begun(std::size_t index) const { return record_.tests[index]; }

  // The run as shown so far, ended now (or at end()). A run that did not end with its success line
  // has failed: the test it stopped in is its failed test, whether or not that test showed a
  // failure. The tests of the markers' headings that it did not reach follow, not reached.
  // A run that a signal stopped (`stopped_by`, its name) has not failed unless its screen
  // showed a failure; the test it was in, unless that test had shown its verdict, is
  // interrupted.
  RunRecord record(std::optional<std::string_view> stopped_by = std::nullopt) const;

 private:
  enum class Value { none, location, code, station, version, present };
  void own_byte(char byte);
  void apply(const ScreenMarker& marker);
  void end_value();
  TestRecord* current();

  std::span<const ScreenMarker> markers_;
  Clock clock_;
  std::vector<double> started_;  // when each test reached began
  std::optional<double> ended_;
  std::optional<std::size_t> sweep_test_;  // the index of the test that swept
  std::size_t window_size_ = 0;
  std::string window_;             // the latest own bytes, at least as long as the longest marker
  std::bitset<256> ends_markers_;  // the bytes that some marker ends with
  Value value_ = Value::none;
  std::string digits_;
  RunRecord record_;
};

}  // namespace run
