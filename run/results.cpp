/*
 * Turns the outcome of a run of tests into one results file, JSON or JUnit XML, and into an exit
 * status. RunReport::from_environment comes first: it reads the two settings and takes hold of the
 * output file before there is anything to write. After the run, finish builds the whole text in
 * memory with results_json or results_junit, chosen by the ending of the file's name, and replaces
 * the file in a single call. Both formats draw on the same RunRecord and RunFacts and share the
 * escaping, time and length helpers.
 */
#include "run/results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/settings.h"
#include "machine/files.h"

namespace run {
namespace {

constexpr const char* RESULTS = "LANBOARD_RESULTS";
constexpr const char* EXIT_STATUS = "LANBOARD_EXIT_STATUS";
// The only value that the exit status setting accepts.
constexpr std::string_view OUTCOME = "outcome";
constexpr std::string_view JUNIT_SUFFIX = ".xml";
// In bytes, before the dots are added. Besides titles, it bounds the host name and the texts taken
// from a recorded run.
constexpr std::size_t TITLE_LIMIT = 80;
constexpr std::size_t HOST_NAME_LIMIT = 255;
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr const char* RESULTS_FILE = "the results file (LANBOARD_RESULTS)";

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::passed:
      return "passed";
    case Verdict::failed:
      return "failed";
    case Verdict::reported:
      return "reported";
    case Verdict::not_reached:
      return "not_reached";
    case Verdict::interrupted:
      return "interrupted";
  }
  // Reached only by a value that none of the cases above lists.
  return "reported";
}

std::string_view outcome_name(const RunRecord& record) {
  // A signal outranks the verdict: a stopped run is interrupted whatever passed says.
  if (record.stopped_by) return "interrupted";
  return record.passed ? "passed" : "failed";
}

// The texts of the notices of one kind.
std::vector<std::string> notices_of(const std::vector<machine::Notice>& notices,
                                    std::string_view kind) {
  std::vector<std::string> texts;
  for (const machine::Notice& notice : notices) {
    if (notice.kind == kind) texts.push_back(notice.text);
  }
  return texts;
}

// An empty list gives [], and 0, 1, 5 gives [0, 1, 5].
std::string json_numbers(const std::vector<int>& numbers) {
  std::string out = "[";
  for (std::size_t index = 0; index < numbers.size(); ++index) {
    if (index > 0) out += ", ";
    out += std::to_string(numbers[index]);
  }
  return out + "]";
}

// Numbers as one property value: "0 1 5".
std::string words(const std::vector<int>& numbers) {
  std::string out;
  for (const int number : numbers) {
    if (!out.empty()) out += ' ';
    out += std::to_string(number);
  }
  return out;
}

// Without a format, to_chars writes the shortest text that reads back as the same double, and it
// ignores the locale, so the decimal sign is a point everywhere.
std::string number(double value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc{} ? std::string(text, end) : "0";
}

// Six decimals without an exponent: 1.5 gives 1.500000. A value too long for the buffer, such as
// 1e30 with its 31 digits before the point, gives 0.
std::string seconds_text(double value) {
  char text[32];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  return error == std::errc{} ? std::string(text, end) : "0";
}

template <typename T>
std::string json_or_null(const std::optional<T>& value) {
  if (!value) return "null";
  // Strings need quotes and escapes; anything else goes through std::to_string and so must be a
  // number.
  if constexpr (std::is_same_v<T, std::string>) {
    return json_string(*value);
  } else {
    return std::to_string(*value);
  }
}

// A text of 80 bytes stays whole; one of 81 becomes its first 80 and three dots, 83 in all.
// Callers cut before they escape, so an escape sequence is never split.
std::string bounded(std::string_view text) {
  if (text.size() <= TITLE_LIMIT) return std::string(text);
  return std::string(text.substr(0, TITLE_LIMIT)) + "...";
}

