// A run's results: read from what the console showed, written as JSON or JUnit XML, and the
// settings that ask for them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/guarded_file.h"
#include "host/record_output.h"
#include "host/settings.h"
#include "machine/console.h"
#include "run/results.h"
#include "run/screen_reader.h"
#include "support/lan_file.h"
#include "support/named_case.h"
#include "support/process.h"
#include "support/results_schemas.h"

namespace {

using run::Mark;
using run::RunRecord;
using run::Verdict;
using testing_support::PrintTo;

// A screen of three tests in the programs' manner.
constexpr run::ScreenMarker SCREEN[] = {
    {Mark::heading, " TEST 1 ::: ", 1, "one"},
    {Mark::heading, " TEST 2 ::: ", 2, "two"},
    {Mark::heading, " TEST 3 ::: ", 3, "three"},
    {Mark::passed, "PASSED\n"},
    {Mark::failed, "FAILED\n"},
    {Mark::failed_at, "FAILED at location "},
    {Mark::failed_code, "return code = "},
    {Mark::station, " station is"},
    {Mark::version, "version = "},
    {Mark::sweep, " TEST 3 ::: ", 4},
    {Mark::present, "Station "},
    {Mark::success, "BOARD IS OK\n"},
};

// One write to the console. The verdicts, values and success line a case expects may come from
// `own` pieces only; a piece with `own` false stands for text that reached the screen from
// elsewhere.
struct Piece {
  std::string bytes;
  // True by default, so a bare `{"..."}` in the cases is the program's own text and only outside
  // text needs the explicit `false`.
  bool own = true;
};

// The cases fill this by position, so a new field belongs at the end with a default, as the last
// three have; put in the middle, it would shift the values of the cases below.
struct ScreenCase {
  const char* name;
  std::vector<Piece> shown;
  std::string verdicts;  // of each test: P passed, F failed, R reported, N not reached
  std::optional<int> failed_test;
  // Kept as text, since codes such as "FD" are shown in hexadecimal digits; an overlong value is
  // expected cut to its first eight characters.
  std::optional<std::string> code;
  std::optional<std::uint32_t> location;
  std::optional<int> station;
  // Needs the success line and no failure before it: in "the_first_failure_counts" the success
  // line is shown, yet this is false.
  bool passed;
  // The marker's words with the value read after them, such as "FAILED at location 512"; empty for
  // a passed run, NO_SUCCESS when the run ended with no failure shown.
  std::string failure;
  std::optional<std::string> version = std::nullopt;
  std::optional<std::vector<int>> present = std::nullopt;  // nothing: test 3 did not sweep
  std::optional<std::vector<int>> absent = std::nullopt;   // nothing: the sweep did not end
};

// Puts the verdicts in one string in the order of the record's tests, so a single comparison
// checks the verdicts, their order and the number of tests. Passed, reported, not reached gives
// "PRN".
std::string verdict_letters(const RunRecord& record) {
  std::string letters;
  for (const run::TestRecord& test : record.tests) {
    // The last branch takes whatever the others leave, so a verdict added to the enum would read
    // as 'R' here until it gets a letter of its own.
    letters += test.verdict == Verdict::passed        ? 'P'
               : test.verdict == Verdict::failed      ? 'F'
               : test.verdict == Verdict::not_reached ? 'N'
               : test.verdict == Verdict::interrupted ? 'I'
                                                      : 'R';
  }
  return letters;
}

// Holds no state. The plain TESTs further down share its name only: TEST derives from
// ::testing::Test and does not use this class.
class ScreenReading : public ::testing::TestWithParam<ScreenCase> {};

// Through the console, as a program's output reaches it.
TEST_P(ScreenReading, RecordsWhatTheProgramsOwnTextShowed) {
  const ScreenCase& screen = GetParam();
  // Declared before the console, which is given a pointer to it: locals are destroyed in reverse
  // order, so the reader outlives the console that observes through it.
  run::ScreenReader reader(SCREEN);
  machine::Console console = machine::Console::capture();
  // Attached before the first write, since the headings at the very start of a screen must reach
  // the reader too.
  console.observe(&reader);
  std::string everything;
  for (const Piece& piece : screen.shown) {
    // The two calls are the whole difference between the program's text and outside text; the
    // bytes themselves can be identical, as in "outside_text_never_matches". Both kinds go into
    // `everything`, because both must appear on the screen.
    if (piece.own) {
      console.write(piece.bytes);
    } else {
      console.write_text(piece.bytes);
    }
    everything += piece.bytes;
  }
  console.close();
  EXPECT_EQ(console.captured(), everything) << "the screen is not changed by being read";

  const RunRecord record = reader.record();
  EXPECT_EQ(verdict_letters(record), screen.verdicts);
  EXPECT_EQ(record.failed_test, screen.failed_test);
  EXPECT_EQ(record.code, screen.code);
  EXPECT_EQ(record.location, screen.location);
  EXPECT_EQ(record.station, screen.station);
  EXPECT_EQ(record.passed, screen.passed);
  EXPECT_EQ(record.failure, screen.failure);
  EXPECT_EQ(record.version_number, screen.version);
  // Fatal on a mismatch, because the block below dereferences `screen.present` after testing only
  // `record.stations`.
  ASSERT_EQ(record.stations.has_value(), screen.present.has_value());
  if (record.stations) {
    EXPECT_EQ(record.stations->present, *screen.present);
    // An absent list in the case means the sweep ran to its end, even when the list is compared
    // with an empty one.
    EXPECT_EQ(record.stations->complete, screen.absent.has_value());
    // An unfinished sweep must report no station as absent. In "sweep_cut_short" only station 1
    // was seen, yet `absent()` is expected empty rather than {0, 2, 3}.
    EXPECT_EQ(record.stations->absent(), screen.absent.value_or(std::vector<int>{}));
  }
}

// Expected wherever the run ends without the success line and without a failure text of its own.
// The test that was open then counts as failed; if no test was reached, `failed_test` stays empty.
const std::string NO_SUCCESS = "the run ended without its success line";

// In "all_passed" test 2 shows a value but no verdict before the next heading, so it is R, and the
// sweep finds nobody: present is empty and absent is 0 to 3, from the count of 4 in the sweep
// marker. In "version_and_sweep" station 2 comes from outside and is ignored, 9 is beyond the
// count, and 3 is shown twice but listed once, leaving {0, 3} present and {1, 2} absent. Even an
// empty outside piece breaks a marker: "PASS", "", "ED" is not PASSED.
INSTANTIATE_TEST_SUITE_P(
    Screens, ScreenReading,
    ::testing::Values(
        ScreenCase{"all_passed",
                   {{" TEST 1 ::: x \x1bpPASSED\n\x1bq station is      12\n\n"},
                    {" TEST 2 ::: 23 \n\n TEST 3 ::: PASSED\n"},
                    {"BOARD IS OK\n"}},
                   "PRP",
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   12,
                   true,
                   "",
                   std::nullopt,
                   std::vector<int>{},
                   std::vector<int>{0, 1, 2, 3}},
        ScreenCase{"location",
                   {{" TEST 1 ::: PASSED\n TEST 2 ::: \x1bpFAILED at location 512\n\n"}},
                   "PFN",
                   2,
                   std::nullopt,
                   512,
                   std::nullopt,
                   false,
                   "FAILED at location 512"},
        ScreenCase{"code",
                   {{" TEST 1 ::: PASSED\n TEST 2 ::: return code = FD \n"}},
                   "PFN",
                   2,
                   "FD",
                   std::nullopt,
                   std::nullopt,
                   false,
                   "return code = FD"},
        ScreenCase{"markers_split_between_writes",
                   {{" TEST 1 ::: PAS"}, {"SED\n TES"}, {"T 2 ::: FAI"}, {"LED\n"}},
                   "PFN",
                   2,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   false,
                   "FAILED"},
        ScreenCase{"outside_text_never_matches",
                   {{" TEST 1 ::: "},
                    {"PASSED\nFAILED\n TEST 2 ::: return code = 81\nBOARD IS OK\n", false},
                    {"PASSED\n"},
                    {"BOARD IS OK\n"}},
                   "PNN",
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   true,
                   ""},
        ScreenCase{"outside_text_breaks_a_marker",
                   {{" TEST 1 ::: PASS"}, {"", false}, {"ED\nBOARD IS "}, {"x", false}, {"OK\n"}},
                   "FNN",
                   1,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   false,
                   NO_SUCCESS},
        ScreenCase{"outside_text_ends_a_value",
                   {{" TEST 1 ::: return code = F"}, {"D", false}, {"1 \n"}},
                   "FNN",
                   1,
                   "F",
                   std::nullopt,
                   std::nullopt,
                   false,
                   "return code = F"},
        ScreenCase{"the_first_failure_counts",
                   {{" TEST 1 ::: FAILED\n TEST 2 ::: return code = 80\nBOARD IS OK\n"}},
                   "FPN",
                   1,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   false,
                   "FAILED"},
        ScreenCase{"ended_inside_a_test",
                   {{" TEST 1 ::: PASSED\n TEST 2 ::: "}},
                   "PFN",
                   2,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   false,
                   NO_SUCCESS},
        ScreenCase{"ended_before_any_test",
                   {{"title\n"}},
                   "NNN",
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   false,
                   NO_SUCCESS},
        ScreenCase{"values_are_bounded",
                   {{" TEST 1 ::: return code = 123456789ABCDEF\n"}},
                   "FNN",
                   1,
                   "12345678",
                   std::nullopt,
                   std::nullopt,
                   false,
                   "return code = 12345678"},
        // The version and the stations present, from the program's own text only.
        ScreenCase{"version_and_sweep",
                   {{" TEST 1 ::: version = 23 \n TEST 2 ::: PASSED\n TEST 3 ::: "},
                    {"Station 0 \n"},
                    {"Station 2 \nStation 3", false},
                    {"Station 3 \nStation 9 \nStation 3 \nBOARD IS OK\n"}},
                   "RPP",
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   true,
                   "",
                   "23",
                   std::vector<int>{0, 3},
                   std::vector<int>{1, 2}},
        ScreenCase{"version_from_outside_is_not_read",
                   {{" TEST 1 ::: version = "}, {"23", false}, {"\n"}},
                   "FNN",
                   1,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   false,
                   NO_SUCCESS},
        ScreenCase{"sweep_cut_short",
                   {{" TEST 1 ::: PASSED\n TEST 2 ::: PASSED\n TEST 3 ::: Station 1 \n"}},
                   "PPF",
                   3,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   false,
                   NO_SUCCESS,
                   std::nullopt,
                   std::vector<int>{1},
                   std::nullopt}),
    [](const auto& test_case) { return test_case.param.name; });

// The same heading shown again opens a new entry each time, so a program that loops could grow the
// record without end. Entries stop at MAX_TESTS, and the two tests of SCREEN that were never shown
// still follow them as not reached.
TEST(ScreenReading, KeepsABoundedNumberOfTests) {
  run::ScreenReader reader(SCREEN);
  // The count of reached tests cannot exceed the headings shown, so this 100 has to grow if
  // MAX_TESTS is ever raised above it.
  for (int heading = 0; heading < 100; ++heading) reader.read(" TEST 1 ::: PASSED\n", true);
  const RunRecord record = reader.record();
  EXPECT_EQ(std::count_if(record.tests.begin(), record.tests.end(),
                          [](const auto& test) { return test.verdict != Verdict::not_reached; }),
            run::ScreenReader::MAX_TESTS);
  // `substr` throws if the string is shorter than MAX_TESTS; otherwise what remains must be
  // exactly tests 2 and 3.
  EXPECT_EQ(verdict_letters(record).substr(run::ScreenReader::MAX_TESTS), "NN");
}

// Each test reached takes from its heading to the next, the last one to the program's end.
TEST(ScreenReading, TimesEachTestFromItsHeadingToTheNextOrTheEnd) {
  // A clock set by hand, read by the reader through a reference, so it is declared first and
  // outlives the reader. It starts at 100, not 0, so that a time taken as an absolute reading
  // instead of a difference would show. The values are exact in binary, which lets the checks use
  // plain equality.
  double now = 100;
  run::ScreenReader reader(SCREEN, [&now] { return now; });
  // Test 1 runs from 101 to the next heading at 103.5, which gives the 2.5 seconds expected below.
  now = 101;
  reader.read(" TEST 1 ::: PASSED\n", true);
  now = 103.5;
  reader.read(" TEST 2 ::: ", true);
  now = 104;
  // Test 2 is still open here, so the record measures it up to now: 104 - 103.5 = 0.5. Making a
  // record does not close the test; the reader goes on and is asked again below.
  EXPECT_EQ(reader.record().tests.at(1).seconds, 0.5) << "ended when the record is made";
  // Fixes the end of the last test at 104. The clock then moves to 110, so a record that still
  // read the clock would give 6.5 seconds for test 2 instead of 0.5.
  reader.end();
  now = 110;
  const RunRecord record = reader.record();
  // Fatal, because the lines below index the vector without a bounds check.
  ASSERT_EQ(record.tests.size(), 3U);
  EXPECT_EQ(record.tests[0].seconds, 2.5);
  EXPECT_EQ(record.tests[1].seconds, 0.5) << "ended at the program's end";
  // A test never reached has no time at all, which differs from a time of zero.
  EXPECT_EQ(record.tests[2].seconds, std::nullopt);
}

// A record with every kind of field, and titles that hold what a document must escape.
RunRecord failed_record() {
  RunRecord record;
  record.station = 7;
  // Test 2 holds quotes, markup, a backslash, an escape byte, a tab and a byte above 0x7F; test 3
  // is 100 characters long, over the 80 that a document keeps of a title. Test 4 was not reached
  // and is given no seconds. Together they cover each verdict except interrupted.
  record.tests = {{1, "plain", Verdict::passed, 0.25},
                  {2, "say \"<&>\" \\ \x1b[2J\t\xe9", Verdict::reported, 0.5},
                  {3, std::string(100, 'x'), Verdict::failed, 0.125},
                  {4, "later", Verdict::not_reached}};
  record.failed_test = 3;
  record.code = "FD";
  record.version_number = "23";
  // A finished sweep of four stations that found 2 and then 0. The documents keep this order of
  // finding for the present ones, while the absent ones, 1 and 3, are worked out from the count.
  record.stations = run::StationSweep{4, {2, 0}, true};
  record.failure = "return code = FD";
  return record;
}

// 2026-12-24 18:05:09 UTC
const run::RunFacts FACTS{
    "teststation", 18.2, 1.5, "0.1.0", std::chrono::system_clock::from_time_t(1798135509),
    "lab-1 <&>"};

// A run that a signal stopped has not failed unless its screen showed a failure: the test it
// was in, unless that test showed its verdict, is interrupted, in JUnit an error; a run stopped
// between tests has its error in a case of its own. Without the signal, the same screen is a
// failed run.
TEST(ScreenReading, ARunStoppedByASignalIsInterruptedNotFailed) {
  // `stopped_by` empty means that no signal came; otherwise it is the signal's name, which the
  // JUnit error message repeats.
  struct Case {
    const char* name;
    const char* shown;
    std::optional<std::string_view> stopped_by;
    const char* verdicts;
    std::optional<int> failed_test;
    const char* outcome;
    const char* junit;  // what the JUnit document holds
  };
  const Case cases[] = {
      {"in a test", " TEST 1 ::: PASSED\n TEST 2 ::: ", "SIGINT", "PIN", std::nullopt,
       "interrupted",
       "name=\"2: two\" time=\"0.000000\">\n"
       "      <error message=\"stopped by SIGINT\" type=\"interrupted\"/>"},
      {"between tests", " TEST 1 ::: PASSED\n", "SIGHUP", "PNN", std::nullopt, "interrupted",
       "name=\"run\" time=\"1.500000\">\n"
       "      <error message=\"stopped by SIGHUP\" type=\"interrupted\"/>"},
      {"after a failure", " TEST 1 ::: FAILED\n", "SIGTERM", "FNN", 1, "interrupted",
       "tests=\"3\" failures=\"1\" errors=\"0\""},
      {"no signal", " TEST 1 ::: PASSED\n TEST 2 ::: ", std::nullopt, "PFN", 2, "failed",
       "tests=\"3\" failures=\"1\" errors=\"0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still, so the interrupted test takes the "0.000000" that the expected JUnit
    // text holds.
    run::ScreenReader reader(SCREEN, [] { return 0.0; });
    reader.read(c.shown, true);
    // The signal is handed over when the record is made, as the screen itself says nothing about
    // it.
    const RunRecord record = reader.record(c.stopped_by);
    EXPECT_EQ(verdict_letters(record), c.verdicts);
    EXPECT_EQ(record.failed_test, c.failed_test);
    EXPECT_NE(
        run::results_json(record, FACTS).find("\"outcome\": \"" + std::string(c.outcome) + "\""),
        std::string::npos);
    const std::string junit = run::results_junit(record, FACTS);
    EXPECT_NE(junit.find(c.junit), std::string::npos) << junit;
    EXPECT_NE(junit.find("<property name=\"outcome\" value=\"" + std::string(c.outcome)),
              std::string::npos)
        << junit;
  }
}

TEST(Results, JsonHoldsEveryFieldWithTitlesEscapedAndBounded) {
  EXPECT_EQ(
      run::results_json(failed_record(), FACTS),
      "{\n"
      "  \"format\": \"lanboard-results\",\n"
      "  \"format_version\": 1,\n"
      "  \"program\": \"teststation\",\n"
      "  \"program_version\": \"0.1.0\",\n"
      "  \"started\": \"2026-12-24T18:05:09Z\",\n"
      "  \"host\": \"lab-1 <&>\",\n"
      "  \"recorded_run\": null,\n"
      "  \"station\": 7,\n"
      "  \"tick_hz\": 18.2,\n"
      "  \"tests\": [\n"
      "    {\"number\": 1, \"title\": \"plain\", \"verdict\": \"passed\", \"seconds\": 0.250000},\n"
      "    {\"number\": 2, \"title\": \"say \\\"<&>\\\" \\\\ \\u001B[2J\\u0009\\u00E9\", "
      "\"verdict\": \"reported\", \"seconds\": 0.500000},\n"
      "    {\"number\": 3, \"title\": \"" +
          std::string(80, 'x') +
          "...\", \"verdict\": \"failed\", \"seconds\": 0.125000},\n"
          "    {\"number\": 4, \"title\": \"later\", \"verdict\": \"not_reached\", "
          "\"seconds\": null}\n"
          "  ],\n"
          "  \"version_number\": \"23\",\n"
          "  \"stations_present\": [2, 0],\n"
          "  \"stations_absent\": [1, 3],\n"
          "  \"failed_test\": 3,\n"
          "  \"code\": \"FD\",\n"
          "  \"location\": null,\n"
          "  \"outcome\": \"failed\",\n"
          "  \"key_mismatch\": [],\n"
          "  \"seconds\": 1.500000\n"
          "}\n");
}

// A replay's record says so, and names the run it replays: its start and program version, as
// its recording's header tells them (text from a file: escaped).
TEST(Results, AReplaysRecordNamesTheRecordedRun) {
  // A copy, because FACTS is const and shared by the other tests.
  run::RunFacts facts = FACTS;
  facts.recorded_run = run::RecordedRun{"2026-12-23T07:00:01Z", "0.1.0 \"<&>\""};
  const std::string json = run::results_json(failed_record(), facts);
  // JSON nests the recorded run's two values in one object, in the place where a live run has
  // null.
  EXPECT_NE(json.find("  \"recorded_run\": {\"started\": \"2026-12-23T07:00:01Z\", "
                      "\"program_version\": \"0.1.0 \\\"<&>\\\"\"},\n"),
            std::string::npos)
      << json;
  const std::string junit = run::results_junit(failed_record(), facts);
  // JUnit properties are flat name and value pairs, so the same two values become two properties
  // next to each other.
  EXPECT_NE(junit.find("<property name=\"recorded_run_started\" value=\"2026-12-23T07:00:01Z\"/>\n"
                       "      <property name=\"recorded_run_program_version\" "
                       "value=\"0.1.0 &quot;&lt;&amp;&gt;&quot;\"/>"),
            std::string::npos)
      << junit;
}

// What the board told besides the screen: its key mismatches go into the record, whole and
// escaped, in the order told; notices of other kinds do not.
TEST(Results, KeyMismatchesAreTheRecordsNoticesOfThatKind) {
  run::RunFacts facts = FACTS;
  // 214 characters, well over the 80 at which titles are cut, to show that a mismatch is kept
  // whole.
  const std::string long_text = "key mismatch: " + std::string(200, 'k');
  // The notice of another kind stands between the two mismatches, so the expected texts check both
  // that it is dropped and that the others keep their order.
  facts.notices = {{machine::KEY_MISMATCH, "station 2 \"<&>\" \x1b[2J"},
                   {"something_else", "not this"},
                   {machine::KEY_MISMATCH, long_text}};
  const std::string json = run::results_json(failed_record(), facts);
  // The neighbouring fields are part of the searched text, which pins the list's place between
  // `outcome` and `seconds` and proves that it holds these two entries and no more.
  EXPECT_NE(json.find("  \"outcome\": \"failed\",\n  \"key_mismatch\": [\"station 2 \\\"<&>\\\" "
                      "\\u001B[2J\", \"" +
                      long_text + "\"],\n  \"seconds\""),
            std::string::npos)
      << json;
  const std::string junit = run::results_junit(failed_record(), facts);
  EXPECT_NE(junit.find("<property name=\"outcome\" value=\"failed\"/>\n"
                       "      <property name=\"key_mismatch\" value=\"station 2 &quot;&lt;&amp;&gt;"
                       "&quot; &#xFFFD;[2J\"/>\n"
                       "      <property name=\"key_mismatch\" value=\"" +
                       long_text + "\"/>\n    </properties>"),
            std::string::npos)
      << junit;
  EXPECT_EQ(json.find("not this"), std::string::npos);
  EXPECT_EQ(junit.find("not this"), std::string::npos);
}

// Null means that nothing was shown, so `stations_present` is null without a sweep, not the empty
// list of a sweep that found nobody. The facts give only the program, tick rate and seconds; the
// rate 500 is written without decimals, unlike the seconds.
TEST(Results, JsonOfAPassedRunHasNullsAndAnEmptyListWhereNothingWasShown) {
  RunRecord record;
  record.passed = true;
  const std::string json = run::results_json(record, {"goodstation", 500, 0.25});
  EXPECT_NE(json.find("\"station\": null,\n  \"tick_hz\": 500,\n  \"tests\": [],\n"
                      "  \"version_number\": null,\n  \"stations_present\": null,\n"
                      "  \"stations_absent\": null,\n"
                      "  \"failed_test\": null,\n  \"code\": null,\n  \"location\": null,\n"
                      "  \"outcome\": \"passed\",\n"),
            std::string::npos)
      << json;
}

// A sweep that the run cut short tells the stations it found, and none as absent.
TEST(Results, JsonOfASweepCutShortHasNoAbsentStations) {
  // Stations 1 and 3 were not seen, but a sweep that did not finish cannot tell whether they are
  // absent, so the list is null rather than [1, 3] or empty.
  RunRecord record = failed_record();
  record.stations->complete = false;
  const std::string json = run::results_json(record, FACTS);
  EXPECT_NE(json.find("\"stations_present\": [2, 0],\n  \"stations_absent\": null,\n"),
            std::string::npos)
      << json;
}

// A reported test is a plain case, just like a passed one, so only test 3 has a failure and only
// test 4 is skipped, with a text naming the test in which the run ended. Code and location get no
// property; the code shows in the failure message. Unlike in the JSON, the timestamp has no "Z"
// and a test without a time is written as zero seconds.
TEST(Results, JunitHasACaseForEveryTestAFailureOnTheFailedOneAndTheOthersSkipped) {
  EXPECT_EQ(run::results_junit(failed_record(), FACTS),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"teststation\" tests=\"4\" failures=\"1\" errors=\"0\" "
            "time=\"1.500000\">\n"
            "  <testsuite name=\"teststation\" tests=\"4\" failures=\"1\" errors=\"0\" "
            "skipped=\"1\" time=\"1.500000\" timestamp=\"2026-12-24T18:05:09\" "
            "hostname=\"lab-1 &lt;&amp;&gt;\">\n"
            "    <properties>\n"
            "      <property name=\"program_version\" value=\"0.1.0\"/>\n"
            "      <property name=\"station\" value=\"7\"/>\n"
            "      <property name=\"tick_hz\" value=\"18.2\"/>\n"
            "      <property name=\"version_number\" value=\"23\"/>\n"
            "      <property name=\"stations_present\" value=\"2 0\"/>\n"
            "      <property name=\"stations_absent\" value=\"1 3\"/>\n"
            "      <property name=\"outcome\" value=\"failed\"/>\n"
            "    </properties>\n"
            "    <testcase classname=\"teststation\" name=\"1: plain\" time=\"0.250000\"/>\n"
            "    <testcase classname=\"teststation\" name=\"2: say &quot;&lt;&amp;&gt;&quot; \\ "
            "&#xFFFD;[2J&#x09;&#xE9;\" time=\"0.500000\"/>\n"
            "    <testcase classname=\"teststation\" name=\"3: " +
                std::string(80, 'x') +
                "...\" time=\"0.125000\">\n"
                "      <failure message=\"return code = FD\" type=\"failed\"/>\n"
                "    </testcase>\n"
                "    <testcase classname=\"teststation\" name=\"4: later\" time=\"0.000000\">\n"
                "      <skipped>not reached: the run ended in test 3</skipped>\n"
                "    </testcase>\n"
                "  </testsuite>\n"
                "</testsuites>\n");
}

// With no test to bear it, the failure gets an added case named "run" with the run's own time,
// which makes two cases out of one test. Without it the document would count no failure for a
// failed run. No test failed here, so the skipped text names none.
TEST(Results, JunitOfARunThatFailedBeforeAnyTestStillShowsAFailure) {
  RunRecord record;
  record.failure = "the run ended without its success line";
  record.tests = {{1, "one", Verdict::not_reached}};
  const std::string xml = run::results_junit(record, FACTS);
  EXPECT_NE(xml.find("tests=\"2\" failures=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<skipped>not reached</skipped>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase classname=\"teststation\" name=\"run\" time=\"1.500000\">\n"
                     "      <failure message=\"the run ended without its success line\""),
            std::string::npos)
      << xml;
}

// What a reader's schema makes of the documents, whatever the texts in them hold.
TEST(Results, BothDocumentsAreValidAgainstTheirReadersSchemas) {
  const testing_support::TempDirectory folder;
  // The records cover the forms a document can take: failed, with an unfinished sweep, passed,
  // with nothing filled in, interrupted inside a test and interrupted between tests.
  RunRecord cut_short = failed_record();
  cut_short.stations->complete = false;
  RunRecord passed;
  passed.passed = true;
  passed.tests = {{1, "one", Verdict::passed, 0.0}};
  RunRecord interrupted = failed_record();
  // Index 2 is test 3, the failed one. Its verdict and `failed_test` have to change together, or
  // the record would still name a failed test.
  interrupted.tests[2].verdict = Verdict::interrupted;
  interrupted.failed_test.reset();
  interrupted.stopped_by = "SIGTERM";
  // Copied after the changes above, so it keeps the signal and has no failed test. With test 3
  // passed, no test bears the interruption and the JUnit error needs its own case.
  RunRecord interrupted_between = interrupted;
  interrupted_between.tests[2].verdict = Verdict::passed;
  // The order matters: the odd places, which are the unfinished sweep, the empty record and the
  // interruption between tests, are paired with `told` below.
  const RunRecord records[] = {failed_record(), cut_short,   passed,
                               RunRecord{},     interrupted, interrupted_between};
  // Every other record with a key mismatch told, and of a replay.
  run::RunFacts told = FACTS;
  told.notices = {{machine::KEY_MISMATCH, "station 2 \"<&>\" \x1b[2J has another key"}};
  told.recorded_run = run::RecordedRun{"2026-12-23T07:00:01Z", "0.1.0"};
  int index = 0;
  for (const RunRecord& record : records) {
    // `index` also names the files and moves on only after both extensions, so the JSON and the
    // XML of one record are made from the same facts.
    const run::RunFacts& facts = index % 2 == 0 ? FACTS : told;
    for (const char* extension : {".json", ".xml"}) {
      const std::filesystem::path file =
          folder.path() / ("record" + std::to_string(index) + extension);
      // Asked before anything is written. GTEST_SKIP returns from the test, so the remaining
      // records are left unchecked as well.
      if (const std::optional<std::string> missing = testing_support::schema_check_missing(file)) {
        GTEST_SKIP() << *missing;
      }
      // Compared as a string_view, because `==` on two `const char*` would compare addresses and
      // not the letters.
      folder.write(file.filename().string(), std::string_view(extension) == ".xml"
                                                 ? run::results_junit(record, facts)
                                                 : run::results_json(record, facts));
      EXPECT_EQ(testing_support::schema_complaints(file), "") << file.filename();
    }
    ++index;
  }
}

// `json` includes the surrounding quotes, which `json_string` adds itself; `xml` is bare text, to
// be put between quotes or tags by the caller.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string json;
  std::string xml;
};

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

// Both functions get the same text, so each case shows side by side where the formats differ: an
// apostrophe is escaped only for XML, a backslash only for JSON.
TEST_P(Escaping, LeavesNoByteThatTheFormatCannotCarry) {
  EXPECT_EQ(run::json_string(GetParam().text), GetParam().json);
  EXPECT_EQ(run::xml_text(GetParam().text), GetParam().xml);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Escaping,
    ::testing::Values(EscapeCase{"plain", "Test board interrupt", "\"Test board interrupt\"",
                                 "Test board interrupt"},
                      EscapeCase{"markup", "a\"b'c<d>e&f\\", "\"a\\\"b'c<d>e&f\\\\\"",
                                 "a&quot;b&apos;c&lt;d&gt;e&amp;f\\"},
                      EscapeCase{"control_bytes", std::string("\x1b]0;x\a\n\r\0", 9),
                                 "\"\\u001B]0;x\\u0007\\u000A\\u000D\\u0000\"",
                                 "&#xFFFD;]0;x&#xFFFD;&#x0A;&#x0D;&#xFFFD;"},
                      EscapeCase{"upper_half", "\x7f\x80\xff", "\"\\u007F\\u0080\\u00FF\"",
                                 "&#x7F;&#x80;&#xFF;"}),
    [](const auto& test_case) { return test_case.param.name; });

// The settings, read from this process's environment: every LANBOARD_* variable the report
// reads is cleared before and after each test.
class ReportSettings : public ::testing::Test {
 protected:
  // A variable that the report begins to read must be added here, or a value set in the shell that
  // runs the tests would reach them.
  static constexpr const char* VARIABLES[] = {"LANBOARD_RESULTS",  "LANBOARD_EXIT_STATUS",
                                              "LANBOARD_TRACE",    "LANBOARD_CAPTURE",
                                              "LANBOARD_KEY_FILE", "LANBOARD_NETWORK"};
  // Clears the variables before the test body runs, so each test starts from no settings and sets
  // only what it is about.
  ReportSettings() : here_(folder_.path()) { clear(); }
  ~ReportSettings() override { clear(); }
  static void clear() {
    for (const char* name : VARIABLES) ::unsetenv(name);
  }
  // The final 1 replaces a value already set, which the loops below rely on when they set the same
  // variable again.
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  std::string read(const std::string& name) const {
    return testing_support::file_bytes(folder_.path() / name);
  }
  // The environment is read at this call, so a test sets its variables first. `protect_` holds the
  // files that the results must not replace.
  run::RunReport report() { return run::RunReport::from_environment(protect_); }
  // The report refuses the settings, with one line naming `variable`; what it says.
  std::string expect_refused(const char* variable) {
    // Only a SettingError counts as a refusal; an exception of another type leaves this function
    // and fails the test.
    try {
      static_cast<void>(report());
      ADD_FAILURE() << "accepted";
    } catch (const host::SettingError& error) {
      // `rfind` with position 0 can match only at the very start, so this asks whether the message
      // begins with the variable's name and a colon.
      EXPECT_EQ(std::string(error.what()).rfind(std::string(variable) + ": ", 0), 0U)
          << error.what();
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
      return error.what();
    }
    // Reached only when the settings were accepted. ADD_FAILURE does not end the test, so a caller
    // that compares the message fails a second time on the empty text.
    return "";
  }

