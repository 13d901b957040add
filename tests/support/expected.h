// The programs' output as a user sees it, assembled from their fixed texts, to compare with
// what the binaries write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// A run's results document (LANBOARD_RESULTS) as the program writes it, with its time taken
// shown as "seconds": S. `verdicts` has a letter for each test reached: P passed, F failed
// (the run's failed test), R reported; the run passed when none is F.
struct Results {
  std::string verdicts;
  std::optional<int> station;
  std::optional<std::string> code = std::nullopt;
  std::optional<unsigned> location = std::nullopt;
};
std::string teststation_results(const Results& results, const std::string& tick_hz);
std::string goodstation_results(const Results& results, const std::string& tick_hz);
// A document as a program wrote it, its time taken replaced by S.
std::string without_seconds(const std::string& document);

}  // namespace expected
