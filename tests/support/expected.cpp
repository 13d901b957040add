/*
 * Assembles the screen text and the results document a run should produce, so that a test can
 * compare whole strings. The screen functions return pieces that join end to end:
 * teststation_through stops where teststation_failure or teststation_network carries on, and they
 * share one table of titles. Both results functions go through one builder, which derives every
 * field from the verdict letters and the few facts in Results. It writes T and S where times would
 * stand, so a program's own document has to pass through without_times before the two can be
 * equal.
 */
#include "support/expected.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string_view>
#include <utility>
#include <vector>

#include "emuboard/device/result_codes.h"

namespace expected {
namespace {

// Indexed by test number, so the empty entry at 0 keeps test 1 at index 1. The uneven spacing and
// tabs are part of the compared text.
const std::string TITLES[] = {
    "",
    " TEST 1 ::: Testing LAN board counters             ",
    " TEST 2 ::: Testing LAN board memory  stage 1      ",
    " TEST 3 ::: Testing LAN board memory  stage 2      ",
    " TEST 4 ::: Attempt to read LAN version number  =  ",
    " TEST 5 ::: Attempt to initialise LAN board        ",
    " TEST 6 ::: Test board interrupt                   ",
    " TEST 7 ::: Test Wire Modification\t\t    ",
    " TEST 8 ::: Send echo packets to all stations \n\n",
    " TEST 9 ::: Send a message to station 0\n\n",
    " TEST 10 ::: Wait for a message from another station\n\n",
};

// Upper case without prefix or leading zero: 0x0A gives "A".
std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

std::string passed(int test) { return TITLES[test] + REVERSE_ON + "PASSED\n" + REVERSE_OFF; }

}  // namespace

std::string teststation_heading() {
  return CLEAR + " Kavrion Transporter Test Program     Test Station      v2.2\n\n\n";
}

std::string teststation_title(int test) { return TITLES[test]; }

// Ends after the last passed test, so a failure in test 3 is teststation_through(2, ...) followed
// by teststation_failure(3, ...). With `last` 0 only the heading remains.
std::string teststation_through(int last, std::uint8_t version, std::uint8_t station) {
  std::string screen = teststation_heading();
  for (int test = 1; test <= last; ++test) {
    // Test 4 shows the number it read in place of a PASSED mark.
    if (test == 4) {
      screen += TITLES[4] + hex(version) + " \n\n";
    } else {
      screen += passed(test);
    }
    if (test == 5) {
      // to_string takes the station as an int, so station 5 prints as the digit 5 and not as a
      // character code.
      screen += " The station number is" + std::string(29, ' ') + std::to_string(station) + "\n\n";
    }
  }
  return screen;
}

// The three banners differ only in the spaces around the words, which an exact comparison still
// notices.
std::string teststation_failure(int test, Banner banner) {
  const char* spacing = banner == Banner::a   ? "    BOARD HAS FAILED    "
                        : banner == Banner::b ? "     BOARD HAS FAILED     "
                                              : "    BOARD HAS FAILED     ";
  return TITLES[test] + REVERSE_ON + "FAILED\n" + REVERSE_OFF + "\n\n *****" + spacing + "*****";
}

std::string shown_text(const std::string& bytes) {
  // Without a zero byte find gives npos, and substr then keeps the whole text.
  std::string text = bytes.substr(0, bytes.find('\0'));
  text = text.substr(0, std::min<std::size_t>(text.size(), 200));
  // The cut to 200 comes first, so the count of spaces is at least 56 and can't wrap below zero.
  // "abc" gets 253 spaces.
  return text + std::string(256 - text.size(), ' ');
}

}  // namespace expected

