// The programs' output as a user sees it, assembled from their fixed texts, to compare with
// what the binaries write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace expected {

inline const std::string CLEAR =
    "\x1b"
    "E";
inline const std::string REVERSE_ON =
    "\x1b"
    "p";
inline const std::string REVERSE_OFF =
    "\x1b"
    "q";

enum class Banner { a, b, c };

// The Test Station's screen up to and including test `last` passing (1 to 7).
std::string teststation_through(int last, std::uint8_t version, std::uint8_t station);
// Test `test`'s title, then its failure and banner.
std::string teststation_failure(int test, Banner banner);
std::string teststation_title(int test);
std::string teststation_heading();

// A message text as the programs show it: cut at a zero byte, 200 shown, padded to 256.
std::string shown_text(const std::string& bytes);

}  // namespace expected

namespace expected {

// The Test Station's tests 8 to 10 and its closing banner, for a complete round trip.
std::string teststation_network(const std::string& present_lines, const std::string& reply);
// A line of test 8 for a present station.
std::string present(int station);

// The Good Station's screen up to its waiting line.
std::string goodstation_waiting(int station);
// What follows the waiting line once a message came from `sender`.
std::string goodstation_received(int sender, const std::string& message);

inline const std::string BOARD_IS_OK = " *****     BOARD IS OK     *****\n";

}  // namespace expected

namespace expected {

// A run's results document (LANBOARD_RESULTS) as the program writes it on this host, with its
// start time shown as "started": "T" and each time taken as "seconds": S (by without_times).
// `verdicts` has a letter for each test reached: P passed, F failed (the run's failed test), R
// reported; the run passed when none is F, and the tests after the last one reached are not
// reached. Test 4, when reached, shows `version`, or else the emulated transporter's version;
// test 8, when the run went past it, found `present`, or else only the station itself.
struct Results {
  std::string verdicts;
  std::optional<int> station;
  std::optional<std::string> code = std::nullopt;
  std::optional<unsigned> location = std::nullopt;
  std::optional<std::vector<int>> present = std::nullopt;
  std::optional<std::string> version = std::nullopt;
  std::vector<std::string> key_mismatch = {};  // as JSON strings, quotes included
};
std::string teststation_results(const Results& results, const std::string& tick_hz);
std::string goodstation_results(const Results& results, const std::string& tick_hz);
// A document as a program wrote it, its start time replaced by T and its times taken by S,
// once each is seen to have its form.
std::string without_times(const std::string& document);
// A JSON or JUnit document as the README shows it: its start time, host and every time taken
// replaced by T, H and S, whatever they are.
std::string as_example(const std::string& document);

}  // namespace expected
