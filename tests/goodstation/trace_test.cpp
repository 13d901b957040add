// The board's trace of real program runs (LANBOARD_TRACE): what the driver wrote and what the
// board answered, as a reader of the trace finds it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/expected.h"
#include "support/port_range.h"
#include "support/process.h"

namespace {

using std::chrono::seconds;
using testing_support::Process;
using testing_support::TempDirectory;

constexpr auto RUN_LIMIT = seconds(60);
const std::string TEST_TEXT = "Test Station calling.\r\nSecond line.\r\n";  // 35 bytes sent
const std::string GOOD_TEXT = "Good Station answering.\r\n";                // 24 bytes sent

struct Line {
  std::uint64_t ticks;
  std::string event;
};

// The events of a trace file after its heading, each with its tick stamp; a line that is not
// "TICKS MICROSECONDS  EVENT" fails the test.
std::vector<Line> read_trace(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "# ticks microseconds event");
  std::vector<Line> lines;
  while (std::getline(in, text)) {
    std::istringstream fields(text);
    std::uint64_t ticks = 0;
    std::uint64_t microseconds = 0;
    fields >> ticks >> microseconds;
    const auto event_at = static_cast<std::size_t>(fields.tellg()) + 2;
    if (!fields || event_at >= text.size() || text.compare(event_at - 2, 2, "  ") != 0 ||
        text[event_at] == ' ') {
      ADD_FAILURE() << "not a trace line: " << text;
      continue;
    }
    lines.push_back({ticks, text.substr(event_at)});
  }
  return lines;
}

// "result at 0x080 <- 0xC0  echo: station present": an address, a code, its command, a meaning.
bool explains_result(const std::string& event) {
  const std::size_t command = event.find("  ");
  const std::size_t meaning = event.find(": ", command);
  return event.size() > 25 && event.compare(0, 10, "result at ") == 0 &&
         event.compare(15, 6, " <- 0x") == 0 && command == 23 && meaning != std::string::npos &&
         meaning + 2 < event.size() && event.find("no meaning known") == std::string::npos;
}

// The first line at or after `from` whose event starts with `text`, or lines.size().
std::size_t find(const std::vector<Line>& lines, const std::string& text, std::size_t from = 0) {
  while (from < lines.size() && !lines[from].event.starts_with(text)) ++from;
  return from;
}

// Each of `events` appears, in this order.
void expect_in_order(const std::vector<Line>& lines, const std::vector<std::string>& events) {
  std::size_t at = 0;
  for (const std::string& event : events) {
    const std::size_t found = find(lines, event, at);
    ASSERT_LT(found, lines.size()) << "missing, or out of order: " << event;
    at = found + 1;
  }
}

void expect_present(const std::vector<Line>& lines, const std::vector<std::string>& events) {
  for (const std::string& event : events) {
    EXPECT_LT(find(lines, event), lines.size()) << "missing: " << event;
  }
}

// Every result explained, a run of identical events never written twice (a program's polls
// are folded into a count), and the trace closed.
void expect_readable(const std::vector<Line>& lines) {
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& event = lines[i].event;
    if (event.starts_with("result at ")) {
      EXPECT_TRUE(explains_result(event)) << event;
    }
    if (i == 0) continue;
    EXPECT_NE(event, lines[i - 1].event) << "not folded, line " << i;
  }
  EXPECT_EQ(lines.back().event, "end of trace");
}