namespace expected {

std::string present(int station) {
  return "**** Station     " + std::to_string(station) + "        is PRESENT\n\n";
}

std::string teststation_network(const std::string& present_lines, const std::string& reply) {
  return teststation_title(8) + present_lines + teststation_title(9) + "Data transmitted OK\n" +
         teststation_title(10) + "Received a message from 0 \n" + shown_text(reply) + "\n" +
         "\nEnd of message\n" + BOARD_IS_OK;
}

std::string goodstation_waiting(int station) {
  return CLEAR + " Kavrion Transporter Test Program - Good Station  v2.1 \n\n\n" +
         " Power up initialisation of board                  " + REVERSE_ON + "PASSED\n\n" +
         REVERSE_OFF + " Station initialised number is" + std::string(21, ' ') +
         std::to_string(station) + "\n\n" + " Waiting for a message from another station\n\n";
}

std::string goodstation_received(int sender, const std::string& message) {
  return " Received a message from Station" + std::string(18, ' ') + std::to_string(sender) +
         " \n" + shown_text(message) + "\n" + "End of message\n";
}

}  // namespace expected

namespace expected {
namespace {

// A title's position plus one is its test number in the document, and the length of the list sets
// how many entries are written.
const std::vector<std::string> TEST_STATION_TESTS = {
    "Testing LAN board counters",       "Testing LAN board memory stage 1",
    "Testing LAN board memory stage 2", "Attempt to read LAN version number",
    "Attempt to initialise LAN board",  "Test board interrupt",
    "Test Wire Modification",           "Send echo packets to all stations",
    "Send a message to station 0",      "Wait for a message from another station",
};
const std::vector<std::string> GOOD_STATION_STEPS = {
    "Power up initialisation of board",
    "Wait for a message from another station",
    "Answer the sender with LAN.TXT",
};

// Strings get quotes but no escaping, so a value must not hold a quote or backslash. Numbers are
// written bare.
template <typename T>
std::string or_null(const std::optional<T>& value) {
  if (!value) return "null";
  if constexpr (std::is_same_v<T, std::string>) {
    return "\"" + *value + "\"";
  } else {
    return std::to_string(*value);
  }
}

// {3, 7} gives "[3, 7]", and an empty list "[]".
std::string numbers(const std::vector<int>& list) {
  std::string out = "[";
  for (std::size_t index = 0; index < list.size(); ++index) {
    out += (index == 0 ? "" : ", ") + std::to_string(list[index]);
  }
  return out + "]";
}

std::string host() {
  char name[256] = {};
  // The last byte is left out of the size and stays zero, so a name that fills the buffer is still
  // terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// `tick_hz` goes in as given, so the caller passes it already in its JSON form. For the Test
// Station, verdicts "PF" give test 1 passed, test 2 failed, tests 3 to 10 not_reached with null
// seconds, failed_test 2 and outcome failed.
std::string results(const char* program, const std::vector<std::string>& titles, const Results& run,
                    const std::string& tick_hz) {
  const bool sweeps = std::string_view(program) == "teststation";
  std::string out = std::string("{\n  \"format\": \"lanboard-results\",\n");
  out += "  \"format_version\": 1,\n";
  out += std::string("  \"program\": \"") + program + "\",\n";
  out += "  \"program_version\": \"" LANBOARD_VERSION "\",\n";
  out += "  \"started\": \"T\",\n";
  out += "  \"host\": \"" + host() + "\",\n";
  out += "  \"recorded_run\": null,\n";
  out += "  \"station\": " + or_null(run.station) + ",\n";
  out += "  \"tick_hz\": " + tick_hz + ",\n  \"tests\": [";
  std::optional<int> failed;
  for (std::size_t test = 0; test < titles.size(); ++test) {
    // Tests past the end of `verdicts` get N, which the header doesn't list as a letter and which
    // leads to not_reached.
    const char letter = test < run.verdicts.size() ? run.verdicts[test] : 'N';
    if (letter == 'F') failed = static_cast<int>(test + 1);
    out += test == 0 ? "\n" : ",\n";
    out += "    {\"number\": " + std::to_string(test + 1) + ", \"title\": \"" + titles.at(test) +
           "\", \"verdict\": \"" +
           (letter == 'P'   ? "passed"
            : letter == 'F' ? "failed"
            : letter == 'R' ? "reported"
                            : "not_reached") +
           "\", \"seconds\": " + (letter == 'N' ? "null" : "S") + "}";
  }
  out += "\n  ],\n";
  std::optional<std::string> version;
  // Four letters mean that test 4 was reached; before that, and for the Good Station, the version
  // is null.
  if (sweeps && run.verdicts.size() >= 4) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", emuboard::TRANSPORTER_VERSION);
    version = run.version.value_or(hex);
  }
  out += "  \"version_number\": " + or_null(version) + ",\n";
  std::vector<int> present = run.present.value_or(std::vector<int>{run.station.value_or(0)});
  const bool swept = sweeps && run.verdicts.size() >= 8;
  // A failure in test 8 itself leaves the sweep unfinished, so the stations found are listed but
  // the absent ones are null. Eight letters ending in F give that case; a ninth letter, or no F,
  // makes the sweep complete.
  const bool complete = sweeps && (run.verdicts.size() >= 9 || !failed);
  std::vector<int> absent;
  for (int station = 0; station < 64; ++station) {
    if (std::find(present.begin(), present.end(), station) == present.end()) {
      absent.push_back(station);
    }
  }
  out += "  \"stations_present\": " + (swept ? numbers(present) : "null") + ",\n";
  out += "  \"stations_absent\": " + (swept && complete ? numbers(absent) : "null") + ",\n";
  out += "  \"failed_test\": " + or_null(failed) + ",\n";
  out += "  \"code\": " + or_null(run.code) + ",\n";
  out += "  \"location\": " + or_null(run.location) + ",\n";
  out += std::string("  \"outcome\": \"") + (failed ? "failed" : "passed") + "\",\n";
  out += "  \"key_mismatch\": [";
  for (std::size_t i = 0; i < run.key_mismatch.size(); ++i) {
    out += (i == 0 ? "" : ", ") + run.key_mismatch[i];
  }
  out += "],\n";
  return out + "  \"seconds\": S\n}\n";
}

}  // namespace

std::string teststation_results(const Results& run, const std::string& tick_hz) {
  return results("teststation", TEST_STATION_TESTS, run, tick_hz);
}

std::string goodstation_results(const Results& run, const std::string& tick_hz) {
  return results("goodstation", GOOD_STATION_STEPS, run, tick_hz);
}

std::string without_times(const std::string& document) {
  // The pattern insists on six decimals, so a time in another form stays in place and the
  // comparison fails. The character after the number is captured and put back: "seconds":
  // 0.012345, becomes "seconds": S, and a null is untouched.
  static const std::regex SECONDS("\"seconds\": [0-9]+\\.[0-9]{6}([,}\n])");
  static const std::regex STARTED(
      "\"started\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"");
  return std::regex_replace(std::regex_replace(document, SECONDS, "\"seconds\": S$1"), STARTED,
                            "\"started\": \"T\"");
}

std::string as_example(const std::string& document) {
  // Looser than without_times, since the aim is to blank the values and not to check them. The
  // first three patterns fit JSON and the rest XML attributes, so one list serves both kinds of
  // document.
  static const std::pair<std::regex, const char*> FACTS[] = {
      {std::regex("\"seconds\": [0-9.]+"), "\"seconds\": S"},
      {std::regex("\"started\": \"[^\"]*\""), "\"started\": \"T\""},
      {std::regex("\"host\": \"[^\"]*\""), "\"host\": \"H\""},
      {std::regex(" time=\"[0-9.]+\""), " time=\"S\""},
      {std::regex(" timestamp=\"[^\"]*\""), " timestamp=\"T\""},
      {std::regex(" hostname=\"[^\"]*\""), " hostname=\"H\""},
  };
  std::string out = document;
  for (const auto& [pattern, replacement] : FACTS)
    out = std::regex_replace(out, pattern, replacement);
  return out;
}

}  // namespace expected
