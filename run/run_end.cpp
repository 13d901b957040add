/*
 * Collects what a run shows and the facts around it, and has them written as one record. Console
 * bytes pass under the mutex to the screen reader, while start-up adds the tick rate, the report
 * and the start time. The program's end, a machine failure and a stop signal may each want to
 * write; `written_` tells the last two that it is too late. finish() uses the report unchecked, so
 * prepared() has to come first.
 */
#include "run/run_end.h"

#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "run/stop_signals.h"

namespace run {

RunEnd::RunEnd(std::span<const ScreenMarker> markers, RunFacts facts)
    : screen_(markers), facts_(std::move(facts)) {}

void RunEnd::read(std::string_view bytes, bool own) {
  // Copies, since the listener runs after the lock is released, when another read may move the
  // reader's vector. Called under the lock, a listener that asked for record() would deadlock.
  std::vector<TestRecord> begun;
  TestBegun listener;
  {
    const std::lock_guard lock(mutex_);
    const std::size_t before = screen_.tests_begun();
    screen_.read(bytes, own);
    if (!test_begun_ || screen_.tests_begun() == before) return;
    for (std::size_t i = before; i < screen_.tests_begun(); ++i) {
      begun.push_back(screen_.test_begun(i));
    }
    listener = test_begun_;
  }
  for (const TestRecord& test : begun) listener(test.number, test.title);
}

void RunEnd::on_test_begun(TestBegun listener) {
  const std::lock_guard lock(mutex_);
  test_begun_ = std::move(listener);
}

void RunEnd::prepared(double tick_hz, RunReport report) {
  const std::lock_guard lock(mutex_);
  facts_.tick_hz = tick_hz;
  report_.emplace(std::move(report));
}

void RunEnd::started(std::chrono::system_clock::time_point at) {
  const std::lock_guard lock(mutex_);
  started_ = std::chrono::steady_clock::now();
  facts_.started = at;
}

void RunEnd::replaying(RecordedRun recorded) {
  const std::lock_guard lock(mutex_);
  facts_.recorded_run = std::move(recorded);
}

void RunEnd::ended() {
  const std::lock_guard lock(mutex_);
  screen_.end();
  facts_.seconds = seconds_since_start();
}

RunRecord RunEnd::record() {
  const std::lock_guard lock(mutex_);
  return screen_.record();
}

double RunEnd::seconds_since_start() const {
  // A stop signal may come after prepared() but before started(): its record then has 0 seconds.
  if (!started_) return 0.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - *started_).count();
}

int RunEnd::finish() {
  const std::lock_guard lock(mutex_);
  // Set before the writing: when finish() throws, failed() finds it set and does not write again.
  written_ = true;
  facts_.notices = notices_.posted();
  return report_->finish(screen_.record(), facts_);
}

void RunEnd::failed() {
  const std::lock_guard lock(mutex_);
  if (written_ || !report_ || !started_) return;
  written_ = true;
  facts_.notices = notices_.posted();
  facts_.seconds = seconds_since_start();
  try {
    static_cast<void>(report_->finish(screen_.record(), facts_));
  } catch (const std::exception&) {
    // the results file failed too: the machine's failure has been told
  }
}

void RunEnd::interrupted(int signal_number) {
  mutex_.lock();  // never unlocked: the signal ends the process next
  if (written_ || !report_) return;
  written_ = true;
  facts_.notices = notices_.posted();
  facts_.seconds = seconds_since_start();
  try {
    static_cast<void>(report_->finish(screen_.record(signal_name(signal_number)), facts_));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%.*s: stopped by %.*s: %s\n", static_cast<int>(facts_.program.size()),
                 facts_.program.data(), static_cast<int>(signal_name(signal_number).size()),
                 signal_name(signal_number).data(), error.what());
  }
}

}  // namespace run