// Appended piece by piece: g++ 12 at -O3 warns falsely of overlap in a chain of operator+.
std::string attribute(std::string_view name, std::string_view value) {
  // The leading space lets attributes be joined directly behind an element's name or each other.
  // The value is escaped here, so callers pass it raw; the name is not, and must be valid XML as
  // it stands.
  std::string out(" ");
  out.append(name).append("=\"").append(xml_text(value)).append("\"");
  return out;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up is negative; unconverted, it would pass for a
    // control character and index HEX_DIGITS out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += "\\u00";
      out += HEX_DIGITS[byte >> 4];
      out += HEX_DIGITS[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string xml_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Tab, newline and carriage return are written as references because an XML parser turns
        // the raw characters into spaces inside an attribute. Bytes from 0x7F up are written by
        // number, one reference each.
        if (byte >= 0x7F || c == '\t' || c == '\n' || c == '\r') {
          out += "&#x";
          out += HEX_DIGITS[byte >> 4];
          out += HEX_DIGITS[byte & 0xF];
          out += ';';
        } else if (byte < 0x20) {
          // XML 1.0 forbids the other control characters even as references, so the replacement
          // character stands in for them.
          out += "&#xFFFD;";
        } else {
          out += c;
        }
    }
  }
  return out;
}

// The zone flag only decides on the closing Z; the time is UTC either way. A time that cannot be
// broken down or formatted gives the start of 1970, so the field always holds a well-formed time.
std::string utc_time(std::chrono::system_clock::time_point time, bool zone) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  char text[32] = {};
  if (::gmtime_r(&seconds, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
    return zone ? "1970-01-01T00:00:00Z" : "1970-01-01T00:00:00";
  }
  return std::string(text) + (zone ? "Z" : "");
}

std::string host_name() {
  // One byte longer than the limit and zeroed, so a name that fills the limit is still terminated.
  // A failed call gives an empty name.
  char name[HOST_NAME_LIMIT + 1] = {};
  if (::gethostname(name, HOST_NAME_LIMIT) != 0) return {};
  return std::string(name, strnlen(name, HOST_NAME_LIMIT));
}

// Writes every key in every case, in a fixed order, with null for what the run did not find out,
// so a reader need not test whether a key exists.
std::string results_json(const RunRecord& record, const RunFacts& facts) {
  std::string out = "{\n";
  out += "  \"format\": " + json_string(RESULTS_FORMAT) + ",\n";
  out += "  \"format_version\": " + std::to_string(RESULTS_FORMAT_VERSION) + ",\n";
  out += "  \"program\": " + json_string(facts.program) + ",\n";
  out += "  \"program_version\": " + json_string(facts.program_version) + ",\n";
  out += "  \"started\": " + json_string(utc_time(facts.started)) + ",\n";
  out += "  \"host\": " + json_string(bounded(facts.host)) + ",\n";
  out += "  \"recorded_run\": ";
  if (facts.recorded_run) {
    out += "{\"started\": " + json_string(bounded(facts.recorded_run->started)) +
           ", \"program_version\": " + json_string(bounded(facts.recorded_run->program_version)) +
           "},\n";
  } else {
    out += "null,\n";
  }
  out += "  \"station\": " + json_or_null(record.station) + ",\n";
  out += "  \"tick_hz\": " + number(facts.tick_hz) + ",\n";
  out += "  \"tests\": [";
  // The first test follows a bare newline and later ones a comma and newline, which leaves no
  // trailing comma. With no tests the array closes at once as [].
  const char* separator = "\n";
  for (const TestRecord& test : record.tests) {
    out += separator;
    out += "    {\"number\": " + std::to_string(test.number) +
           ", \"title\": " + json_string(bounded(test.title)) +
           ", \"verdict\": " + json_string(verdict_name(test.verdict)) +
           ", \"seconds\": " + (test.seconds ? seconds_text(*test.seconds) : "null") + "}";
    separator = ",\n";
  }
  out += record.tests.empty() ? "],\n" : "\n  ],\n";
  out += "  \"version_number\": " + json_or_null(record.version_number) + ",\n";
  // Stations found are listed even from a sweep that was broken off, but absent ones only after a
  // complete sweep: until then, a station not seen may just not have been asked.
  const bool swept = record.stations.has_value();
  const bool complete = swept && record.stations->complete;
  out += "  \"stations_present\": " +
         (swept ? json_numbers(record.stations->present) : std::string("null")) + ",\n";
  out += "  \"stations_absent\": " +
         (complete ? json_numbers(record.stations->absent()) : std::string("null")) + ",\n";
  out += "  \"failed_test\": " + json_or_null(record.failed_test) + ",\n";
  out += "  \"code\": " + json_or_null(record.code) + ",\n";
  out += "  \"location\": " + json_or_null(record.location) + ",\n";
  out += "  \"outcome\": " + json_string(outcome_name(record)) + ",\n";
  std::string mismatches = "[";
  for (const std::string& text : notices_of(facts.notices, machine::KEY_MISMATCH)) {
    // The text starts as the opening bracket alone, so a size above 1 means that an entry is
    // already there and a comma is due.
    mismatches += (mismatches.size() > 1 ? ", " : "") + json_string(text);
  }
  out += "  \"key_mismatch\": " + mismatches + "],\n";
  out += "  \"seconds\": " + seconds_text(facts.seconds) + "\n";
  return out + "}\n";
}

