// The board's trace: the line of each kind of event, its time stamps, the folding of repeated
// events, the decoders of command blocks and result codes, and events from several threads.
#include "emuboard/recorders/trace.h"
#include "emuboard/recorders/describe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "emuboard/network/frame.h"
#include "host/settings.h"
#include "support/named_case.h"
#include "support/process.h"

namespace {

using emuboard::FrameKind;
using emuboard::Trace;
using testing_support::PrintTo;

// Time stands still until a test sets it, which makes the stamps predictable. The value is atomic
// because several threads may write events, and so read the clock, at once.
class TestTraceClock final : public emuboard::TraceClock {
 public:
  std::uint64_t microseconds() const noexcept override { return now.load(); }
  std::atomic<std::uint64_t> now{0};
};

// Unlike a search for newlines, getline also returns a last line that has none, so unfinished text
// at the end of the file still shows up in a comparison.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line as the trace writes it.
std::string line(std::uint64_t ticks, std::uint64_t microseconds, const std::string& event) {
  // Ticks are right-aligned in 8 columns and microseconds in 12, with two spaces before the event,
  // so every event starts at column 23 as long as the numbers fit. The 32 bytes hold that and the
  // closing zero.
  char stamps[32];
  std::snprintf(stamps, sizeof stamps, "%8llu %12llu  ", static_cast<unsigned long long>(ticks),
                static_cast<unsigned long long>(microseconds));
  return stamps + event;
}

// The event of a line, after its two stamps.
std::string event_of(const std::string& text) {
  // The two numbers are skipped by their characters instead of by a fixed column, so wider stamps
  // do no harm. In "       1            0  tick" the position moves from 7 to 8, 20 and 21, and
  // two spaces further on the event starts at 23. Once a search finds nothing, the later ones find
  // nothing either, and the result is empty.
  std::size_t at = text.find_first_not_of(' ');
  at = text.find_first_not_of("0123456789", at);
  at = text.find_first_not_of(' ', at);
  at = text.find_first_not_of("0123456789", at);
  return at == std::string::npos ? "" : text.substr(at + 2);
}

class TraceTest : public ::testing::Test {
 protected:
  // The lines written so far, after the heading.
  std::vector<std::string> events() {
    // Without the flush, events still held back by the trace could be missing from the file.
    trace_.flush();
    std::vector<std::string> lines = read_lines(file_);
    // at() throws on an empty file, where an index would read past the end. Removing the heading
    // afterwards lets the tests count events from 0.
    EXPECT_EQ(lines.at(0), "# ticks microseconds event");
    lines.erase(lines.begin());
    return lines;
  }

  testing_support::TempDirectory folder_;
  // The members are built in this order because each needs the one before: the path needs the
  // folder, and the trace needs both the path and the clock. The trace follows later changes of
  // the clock, so the clock must outlive it.
  std::filesystem::path file_ = folder_.path() / "trace.txt";
  TestTraceClock clock_;
  emuboard::Trace trace_{file_, clock_};
};

// A frame that echoes a time unless it is an echo request, and names a pause if it is data.
std::vector<std::uint8_t> frame(emuboard::FrameKind kind, std::uint8_t source,
                                std::uint8_t destination, std::size_t length) {
  emuboard::FrameBuffer buffer{};
  const std::vector<std::uint8_t> data(length, 'x');
  emuboard::FrameHeader header{kind, source, destination, 0xA0, 0x01020304, 7, 42, 3, 5001};
  if (kind != FrameKind::echo_request) {
    header.echoed = 4000;
    header.held = 12;
  }
  if (kind == FrameKind::data) header.pause = 8242;
  const std::size_t size = emuboard::encode_frame(header, data, buffer);
  // The trace reads the frame's form only: a seal of zeros serves.
  return {buffer.begin(),
          buffer.begin() + static_cast<std::ptrdiff_t>(size + emuboard::FRAME_TAG_SIZE)};
}

struct LineCase {
  const char* name;
  // The event is kept as a function and called only in the test, when the fixture has a trace to
  // give it.
  std::function<void(emuboard::Trace&)> event;
  std::string text;
};

// TraceTest already derives from Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class EachEvent : public TraceTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(EachEvent, WritesItsLine) {
  // No tick has come, so the expected tick stamp is 0, and comparing the whole list also shows
  // that the event writes nothing else.
  clock_.now = 1234;
  GetParam().event(trace_);
  EXPECT_EQ(events(), std::vector<std::string>{line(0, 1234, GetParam().text)});
}