// Whether the trace being written shows a tick within RUN_LIMIT (its writer is a thread of the
// program's own).
bool has_a_tick(const std::filesystem::path& file) {
  const auto give_up = std::chrono::steady_clock::now() + RUN_LIMIT;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream in(file);
    for (std::string text; std::getline(in, text);) {
      if (text.ends_with("  tick")) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class Traced : public ::testing::Test {
 protected:
  std::unique_ptr<Process> start(const char* binary, const TempDirectory& folder, int station,
                                 const char* ticks, const std::string& text) {
    folder.write("LAN.TXT", text);
    return std::make_unique<Process>(
        binary, std::vector<std::string>{},
        std::vector<std::string>{"LANBOARD_PORT_BASE=" + std::to_string(ports_.base()),
                                 "LANBOARD_STATION=" + std::to_string(station), ticks,
                                 "LANBOARD_TRACE=" + (folder.path() / "trace.txt").string()},
        folder.path());
  }

  testing_support::PortRange ports_;
  TempDirectory good_folder_;
  TempDirectory test_folder_;
};

TEST_F(Traced, RoundTripShowsEveryCommandAsTheDriverWroteItAndWhatTheBoardAnswered) {
  auto good = start(GOODSTATION_BINARY, good_folder_, 0, "LANBOARD_TICK_HZ=40", GOOD_TEXT);
  ASSERT_TRUE(good->wait_for_output("Waiting for a message from another station\n\n", RUN_LIMIT))
      << good->output() << good->errors();
  // A round trip can be over within one of the Good Station's ticks: its trace is to show one.
  ASSERT_TRUE(has_a_tick(good_folder_.path() / "trace.txt"));
  auto test = start(TESTSTATION_BINARY, test_folder_, 1, "LANBOARD_TICK_HZ=500", TEST_TEXT);
  ASSERT_EQ(test->wait(RUN_LIMIT), 0);
  ASSERT_EQ(good->wait(RUN_LIMIT), 0);
  ASSERT_NE(test->output().find("BOARD IS OK"), std::string::npos) << test->output();
  ASSERT_EQ(test->errors() + good->errors(), "");

  const std::vector<Line> test_lines = read_trace(test_folder_.path() / "trace.txt");
  expect_readable(test_lines);
  // The block keeps what the previous command left in the fields a command does not set.
  expect_in_order(
      test_lines,
      {"out LAN_STATUS_PORT  0x120 <- 0x03  counter 0x333",  // the counter check
       "in  LAN_ADDRESS_PORT 0x124 -> 0x33",
       "command at 0x000: version target 0xF8, result at 0x000080  "
       "[08 00 00 80 F8 00 00 00 00 00 00 00]",
       "result at 0x080 <- 0x23  version: the transporter's version number",
       "command at 0x000: initialise, result at 0x000080  [20 00 00 80 F8 00 00 00 00 00 00 00]",
       "result at 0x080 <- 0x01  initialise: this board's station number 1",
       "interrupt 0xF4",  // the board handler attached
       "board interrupt raised",
       "interrupt 0x0D",
       "interrupt 0xEE",
       "command at 0x000: echo station 0, result at 0x000080  [02 00 00 80 00 00 00 00 00 00 00 "
       "00]",
       "frame sent     echo request 1 -> 0 socket 0x00",
       "frame received echo reply 0 -> 1 socket 0x00",
       "result at 0x080 <- 0xC0  echo: station present",
       "command at 0x000: echo station 1, result at 0x000080  [02 00 00 80 01 00 00 00 00 00 00 "
       "00]",
       "result at 0x080 <- 0xC0  echo: station present",
       "command at 0x000: echo station 2, result at 0x000080  [02 00 00 80 02 00 00 00 00 00 00 "
       "00]",
       "result at 0x080 <- 0xC1  echo: station absent",
       "command at 0x000: send socket 0xA0 to station 0, data 0x000100 length 35, result at "
       "0x000080  [40 00 00 80 A0 00 01 00 00 23 00 00]",
       "frame sent     data 1 -> 0 socket 0xA0 length 35",
       "frame received verdict accepted 0 -> 1 socket 0xA0",
       "result at 0x080 <- 0x00  send: sent: the destination took the message",
       "command at 0x000: receive socket 0xA0, data 0x000100 size 256, result at 0x000080  "
       "[F0 00 00 80 A0 00 01 00 01 00 00 00]",
       "result at 0x080 <- 0xFE  receive: waiting for a message",
       "result at 0x080 <- 0x00  receive: a message from station 0, 24 bytes",
       "in  LAN_DATA_PORT    0x126 -> 0x00  counter 0x081",  // the driver reads the result area
       "in  LAN_DATA_PORT    0x126 -> 0x00  counter 0x082",
       "in  LAN_DATA_PORT    0x126 -> 0x00  counter 0x083",
       "in  LAN_DATA_PORT    0x126 -> 0x18  counter 0x084"});
  expect_present(test_lines, {"tick", "interrupt 0x56", "in  LAN_STATUS_PORT  0x120 -> 0x80  ready",
                              "frame received data 0 -> 1 socket 0xA0 length 24",
                              "frame sent     verdict accepted 1 -> 0 socket 0xA0"});

  const std::vector<Line> good_lines = read_trace(good_folder_.path() / "trace.txt");
  expect_readable(good_lines);
  expect_in_order(
      good_lines,
      {"command at 0x000: initialise, result at 0x000080  [20 00 00 80 00 00 00 00 00 00 00 00]",
       "result at 0x080 <- 0x00  initialise: this board's station number 0",
       "command at 0x000: receive socket 0xA0, data 0x000100 size 256, result at 0x000080  "
       "[F0 00 00 80 A0 00 01 00 01 00 00 00]",
       "result at 0x080 <- 0xFE  receive: waiting for a message",
       "result at 0x080 <- 0x00  receive: a message from station 1, 35 bytes",
       "command at 0x000: send socket 0xA0 to station 1, data 0x000100 length 24, result at "
       "0x000080  [40 00 00 80 A0 00 01 00 00 18 00 01]",
       "frame sent     data 0 -> 1 socket 0xA0 length 24",
       "frame received verdict accepted 1 -> 0 socket 0xA0",
       "result at 0x080 <- 0x00  send: sent: the destination took the message"});
  expect_present(good_lines, {"tick", "interrupt 0x54", "frame received echo request 1 -> 0",
                              "frame sent     echo reply 0 -> 1",
                              "frame received data 1 -> 0 socket 0xA0 length 35",
                              "frame sent     verdict accepted 0 -> 1 socket 0xA0"});
}

// Alone, the Good Station's receive times out: its end receive has a block and a result of its
// own, and comes once the 200 ticks of the wait have passed.
TEST_F(Traced, ReceiveThatTimesOutShowsItsEndReceive) {
  auto good = start(GOODSTATION_BINARY, good_folder_, 0, "LANBOARD_TICK_HZ=400", GOOD_TEXT);
  ASSERT_EQ(good->wait(RUN_LIMIT), 0);
  ASSERT_NE(good->output().find("Failed during receive FD"), std::string::npos) << good->output();

  const std::vector<Line> lines = read_trace(good_folder_.path() / "trace.txt");
  expect_readable(lines);
  const std::size_t waiting = find(lines, "result at 0x080 <- 0xFE  receive: waiting");
  const std::size_t end = find(lines,
                               "command at 0x010: end receive socket 0xA0, result at 0x000090  "
                               "[10 00 00 90 A0 00 01 00 01 00 00 00]",
                               waiting);
  ASSERT_LT(end, lines.size());
  EXPECT_GE(lines[end].ticks, lines[waiting].ticks + 200);
  // The wait's polls, between ticks, each written once with a count.
  const std::string poll = "in  LAN_COMMAND_PORT 0x122 -> 0xFE";
  int folded = 0;
  for (std::size_t i = waiting + 1; i < end; ++i) {
    if (lines[i].event.starts_with("... x ") && lines[i - 1].event == poll) ++folded;
  }
  EXPECT_GT(folded, 0) << "the polls of the wait are folded";
  EXPECT_LT(find(lines, "result at 0x090 <- 0x00  end receive: the pending receive has ended", end),
            lines.size());
}

}  // namespace