std::string results_junit(const RunRecord& record, const RunFacts& facts) {
  // A failed run that reached no test still shows as one failed case; a run that a signal
  // stopped shows as an error, in the test it was in or else in a case of its own.
  const bool failed = !record.passed && (!record.stopped_by || record.failed_test.has_value());
  const bool failed_outside_tests = failed && !record.failed_test;
  // No extra case is needed when a test carries the interrupted verdict, as the error is shown
  // there.
  const bool stopped_outside_tests =
      record.stopped_by && !record.failed_test &&
      std::none_of(record.tests.begin(), record.tests.end(),
                   [](const TestRecord& test) { return test.verdict == Verdict::interrupted; });
  // Must agree with the cases written below. Five tests and a signal outside all of them give
  // tests 6, failures 0, errors 1.
  const std::size_t cases =
      record.tests.size() + (failed_outside_tests || stopped_outside_tests ? 1 : 0);
  const auto not_reached = static_cast<std::size_t>(
      std::count_if(record.tests.begin(), record.tests.end(),
                    [](const TestRecord& test) { return test.verdict == Verdict::not_reached; }));
  // Used for the outer element and the suite alike, since there is just one suite.
  const std::string counts = attribute("tests", std::to_string(cases)) +
                             attribute("failures", failed ? "1" : "0") +
                             attribute("errors", record.stopped_by && !failed ? "1" : "0");
  const std::string time = attribute("time", seconds_text(facts.seconds));
  const std::string failure =
      "<failure" + attribute("message", record.failure) + attribute("type", "failed") + "/>";
  // The fallback words keep this valid for a run that no signal stopped; the text is built then
  // too, but no case shows it.
  const std::string stopped =
      "stopped by " + (record.stopped_by ? *record.stopped_by : std::string("a signal"));
  const std::string error =
      "<error" + attribute("message", stopped) + attribute("type", "interrupted") + "/>";
  // One reason serves all the skipped cases. A failed test is named ahead of a signal, as in "not
  // reached: the run ended in test 7".
  const std::string skipped = "<skipped>" +
                              xml_text(record.failed_test ? "not reached: the run ended in test " +
                                                                std::to_string(*record.failed_test)
                                       : record.stopped_by ? "not reached: the run was " + stopped
                                                           : std::string("not reached")) +
                              "</skipped>";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites" + attribute("name", facts.program) + counts + time + ">\n";
  out += "  <testsuite" + attribute("name", facts.program) + counts +
         attribute("skipped", std::to_string(not_reached)) + time +
         attribute("timestamp", utc_time(facts.started, false)) +
         attribute("hostname", bounded(facts.host)) + ">\n";
  out += "    <properties>\n";
  // Appends to out through a reference, so the order of the calls is the order in the file.
  // Properties with no value are left out, where the JSON has null.
  const auto property = [&out](std::string_view name, std::string_view value) {
    out += "      <property" + attribute("name", name) + attribute("value", value) + "/>\n";
  };
  property("program_version", facts.program_version);
  if (facts.recorded_run) {
    property("recorded_run_started", bounded(facts.recorded_run->started));
    property("recorded_run_program_version", bounded(facts.recorded_run->program_version));
  }
  if (record.station) property("station", std::to_string(*record.station));
  property("tick_hz", number(facts.tick_hz));
  if (record.version_number) property("version_number", *record.version_number);
  if (record.stations) property("stations_present", words(record.stations->present));
  if (record.stations && record.stations->complete) {
    property("stations_absent", words(record.stations->absent()));
  }
  property("outcome", outcome_name(record));
  for (const std::string& text : notices_of(facts.notices, machine::KEY_MISMATCH)) {
    property(machine::KEY_MISMATCH, text);
  }
  out += "    </properties>\n";
  for (const TestRecord& test : record.tests) {
    // A test without a measured time shows 0.000000 here, where the JSON has null.
    out += "    <testcase" + attribute("classname", facts.program) +
           attribute("name", std::to_string(test.number) + ": " + bounded(test.title)) +
           attribute("time", seconds_text(test.seconds.value_or(0.0)));
    if (test.verdict == Verdict::failed) {
      out += ">\n      " + failure + "\n    </testcase>\n";
    } else if (test.verdict == Verdict::not_reached) {
      out += ">\n      " + skipped + "\n    </testcase>\n";
    } else if (test.verdict == Verdict::interrupted) {
      out += ">\n      " + error + "\n    </testcase>\n";
    } else {
      // Passed and reported tests both become a bare case, which JUnit readers take as a pass.
      out += "/>\n";
    }
  }
  // The same condition as in the count of cases. The two flags are never both set: the first needs
  // a run without a signal, the second a run with one. The case takes the time of the whole run.
  if (failed_outside_tests || stopped_outside_tests) {
    out += "    <testcase" + attribute("classname", facts.program) + attribute("name", "run") +
           attribute("time", seconds_text(facts.seconds)) + ">\n      " +
           (failed_outside_tests ? failure : error) + "\n    </testcase>\n";
  }
  out += "  </testsuite>\n";
  return out + "</testsuites>\n";
}

