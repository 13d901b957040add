// The end of a run and its record, written once: by the program's own end, by a machine
// failure, or by a stop signal that comes first (stop_signals.h), on that signal's thread while
// the program may still be writing to its screen. The screen is read under the same lock, so
// the record is always of one moment of it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "machine/console.h"
#include "run/results.h"
#include "run/screen_reader.h"

namespace run {

class RunEnd final : public machine::ConsoleReader {
 public:
  RunEnd(std::span<const ScreenMarker> markers, RunFacts facts);

  // The console's bytes, for the screen's record.
  void read(std::string_view bytes, bool own) override;
  // Told of each test the screen shows begun from now on (null: nobody), on the thread that
  // writes to the console, after the screen has read it.
  using TestBegun = std::function<void(int number, std::string_view title)>;
  void on_test_begun(TestBegun listener);

  // The settings were read: the tick rate, and the report, which writes the record.
  void prepared(double tick_hz, RunReport report);
  // The program's main routine starts now; its record says it started at `at`.
  void started(std::chrono::system_clock::time_point at);
  // The run is a replay of the recorded run.
  void replaying(RecordedRun recorded);
  // The program's main routine has ended.
  void ended();
  // The screen's record so far.
  RunRecord record();
  // What the devices tell besides the screen, for the machine; the record keeps them.
  machine::Notices& notices() { return notices_; }

  // The program's own end: writes its record, unless a signal wrote one, and returns the exit
  // status (RunReport::finish). Throws what finish throws.
  int finish();
  // A machine failure ended the run: writes what the screen showed, as a failed run, when the
  // main routine had started. A record that cannot be written is left unwritten: the failure
  // has been told already.
  void failed();
  // A stop signal ended the run: writes its record, outcome interrupted, unless the record is
  // written. Holds the lock from then on, so that nothing else writes or ends the program
  // before the signal ends the process. Tells on standard error, after `program`, when the
  // record cannot be written.
  void interrupted(int signal_number);

 private:
  double seconds_since_start() const;

  std::mutex mutex_;
  TestBegun test_begun_;
  machine::Notices notices_;
  ScreenReader screen_;
  RunFacts facts_;
  std::optional<RunReport> report_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  bool written_ = false;
};

}  // namespace run
