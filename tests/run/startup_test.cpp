// Both programs when they cannot start: a bad setting ends with status 2, a machine that
// cannot be set up (here: no timer, since no signal may be queued for it) with status 3; either
// way one line on standard error and nothing on standard output.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <memory>
#include <string>
#include <vector>

#include "support/named_case.h"
#include "support/process.h"

namespace {

using testing_support::PrintTo;

using std::chrono::seconds;
using testing_support::Process;
using testing_support::TempDirectory;

// Lowers this process's soft limit of one resource while it lives; a program started
// meanwhile keeps the lowered limit.
class LoweredLimit {
 public:
  LoweredLimit(int resource, rlim_t soft) : resource_(resource) {
    EXPECT_EQ(::getrlimit(resource_, &previous_), 0);
    rlimit lowered = previous_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(resource_, &lowered), 0);
  }
  ~LoweredLimit() { ::setrlimit(resource_, &previous_); }
  LoweredLimit(const LoweredLimit&) = delete;
  LoweredLimit& operator=(const LoweredLimit&) = delete;

 private:
  int resource_;
  rlimit previous_{};
};

struct StartCase {
  const char* name;
  const char* binary;
  const char* setting;  // "" for none
  bool no_timer;        // no queued signal allowed, so no interval timer can be made
  int status;
  std::string errors_start;
};

class ProgramStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ProgramStart, FailsWithOneLineOnStandardErrorAndItsOwnStatus) {
  const StartCase& start = GetParam();
  const TempDirectory directory;
  directory.write("LAN.TXT", "not to be read\r\n");
  const testing_support::PortRange ports;
  std::vector<std::string> environment = {"LANBOARD_PORT_BASE=" + std::to_string(ports.base())};
  if (*start.setting != '\0') environment.emplace_back(start.setting);
  const auto program = [&] {
    if (!start.no_timer)
      return std::make_unique<Process>(start.binary, std::vector<std::string>{}, environment,
                                       directory.path());
    const LoweredLimit no_queued_signals(RLIMIT_SIGPENDING, 0);
    return std::make_unique<Process>(start.binary, std::vector<std::string>{}, environment,
                                     directory.path());
  }();
  EXPECT_EQ(program->wait(seconds(60)), start.status);
  EXPECT_EQ(program->output(), "");
  const std::string& errors = program->errors();
  EXPECT_EQ(errors.rfind(start.errors_start, 0), 0U) << errors;
  EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ProgramStart,
    ::testing::Values(
        StartCase{"teststation_without_timer", TESTSTATION_BINARY, "", true, 3,
                  "teststation: cannot start: the periodic timer: "},
        StartCase{"goodstation_without_timer", GOODSTATION_BINARY, "", true, 3,
                  "goodstation: cannot start: the periodic timer: "},
        StartCase{"teststation_tick_rate_with_blank", TESTSTATION_BINARY, "LANBOARD_TICK_HZ= 18.2",
                  false, 2, "teststation: LANBOARD_TICK_HZ: expected ticks per second"},
        StartCase{"goodstation_station_with_blank", GOODSTATION_BINARY, "LANBOARD_STATION=0 ",
                  false, 2,
                  "goodstation: LANBOARD_STATION: expected a station number 0-63, got '0 '\n"},
        StartCase{"goodstation_fault_with_blank", GOODSTATION_BINARY,
                  "LANBOARD_FAULTS=no-board, no-interrupt", false, 2,
                  "goodstation: LANBOARD_FAULTS: cannot use ' no-interrupt'"}),
    [](const auto& test_case) { return test_case.param.name; });

}  // namespace