// Numbers in the block have their high byte first: command 0x40, result address 00 00 80, socket
// A0, data address 00 01 00, length 00 62, which is 98, then a reserved byte and the station.
const std::vector<std::uint8_t> SEND_BLOCK = {0x40, 0x00, 0x00, 0x80, 0xA0, 0x00,
                                              0x01, 0x00, 0x00, 0x62, 0x00, 0x00};

const LineCase LINE_CASES[] = {
    {"status_read_ready", [](Trace& t) { t.port_read(0x120, 0x83); },
     "in  LAN_STATUS_PORT  0x120 -> 0x83  ready"},
    {"status_read_busy", [](Trace& t) { t.port_read(0x120, 0x00); },
     "in  LAN_STATUS_PORT  0x120 -> 0x00  not ready"},
    {"address_write_moves_counter", [](Trace& t) { t.port_write(0x124, 0x33, 0x033); },
     "out LAN_ADDRESS_PORT 0x124 <- 0x33  counter 0x033"},
    {"data_read_moves_counter", [](Trace& t) { t.port_read(0x126, 0xAA, 0x101); },
     "in  LAN_DATA_PORT    0x126 -> 0xAA  counter 0x101"},
    {"command_port_write", [](Trace& t) { t.port_write(0x122, 0x10); },
     "out LAN_COMMAND_PORT 0x122 <- 0x10"},
    {"port_without_a_name", [](Trace& t) { t.port_read(0x121, 0xFF); },
     "in  port             0x121 -> 0xFF"},
    {"command", [](Trace& t) { t.command(0x000, SEND_BLOCK); },
     "command at 0x000: send socket 0xA0 to station 0, data 0x000100 length 98, "
     "result at 0x000080  [40 00 00 80 A0 00 01 00 00 62 00 00]"},
    {"result", [](Trace& t) { t.result(0x40, 0x080, 0x80); },
     "result at 0x080 <- 0x80  send: refused, not listening (the driver retries)"},
    {"message_delivered", [](Trace& t) { t.message_delivered(0x080, 5, 16); },
     "result at 0x080 <- 0x00  receive: a message from station 5, 16 bytes"},
    {"data_frame_sent", [](Trace& t) { t.frame_sent(frame(FrameKind::data, 1, 0, 98)); },
     "frame sent     data 1 -> 0 socket 0xA0 length 98 boot 0x0000000001020304 sequence 7 "
     "peer boot 0x000000000000002A ticket 3 time 5001 echoed 4000 held 12 pause 8242"},
    {"verdict_received",
     [](Trace& t) { t.frame_received(frame(FrameKind::verdict_not_listening, 0, 1, 0)); },
     "frame received verdict not listening 0 -> 1 socket 0xA0 boot 0x0000000001020304 "
     "sequence 7 peer boot 0x000000000000002A ticket 3 time 5001 echoed 4000 held 12"},
    {"retransmission_noted",
     [](Trace& t) { t.frame_sent(frame(FrameKind::echo_request, 1, 9, 0), "retransmission"); },
     "frame sent     echo request 1 -> 9 socket 0xA0 boot 0x0000000001020304 sequence 7 "
     "peer boot 0x000000000000002A ticket 3 time 5001: retransmission"},
    {"malformed_frame_received",
     [](Trace& t) {
       std::vector<std::uint8_t> bytes = frame(FrameKind::data, 1, 0, 4);
       bytes.pop_back();
       t.frame_received(bytes, "dropped");
     },
     "frame received malformed (length field disagrees with the datagram), 99 bytes: dropped"},
    {"interrupt", [](Trace& t) { t.interrupt(0x56); }, "interrupt 0x56"},
    {"board_interrupt", [](Trace& t) { t.board_interrupt(); }, "board interrupt raised"},
};