RunReport RunReport::from_environment(host::ProtectedFiles& protect) {
  RunReport report;
  // With this setting absent, finish returns 0 even for a failed run.
  if (const std::optional<std::string> status = host::environment_value(EXIT_STATUS)) {
    if (*status != OUTCOME) {
      host::refuse_setting(EXIT_STATUS, "'outcome' (exit status 1 when the run fails)", *status);
    }
    report.status_tells_outcome_ = true;
  }
  const std::optional<std::string> file = host::file_setting(RESULTS, "the name of a file");
  if (!file) return report;
  // The comparison is case sensitive: a name ending in .XML gets JSON.
  report.junit_ = file->ends_with(JUNIT_SUFFIX);
  try {
    // The file is taken up here, ahead of the run, so a refused one is reported under its
    // setting's name before any test has started.
    report.file_.emplace(protect, *file, RESULTS_FILE);
  } catch (const host::FileRefused& refused) {
    host::refuse_output(RESULTS, *file, refused.what());
  }
  report.path_ = *file;
  return report;
}

int RunReport::finish(const RunRecord& record, const RunFacts& facts) {
  // The file is moved out and the optional emptied, as a move alone would leave it engaged. A
  // second call therefore writes nothing, even after a failed write, but still returns the status.
  if (file_) {
    // Written once, whole, in place of the previous record.
    host::ReplacedFile file = std::move(*file_);
    file_.reset();
    try {
      file.replace(junit_ ? results_junit(record, facts) : results_json(record, facts));
    } catch (const std::system_error& error) {
      // Keeps the error code and adds the setting and the path, which the original error need not
      // name.
      throw std::system_error(error.code(), std::string(RESULTS) + ": cannot write to '" +
                                                host::printable(path_, host::SHOWN_FILE_MAX) + "'");
    }
  }
  // A run stopped by a signal is judged by passed alone here, unlike in outcome_name.
  return status_tells_outcome_ && !record.passed ? OUTCOME_FAILED : 0;
}

}  // namespace run
