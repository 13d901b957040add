/*
 * Turns the console's bytes into a record of tests, verdicts and printed values. An own byte
 * either extends the value being collected or goes into a sliding window, whose end is compared
 * with the markers. A match changes the record or begins a value, which is stored once a byte no
 * longer belongs to it. record() completes a copy, so it can be called in mid-run and again later.
 * The reader has no lock: its callers must not overlap.
 */
#include "run/screen_reader.h"

#include <algorithm>
#include <chrono>

namespace run {
namespace {

constexpr std::string_view BLANKS = " \t\r\n";
constexpr std::string_view NO_SUCCESS_LINE = "the run ended without its success line";

bool is_decimal(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_decimal(c) || (c >= 'A' && c <= 'F'); }

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// Has no overflow check: the reader collects at most MAX_VALUE_DIGITS digits, and 99999999 fits in
// 32 bits.
std::uint32_t decimal(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return value;
}

}  // namespace

std::vector<int> StationSweep::absent() const {
  std::vector<int> absent;
  // Until the sweep is complete, a station not shown may still come, so none is called absent.
  // Afterwards 4 swept with 2 and 0 present gives 1 and 3.
  if (!complete) return absent;
  for (int station = 0; station < swept; ++station) {
    if (std::find(present.begin(), present.end(), station) == present.end()) {
      absent.push_back(station);
    }
  }
  return absent;
}

double ScreenReader::steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ScreenReader::ScreenReader(std::span<const ScreenMarker> markers, Clock clock)
    : markers_(markers), clock_(std::move(clock)) {
  for (const ScreenMarker& marker : markers_) {
    window_size_ = std::max(window_size_, marker.text.size());
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be an index
    // outside the bitset.
    if (!marker.text.empty()) ends_markers_[static_cast<unsigned char>(marker.text.back())] = true;
  }
}

void ScreenReader::read(std::string_view bytes, bool own) {
  if (!own) {
    // Nothing from outside is matched, and no marker spans it.
    end_value();
    window_.clear();
    return;
  }
  for (const char byte : bytes) own_byte(byte);
}

void ScreenReader::own_byte(char byte) {
  if (value_ != Value::none) {
    const bool hex = value_ == Value::code || value_ == Value::version;
    const bool digit = hex ? is_hex(byte) : is_decimal(byte);
    // Digits of a value stay out of the window. A ninth digit ends the value and, like any other
    // byte that ends one, goes on to the window, where it may belong to the next marker.
    if (digit && digits_.size() < MAX_VALUE_DIGITS) {
      digits_ += byte;
      return;
    }
    const bool leading_blank = value_ == Value::station && digits_.empty() && byte == ' ';
    if (!leading_blank) end_value();
  }
  // The window keeps at least the longest marker's length, trimmed once it is twice that.
  window_ += byte;
  // With a longest marker of 20 bytes, the 41st byte cuts the window back to the last 20, so most
  // bytes cost no erase.
  if (window_.size() > 2 * window_size_) window_.erase(0, window_.size() - window_size_);
  if (!ends_markers_[static_cast<unsigned char>(byte)]) return;  // no marker ends here
  for (const ScreenMarker& marker : markers_) {
    if (!marker.text.empty() && std::string_view(window_).ends_with(marker.text)) apply(marker);
  }
}

TestRecord* ScreenReader::current() {
  return record_.tests.empty() ? nullptr : &record_.tests.back();
}

void ScreenReader::apply(const ScreenMarker& marker) {
  TestRecord* test = current();
  // A failure shown before the first heading has no failed test, so its text is looked at too.
  const bool failed = record_.failed_test.has_value() || !record_.failure.empty();
  switch (marker.mark) {
    case Mark::heading:
      // `started_` grows with the tests, one entry each, as record() pairs the two by index.
      if (record_.tests.size() < MAX_TESTS) {
        record_.tests.push_back({marker.number, std::string(marker.title), Verdict::reported});
        started_.push_back(clock_());
      }
      return;
    case Mark::passed:
    case Mark::success:
      if (test != nullptr && test->verdict != Verdict::failed) test->verdict = Verdict::passed;
      if (marker.mark == Mark::success && !failed) record_.passed = true;
      return;
    case Mark::failed:
    case Mark::failed_at:
    case Mark::failed_code:
      if (failed) return;  // the first failure ends the run; nothing after it counts
      record_.passed = false;
      record_.failure = trimmed(marker.text);
      if (test != nullptr) {
        test->verdict = Verdict::failed;
        record_.failed_test = test->number;
      }
      value_ = marker.mark == Mark::failed_at     ? Value::location
               : marker.mark == Mark::failed_code ? Value::code
                                                  : Value::none;
      return;
    case Mark::station:
      value_ = Value::station;
      return;
    case Mark::version:
      value_ = Value::version;
      return;
    case Mark::sweep:
      // Only the first sweep counts, and only within a test, whose index later tells whether the
      // sweep was complete.
      if (test != nullptr && !sweep_test_) {
        record_.stations = StationSweep{std::clamp(marker.number, 0, MAX_STATIONS), {}, false};
        sweep_test_ = record_.tests.size() - 1;
      }
      return;
    case Mark::present:
      // end_value() uses the sweep unchecked for this kind of value, so it is collected only once
      // there is one.
      if (record_.stations) value_ = Value::present;
      return;
  }
}

void ScreenReader::end_value() {
  if (value_ == Value::none) return;
  if (!digits_.empty()) {
    switch (value_) {
      case Value::location:
        record_.location = decimal(digits_);
        break;
      case Value::code:
        record_.code = digits_;
        break;
      case Value::station:
        record_.station = static_cast<int>(decimal(digits_));
        break;
      case Value::version:
        record_.version_number = digits_;
        break;
      case Value::present: {
        StationSweep& sweep = *record_.stations;
        const auto station = static_cast<int>(decimal(digits_));
        // With 8 stations swept, a station 8 is dropped, and so is a second 3.
        if (station < sweep.swept &&
            std::find(sweep.present.begin(), sweep.present.end(), station) == sweep.present.end()) {
          sweep.present.push_back(station);
        }
        break;
      }
      case Value::none:
        break;
    }
    // A marker "ERROR " followed by FD makes the failure "ERROR FD".
    if (value_ == Value::location || value_ == Value::code) record_.failure += " " + digits_;
  }
  value_ = Value::none;
  digits_.clear();
}

void ScreenReader::end() {
  if (!ended_) ended_ = clock_();
}

RunRecord ScreenReader::record(std::optional<std::string_view> stopped_by) const {
  const double now = ended_ ? *ended_ : clock_();
  // A value whose digits are still arriving is ended in the copy only: after "1" the record says
  // 1, and the reader can still go on to 12.
  ScreenReader settled = *this;
  settled.end_value();
  RunRecord record = std::move(settled.record_);
  if (stopped_by) {
    record.stopped_by = std::string(*stopped_by);
    if (!record.tests.empty() && record.tests.back().verdict == Verdict::reported) {
      record.tests.back().verdict = Verdict::interrupted;
    }
  } else if (!record.passed && record.failure.empty()) {
    // The last test fails here even if it had shown a pass, because the run stopped without its
    // success line.
    record.failure = NO_SUCCESS_LINE;
    if (!record.tests.empty()) {
      record.tests.back().verdict = Verdict::failed;
      record.failed_test = record.tests.back().number;
    }
  }
  const std::size_t reached = record.tests.size();
  for (std::size_t test = 0; test < reached; ++test) {
    // Tests begun at 1.0 and 4.5 with the end at 6.0 take 3.5 and 1.5 seconds. A heading read
    // after end() starts later than the end, and the bound makes that 0.
    const double end = test + 1 < reached ? started_[test + 1] : now;
    record.tests[test].seconds = std::max(0.0, end - started_[test]);
  }
  if (record.stations) {
    record.stations->complete = *sweep_test_ + 1 < reached || record.passed;
  }
  // Added after the times are set, since these tests have no entry in `started_`. Headings that
  // share a number give one entry.
  for (const ScreenMarker& marker : markers_) {
    if (marker.mark != Mark::heading) continue;
    const auto shown =
        std::find_if(record.tests.begin(), record.tests.end(),
                     [&](const TestRecord& test) { return test.number == marker.number; });
    if (shown == record.tests.end()) {
      record.tests.push_back({marker.number, std::string(marker.title), Verdict::not_reached});
    }
  }
  return record;
}

}  // namespace run