INSTANTIATE_TEST_SUITE_P(Lines, EachEvent, ::testing::ValuesIn(LINE_CASES));

// Events are compared without their stamps, so the second tick folds into the first although it
// comes 55,000 microseconds later. The line with the count carries the stamps of the last repeat,
// 2 and 110000, not those of the read that ends the run at 110007.
TEST_F(TraceTest, StampsCountTicksAndMicroseconds) {
  trace_.port_read(0x124, 0x00);
  clock_.now = 55000;
  trace_.tick();
  clock_.now = 110000;
  trace_.tick();
  clock_.now = 110007;
  trace_.port_read(0x124, 0x01);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          line(0, 0, "in  LAN_ADDRESS_PORT 0x124 -> 0x00"),
                          line(1, 55000, "tick"),
                          line(2, 110000, "... x 1 more"),
                          line(2, 110007, "in  LAN_ADDRESS_PORT 0x124 -> 0x01"),
                      }));
}

// Five equal reads give one line at 10 and a count of 4 at 14, the time of the last one. The
// single read after the tick is a run of its own, and as nothing repeats it, it gets no count line
// when the read of 0x80 ends it.
TEST_F(TraceTest, RepeatedEventsFoldIntoOneCountedLine) {
  for (std::uint64_t us = 10; us < 15; ++us) {
    clock_.now = us;
    trace_.port_read(0x120, 0x00);
  }
  trace_.tick();
  trace_.port_read(0x120, 0x00);  // a tick ends the run: a new one starts
  clock_.now = 20;
  trace_.port_read(0x120, 0x80);
  const std::string busy = "in  LAN_STATUS_PORT  0x120 -> 0x00  not ready";
  EXPECT_EQ(events(), (std::vector<std::string>{
                          line(0, 10, busy),
                          line(0, 14, "... x 4 more"),
                          line(1, 14, "tick"),
                          line(1, 14, busy),
                          line(1, 20, "in  LAN_STATUS_PORT  0x120 -> 0x80  ready"),
                      }));
}

TEST_F(TraceTest, TheEndOfARunIsWrittenWhenTheTraceCloses) {
  {
    emuboard::Trace trace(folder_.path() / "closed.txt", clock_);
    // The two repeats are still pending when the trace is destroyed. Their count must be written
    // then, with the time of the last repeat, 0, while the closing line takes the time of closing,
    // 99.
    for (int i = 0; i < 3; ++i) trace.port_read(0x122, 0xFE);
    clock_.now = 99;
  }
  EXPECT_EQ(read_lines(folder_.path() / "closed.txt"),
            (std::vector<std::string>{"# ticks microseconds event",
                                      line(0, 0, "in  LAN_COMMAND_PORT 0x122 -> 0xFE"),
                                      line(0, 0, "... x 2 more"), line(0, 99, "end of trace")}));
}

TEST_F(TraceTest, QueuedEventsBeyondTheQueueAreCountedAsLost) {
  constexpr int TICKS = 300;  // more than the queue holds with no other event between
  // The queue keeps the first 256 ticks, one line and 255 repeats, and the other 44 are only
  // counted. Lost ticks still advance the tick stamp, so the two lines after them show 300.
  for (int i = 0; i < TICKS; ++i) trace_.tick();
  trace_.port_read(0x124, 0x00);
  const std::vector<std::string> lines = events();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0], line(1, 0, "tick"));
  EXPECT_EQ(lines[1], line(256, 0, "... x 255 more"));
  EXPECT_EQ(lines[2], line(TICKS, 0, "44 ticks and interrupts not traced: too many at once"));
  EXPECT_EQ(lines[3], line(TICKS, 0, "in  LAN_ADDRESS_PORT 0x124 -> 0x00"));
}

