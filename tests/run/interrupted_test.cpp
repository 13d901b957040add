// A run stopped from outside keeps its record: SIGINT, SIGTERM or SIGHUP in the middle of a
// run writes its own complete record, outcome interrupted, with the tests it reached and the
// one it was in, and the program ends by that signal as it always has; SIGKILL leaves the
// previous record whole. At no moment does the file hold less than one complete record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/named_case.h"
#include "support/port_range.h"
#include "support/process.h"
#include "support/results_schemas.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing_support::file_bytes;
using testing_support::names_in;
using testing_support::PrintTo;
using testing_support::Process;
using testing_support::TempDirectory;

constexpr const char* PREVIOUS = "the previous run's record\n";

struct StopCase {
  const char* name;
  const char* binary;
  const char* waiting;  // what the program shows once it waits
  int signal_number;
  const char* results;             // the file's name: JSON, or JUnit for ".xml"
  std::vector<std::string> holds;  // what the record says; empty: the previous record is kept
};

class StoppedRun : public ::testing::TestWithParam<StopCase> {};

// The Test Station in test 9, which waits for a station 0 that is not there, or the Good Station
// waiting for a message, is stopped.
TEST_P(StoppedRun, WritesItsOwnRecordOrKeepsThePreviousOne) {
  const StopCase& c = GetParam();
  const TempDirectory folder;
  folder.write("LAN.TXT", "the text of this station\r\n");
  folder.write(c.results, PREVIOUS);
  const testing_support::PortRange ports;
  Process program(c.binary, {},
                  {"LANBOARD_PORT_BASE=" + std::to_string(ports.base()),
                   std::string("LANBOARD_RESULTS=") + c.results},
                  folder.path());
  ASSERT_TRUE(program.wait_for_output(c.waiting, std::chrono::milliseconds(60000)))
      << program.output() << program.errors();
  EXPECT_EQ(file_bytes(folder.path() / c.results), PREVIOUS) << "kept while the run goes on";
  program.send(c.signal_number);
  EXPECT_EQ(program.wait(seconds(30)), -1);
  EXPECT_EQ(program.signal(), c.signal_number) << "ends by the signal: a shell sees 128 + it";
  EXPECT_EQ(program.errors(), "");
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"LAN.TXT", c.results}))
      << "no new file left beside it";
  const std::string record = file_bytes(folder.path() / c.results);
  if (c.holds.empty()) {
    EXPECT_EQ(record, PREVIOUS);
    return;
  }
  for (const std::string& part : c.holds) {
    EXPECT_NE(record.find(part), std::string::npos) << part << "\nin:\n" << record;
  }
  if (const std::optional<std::string> missing =
          testing_support::schema_check_missing(folder.path() / c.results)) {
    GTEST_SKIP() << *missing;
  }
  EXPECT_EQ(testing_support::schema_complaints(folder.path() / c.results), "");
}

const std::vector<std::string> INTERRUPTED_IN_TEST_9 = {
    "\"verdict\": \"passed\"",
    "{\"number\": 8, \"title\": \"Send echo packets to all stations\", \"verdict\": \"reported\"",
    "{\"number\": 9, \"title\": \"Send a message to station 0\", \"verdict\": \"interrupted\"",
    "{\"number\": 10, \"title\": \"Wait for a message from another station\", \"verdict\": "
    "\"not_reached\"",
    "\"failed_test\": null",
    "\"outcome\": \"interrupted\""};

constexpr const char* TEST_9 = " TEST 9 ::: ";
constexpr const char* GOOD_STATION_WAITS = " Waiting for a message from another station\n";

INSTANTIATE_TEST_SUITE_P(
    Signals, StoppedRun,
    ::testing::Values(
        StopCase{"sigint", TESTSTATION_BINARY, TEST_9, SIGINT, "results.json",
                 INTERRUPTED_IN_TEST_9},
        StopCase{"sigterm", TESTSTATION_BINARY, TEST_9, SIGTERM, "results.json",
                 INTERRUPTED_IN_TEST_9},
        StopCase{"sighup", TESTSTATION_BINARY, TEST_9, SIGHUP, "results.json",
                 INTERRUPTED_IN_TEST_9},
        StopCase{"goodstation_sigterm",
                 GOODSTATION_BINARY,
                 GOOD_STATION_WAITS,
                 SIGTERM,
                 "results.json",
                 {"{\"number\": 1, \"title\": \"Power up initialisation of board\", "
                  "\"verdict\": \"passed\"",
                  "{\"number\": 2, \"title\": \"Wait for a message from another station\", "
                  "\"verdict\": \"interrupted\"",
                  "\"verdict\": \"not_reached\"", "\"outcome\": \"interrupted\""}},
        StopCase{
            "sigterm_junit",
            TESTSTATION_BINARY,
            TEST_9,
            SIGTERM,
            "results.xml",
            {"failures=\"0\" errors=\"1\"", "<property name=\"outcome\" value=\"interrupted\"/>",
             "name=\"9: Send a message to station 0\"",
             "<error message=\"stopped by SIGTERM\" type=\"interrupted\"/>",
             "<skipped>not reached: the run was stopped by SIGTERM</skipped>"}},
        StopCase{"sigkill", TESTSTATION_BINARY, TEST_9, SIGKILL, "results.json", {}}),
    [](const auto& test_case) { return test_case.param.name; });

// While runs replace the record one after another, a reader never finds the file missing,
// empty or cut short: it is always one whole record, the previous one or a new one.
TEST(RecordsReplaced, AReaderAlwaysFindsOneWholeRecord) {
  const TempDirectory folder;
  const fs::path file = folder.path() / "results.json";
  folder.write("results.json", "{\"previous\": true}\n");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string record = file_bytes(file);
      if (!record.starts_with("{") || !record.ends_with("}\n")) ++partial;
      ++reads;
    }
  });
  for (int run = 0; run < 30; ++run) {
    const testing_support::Finished finished = testing_support::run_program(
        TESTSTATION_BINARY,
        {"LANBOARD_FAULTS=no-board", "LANBOARD_TICK_HZ=10000", "LANBOARD_RESULTS=results.json"},
        folder.path(), seconds(30));
    EXPECT_EQ(finished.status, 0) << finished.errors;
  }
  done.store(true);
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"results.json"});
}

}  // namespace
