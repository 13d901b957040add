// A run's record as a file that a script reads (LANBOARD_RESULTS: JSON, or JUnit XML for a
// name ending ".xml"), and an exit status that tells the outcome (LANBOARD_EXIT_STATUS=outcome:
// 0 when the run ended with its success line, 1 when it did not). Both are off unless set; then
// the program runs and prints exactly as without them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/guarded_file.h"
#include "host/record_output.h"
#include "machine/notices.h"
#include "run/screen_reader.h"

namespace run {

inline constexpr int OUTCOME_FAILED = 1;

// The JSON record's name for itself, and its version: a change that removes or renames a field
// or a value gives a new version; one that adds a field keeps it.
inline constexpr std::string_view RESULTS_FORMAT = "lanboard-results";
inline constexpr int RESULTS_FORMAT_VERSION = 1;

// Of a replay: the run it replays, as its recording's header tells it.
struct RecordedRun {
  std::string started;  // as utc_time() shows it
  std::string program_version;
};

// What start-up knows of the run besides its screen.
struct RunFacts {
  std::string_view program;
  double tick_hz;
  double seconds;
  std::string_view program_version = {};
  std::chrono::system_clock::time_point started = {};
  std::string host = {};
  // What the devices told besides the screen; those of kind "key_mismatch" are the record's
  // field of that name.
  std::vector<machine::Notice> notices = {};
  std::optional<RecordedRun> recorded_run = std::nullopt;  // a replay's
};

std::string results_json(const RunRecord& record, const RunFacts& facts);
std::string results_junit(const RunRecord& record, const RunFacts& facts);

// A time in UTC to the second: "2026-12-24T18:05:09Z", or without the zone's Z as the JUnit
// schema's timestamp takes it.
std::string utc_time(std::chrono::system_clock::time_point time, bool zone = true);
// This host's name as gethostname gives it, or "" when it gives none.
std::string host_name();

// Any bytes as a JSON string, quotes included: valid UTF-8 whatever they hold (a byte from
// 0x80 up, or a control byte, as its \u escape).
std::string json_string(std::string_view text);
// Any bytes as XML character data or an attribute value: markup characters as entities, a
// byte from 0x80 up as its character reference, a control byte that XML cannot carry as U+FFFD.
std::string xml_text(std::string_view text);

class RunReport {
 public:
  // Reads LANBOARD_RESULTS and LANBOARD_EXIT_STATUS. The results file is resolved and checked
  // now, the guarded way (host/guarded_file.h), away from the `protect` files, and added to
  // them; one that cannot be used is a bad setting (SettingError). The file itself is left as it
  // is: the previous record stays whole until the new one replaces it.
  static RunReport from_environment(host::ProtectedFiles& protect);

  // Writes the results when they were asked for, once (std::system_error when they cannot be:
  // the previous record is then as it was), and returns the exit status of a run that ended
  // this way.
  int finish(const RunRecord& record, const RunFacts& facts);

 private:
  RunReport() = default;

  std::optional<host::ReplacedFile> file_;
  std::string path_;  // as the setting named it
  bool junit_ = false;
  bool status_tells_outcome_ = false;
};

}  // namespace run