// The main line, the transporter and the link write at once, and ticks come meanwhile: every
// event is written whole, on a line of its own, and every tick is accounted for.
TEST_F(TraceTest, EventsFromSeveralThreadsAreWrittenWhole) {
  constexpr int THREADS = 4;
  constexpr int EVENTS = 500;
  constexpr int TICKS = 2000;
  std::thread ticker([this] {
    for (int i = 0; i < TICKS; ++i) {
      trace_.tick();
      // Yielding lets the writers run between ticks, so that ticks and deliveries mix instead of
      // all ticks coming in one go.
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int thread = 0; thread < THREADS; ++thread) {
    writers.emplace_back([this, thread] {
      for (int i = 0; i < EVENTS; ++i) {
        // No two deliveries are alike, since the station names the thread and the length its
        // round. None of them can fold, so each must have a line of its own.
        trace_.message_delivered(0x080, static_cast<std::uint8_t>(thread),
                                 static_cast<std::uint16_t>(i));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  // All threads must have ended before events() reads the file, or the sums below would miss what
  // is still to come.
  ticker.join();

  const std::string delivery = "result at 0x080 <- 0x00  receive: a message from station ";
  const std::string lost = " ticks and interrupts not traced: too many at once";
  int deliveries = 0;
  int ticks = 0;
  std::string previous;
  for (const std::string& text : events()) {
    const std::string event = event_of(text);
    if (event.starts_with(delivery)) {
      ++deliveries;
    } else if (event == "tick") {
      ++ticks;
    } else if (event.starts_with("... x ")) {
      EXPECT_EQ(previous, "tick") << "only ticks repeat here";
      // The number follows the six characters of "... x ", and stoi stops at the space behind it.
      // A tick line and "... x 3 more" therefore count as 4 ticks. The continue leaves the
      // previous event as it was, so the next line is not compared with a count.
      ticks += std::stoi(event.substr(6));
      continue;
    } else if (event.ends_with(lost)) {
      // Here the event itself begins with the number, as in "44 ticks and interrupts not traced".
      // No interrupts are raised in this test, so all of them are ticks.
      ticks += std::stoi(event);
    } else {
      ADD_FAILURE() << "not an event of the test: " << text;
    }
    previous = event;
  }
  // 4 threads with 500 deliveries each make 2000 lines. The ticks must also come to 2000, whether
  // they were written, folded or counted as lost; how they divide among the three varies from run
  // to run.
  EXPECT_EQ(deliveries, THREADS * EVENTS);
  EXPECT_EQ(ticks, TICKS);
}

TEST(TraceFile, ThatCannotBeCreatedIsAnError) {
  const testing_support::TempDirectory folder;
  const std::filesystem::path file = folder.path() / "missing" / "trace.txt";
  EXPECT_THROW(emuboard::Trace{file}, host::SettingError);

  ::setenv("LANBOARD_TRACE", file.c_str(), 1);
  try {
    emuboard::Trace::from_environment();
    ADD_FAILURE() << "no error";
  } catch (const host::SettingError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("LANBOARD_TRACE: ")) << error.what();
  }
  // A name from outside reaches the message with its control bytes made visible.
  ::setenv("LANBOARD_TRACE", (folder.path() / "missing" / "\x1b[2J").c_str(), 1);
  try {
    emuboard::Trace::from_environment();
    ADD_FAILURE() << "no error";
  } catch (const host::SettingError& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
    EXPECT_NE(message.find("\\x1B[2J"), std::string::npos) << message;
  }
  ::setenv("LANBOARD_TRACE", "", 1);
  EXPECT_EQ(emuboard::Trace::from_environment(), nullptr);
  ::unsetenv("LANBOARD_TRACE");
}

struct BlockCase {
  const char* name;
  std::vector<std::uint8_t> block;
  std::string text;
};

class CommandBlocks : public ::testing::TestWithParam<BlockCase> {};

// The decoder is called directly, so the text lacks the "command at 0x000: " that the trace puts
// before it.
TEST_P(CommandBlocks, AreDecodedByTheirOperation) {
  EXPECT_EQ(emuboard::describe_command(GetParam().block), GetParam().text);
}

// The fields named depend on the command: the echo ignores the tail an earlier send left in the
// block, but the brackets still show all its bytes. Out-of-range values are printed as they are,
// so 12 34 56 gives 0x123456 and FF FF gives 65535. The reserved byte is named when it is 1 and
// passed over when it is 0. A block of the wrong length is only dumped, since its fields may not
// be there.
INSTANTIATE_TEST_SUITE_P(
    Decoders, CommandBlocks,
    ::testing::Values(
        BlockCase{"echo_keeps_a_send_tail",
                  {0x02, 0x00, 0x00, 0x80, 0x05, 0x00, 0x01, 0x00, 0x00, 0x62, 0x00, 0x00},
                  "echo station 5, result at 0x000080  [02 00 00 80 05 00 01 00 00 62 00 00]"},
        BlockCase{"version",
                  {0x08, 0x00, 0x00, 0x80, 0xF8, 0, 0, 0, 0, 0, 0, 0},
                  "version target 0xF8, result at 0x000080  [08 00 00 80 F8 00 00 00 00 00 00 00]"},
        BlockCase{"end_receive",
                  {0x10, 0x00, 0x00, 0x90, 0xA0, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00},
                  "end receive socket 0xA0, result at 0x000090  "
                  "[10 00 00 90 A0 00 01 00 01 00 00 00]"},
        BlockCase{"initialise",
                  {0x20, 0x00, 0x00, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0},
                  "initialise, result at 0x000080  [20 00 00 80 00 00 00 00 00 00 00 00]"},
        BlockCase{"receive_of_a_full_buffer",
                  {0xF0, 0x00, 0x00, 0x80, 0xA0, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x07},
                  "receive socket 0xA0, data 0x000100 size 256, result at 0x000080  "
                  "[F0 00 00 80 A0 00 01 00 01 00 00 07]"},
        BlockCase{"send_with_everything_out_of_range",
                  {0x40, 0x12, 0x34, 0x56, 0xFF, 0xAB, 0xCD, 0xEF, 0xFF, 0xFF, 0x01, 0xC8},
                  "send socket 0xFF to station 200, data 0xABCDEF length 65535, reserved 0x01, "
                  "result at 0x123456  [40 12 34 56 FF AB CD EF FF FF 01 C8]"},
        BlockCase{"unknown_command",
                  {0x33, 0x00, 0x00, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0},
                  "unknown command 0x33, result at 0x000080  "
                  "[33 00 00 80 01 00 00 00 00 00 00 00]"},
        BlockCase{"not_a_whole_block", {0x40, 0x00}, "block of 2 bytes [40 00]"}));

struct ResultCase {
  const char* name;
  std::uint8_t command;
  std::uint8_t code;
  std::string meaning;
};

class ResultCodes : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultCodes, AreExplainedForTheirCommand) {
  EXPECT_EQ(emuboard::describe_result(GetParam().command, GetParam().code), GetParam().meaning);
}

// A code has a meaning only together with its command: 0x00 is a sent message for 0x40, an arrived
// one for 0xF0 and an absent station for 0x02. Likewise 0x01 is the station number after 0x20, but
// says after 0x10 that no receive was pending.
INSTANTIATE_TEST_SUITE_P(
    Decoders, ResultCodes,
    ::testing::Values(
        ResultCase{"station_number", 0x20, 0x01, "initialise: this board's station number 1"},
        ResultCase{"version", 0x08, 0x23, "version: the transporter's version number"},
        ResultCase{"sent", 0x40, 0x00, "send: sent: the destination took the message"},
        ResultCase{"sent_with_another_code", 0x40, 0x05, "send: sent"},
        ResultCase{"no_reply", 0x40, 0x82, "send: refused, no reply (the driver retries)"},
        ResultCase{"send_error_of_a_fault", 0x40, 0x81, "send: failed"},
        ResultCase{"waiting", 0xF0, 0xFE, "receive: waiting for a message"},
        ResultCase{"arrived", 0xF0, 0x00, "receive: a message has arrived"},
        ResultCase{"receive_too_large", 0xF0, 0x84, "receive: failed: larger than the data area"},
        ResultCase{"present", 0x02, 0xC0, "echo: station present"},
        ResultCase{"absent_by_any_other_code", 0x02, 0x00,
                   "echo: station absent (any code but 0xC0)"},
        ResultCase{"nothing_to_end", 0x10, 0x01, "end receive: no receive was pending"},
        ResultCase{"unknown_command", 0x33, 0x81, "command 0x33: unknown command"},
        ResultCase{"never_written", 0x40, 0xFF,
                   "send: no result yet (never written by the transporter)"}));

}  // namespace