  host::ProtectedFiles protect_;
  // Has to stay above `here_`: members are built in the order declared, and `here_` takes this
  // folder's path. In destruction `here_` goes first, while the folder still exists.
  testing_support::TempDirectory folder_;
  testing_support::CurrentDirectory here_;
};

TEST_F(ReportSettings, WithoutThemEveryEndIsStatusZeroAndNothingIsWritten) {
  // A failed record, since a passed one would give 0 with the setting as well and prove nothing.
  EXPECT_EQ(report().finish(failed_record(), FACTS), 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
}

TEST_F(ReportSettings, OutcomeStatusIsOneForAFailedRunAndZeroForAPassedOne) {
  set("LANBOARD_EXIT_STATUS", "outcome");
  // `failed_record` never sets `passed`, and that alone decides the status here; which test failed
  // or with what code makes no difference.
  EXPECT_EQ(report().finish(failed_record(), FACTS), 1);
  RunRecord passed;
  passed.passed = true;
  EXPECT_EQ(report().finish(passed, FACTS), 0);
}

// The previous record stays whole until the new one takes its place; nothing else is left in
// the folder.
TEST_F(ReportSettings, TheFileKeepsThePreviousRecordUntilTheNewOneAndGetsTheFormItsNameAsksFor) {
  const std::string earlier = "an earlier run's results, longer than the new ones will be";
  // The ending picks the form: ".xml" gives JUnit, and both ".json" and a name without an ending
  // give JSON.
  for (const char* name : {"results.json", "results.xml", "results"}) {
    SCOPED_TRACE(name);
    // Each name starts with an empty list of protected files, so nothing from the round before can
    // affect this one.
    protect_ = {};
    folder_.write(name, earlier);
    set("LANBOARD_RESULTS", name);
    // The report is made before the program runs and finished after it; the check in between shows
    // that making it does not empty or replace the file.
    run::RunReport started = report();
    EXPECT_EQ(read(name), earlier) << "kept while the program runs";
    EXPECT_EQ(started.finish(failed_record(), FACTS), 0);
    const bool junit = std::string_view(name).ends_with(".xml");
    EXPECT_EQ(read(name), junit ? run::results_junit(failed_record(), FACTS)
                                : run::results_json(failed_record(), FACTS));
    // The folder must hold this one name, so a temporary file left behind by the replacement would
    // fail here.
    EXPECT_EQ(testing_support::names_in(folder_.path()), std::vector<std::string>{name});
    // Otherwise this file would still be in the folder when the next round lists its names.
    std::filesystem::remove(folder_.path() / name);
  }
}

// A record that cannot be written (here: larger than the files this process may write) leaves
// the previous one as it was, and nothing beside it.
TEST_F(ReportSettings, ARecordThatCannotBeWrittenLeavesThePreviousOne) {
  folder_.write("results.json", "the previous record");
  set("LANBOARD_RESULTS", "results.json");
  // Done in a child, because the file size limit holds for a whole process and a lowered hard
  // limit cannot be raised again without privilege; the tests that follow must still be able to
  // write.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // EFBIG in place of the signal
    // 16 bytes, both soft and hard: far less than a record, so the write is bound to fail partway.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child reports through its exit status: 0 for the expected EFBIG, 2 for another system
    // error, 1 if `finish` returned as though the record had been written. `_exit` ends it without
    // running destructors, so the folder is left to the parent.
    try {
      static_cast<void>(report().finish(failed_record(), FACTS));
    } catch (const std::system_error& error) {
      ::_exit(error.code().value() == EFBIG ? 0 : 2);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only for a child that exited by itself, hence WIFEXITED first; a
  // child ended by a signal fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The files are checked in the parent, which has no size limit and sees what the child left on
  // the disk.
  EXPECT_EQ(read("results.json"), "the previous record");
  EXPECT_EQ(testing_support::names_in(folder_.path()), std::vector<std::string>{"results.json"});
}

TEST_F(ReportSettings, BadValuesAreRefusedNamingTheVariable) {
  // Only the exact word counts: another case, a trailing space and other plausible values are
  // refused instead of being taken as no setting.
  for (const char* value : {"Outcome", "outcome ", "1", "always"}) {
    SCOPED_TRACE(value);
    set("LANBOARD_EXIT_STATUS", value);
    expect_refused("LANBOARD_EXIT_STATUS");
  }
  ::unsetenv("LANBOARD_EXIT_STATUS");
  // The exit status setting is cleared first, so the results' name is the only thing left to
  // refuse. The values are a folder that does not exist, a space before or after the name, and a
  // folder in place of a file. POSIX allows names with such spaces, but here they are refused.
  for (const char* value : {"no-such-folder/results.json", " results.json", "results.json ", "."}) {
    SCOPED_TRACE(value);
    set("LANBOARD_RESULTS", value);
    expect_refused("LANBOARD_RESULTS");
  }
}

// Opening a FIFO for writing normally waits until something opens it for reading. Nothing does so
// here, so a report that simply opened the name would hang this test instead of failing it.
TEST_F(ReportSettings, AFifoIsRefusedAtOnce) {
  // Fatal, because without the FIFO the name would be free and a plain results file would be
  // accepted.
  ASSERT_EQ(::mkfifo("results.json", 0600), 0);
  set("LANBOARD_RESULTS", "results.json");
  expect_refused("LANBOARD_RESULTS");
}

// The results are never written over a protected file, whatever name leads to it, nor over the
// place of another record that is not there yet.
TEST_F(ReportSettings, AProtectedFileIsRefusedAndKept) {
  struct Case {
    const char* name;
    const char* kept;     // the protected file that is there
    const char* results;  // what LANBOARD_RESULTS names
  };
  // Each case reaches the kept file in a different way. "./key" differs only in spelling and a
  // symbolic link can be followed to its target, but a hard link is a second name of equal
  // standing: no path leads from it to the first, so only the identity of the file itself gives it
  // away.
  const Case cases[] = {
      {"by its name", "LAN.TXT", "LAN.TXT"},
      {"by another path", "key", "./key"},
      {"by a hard link", "lab.net", "linked"},
      {"by a link", "lab.net", "pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protect_ = {};
    // Written before it is added, so that the protected file is already there; the case of a name
    // with no file yet comes after the loop.
    folder_.write(c.kept, "not to be lost");
    // The description given here comes back in the refusal, as "it is the kept file".
    protect_.add(c.kept, "the kept file");
    if (std::string_view(c.results) == "linked") {
      std::filesystem::create_hard_link(c.kept, c.results);
    } else if (std::string_view(c.results) == "pointer") {
      std::filesystem::create_symlink(c.kept, c.results);
    }
    set("LANBOARD_RESULTS", c.results);
    // The message repeats the name as the setting gave it, "./key" or "linked", not the protected
    // name it leads to, so that users recognise their own value.
    EXPECT_EQ(expect_refused("LANBOARD_RESULTS"),
              "LANBOARD_RESULTS: cannot write to '" + std::string(c.results) +
                  "': it is the kept file; name a file of its own");
    EXPECT_EQ(read(c.kept), "not to be lost");
    // "lab.net" serves two cases, so it has to go before the next round. Where both names mean the
    // same file, the second removal finds nothing, which `remove` reports as false without
    // throwing; for "pointer" it removes the link itself, though its target is already gone.
    std::filesystem::remove(folder_.path() / c.kept);
    std::filesystem::remove(folder_.path() / c.results);
  }
  // A record opened before, at a name with no file yet.
  protect_ = {};
  // The opened file is dropped at once; what the test needs is the entry this call leaves in
  // `protect_`.
  static_cast<void>(
      host::open_record_file(protect_, "trace.txt", "the trace's file (LANBOARD_TRACE)"));
  // With the file gone there is nothing on the disk to compare, so the refusal below has to come
  // from the place alone, and "./trace.txt" must still be recognised as "trace.txt".
  std::filesystem::remove(folder_.path() / "trace.txt");
  set("LANBOARD_RESULTS", "./trace.txt");
  EXPECT_EQ(expect_refused("LANBOARD_RESULTS"),
            "LANBOARD_RESULTS: cannot write to './trace.txt': it is the trace's file "
            "(LANBOARD_TRACE); name a file of its own");
}

}  // namespace
