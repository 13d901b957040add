// The recorders' files: the bound that keeps the start and the end and says what it left out,
// a write error reported once, dropped frames folded per reason and burst in the trace and only
// sampled in the capture.
#include "emuboard/recorders/record_file.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "emuboard/network/frame.h"
#include "emuboard/recorders/capture.h"
#include "emuboard/recorders/datagram_recorder.h"
#include "emuboard/recorders/describe.h"
#include "emuboard/recorders/trace.h"
#include "network_support.h"
#include "run/settings.h"
#include "support/process.h"

namespace {

using emuboard::Fate;
using emuboard::RecordFile;
using testing_support::file_bytes;

// Only text closed by a newline counts: "a\nb\nc" gives "a" and "b". A record cut short at the end
// of the file is dropped here, so a check of the number of lines notices it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Padding to six digits gives all records of these tests one length, so the number that fits in a
// space follows by division. The text must stay under 64 bytes, or snprintf would cut off its
// newline.
std::string numbered(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "record %06d ..........................................\n", i);
  return text;
}

// The function builds the note that stands in the file in place of the omitted middle. It ends in
// a newline so that lines_of sees the note as one line between two whole records.
RecordFile::Options options(std::uint64_t limit) {
  return {"LANBOARD_TRACE", "lines", limit, [](std::uint64_t records, std::uint64_t bytes) {
            return "left out " + std::to_string(records) + " " + std::to_string(bytes) + "\n";
          }};
}

TEST(RecordFile, AFullFileKeepsItsStartAndItsEndAndSaysWhatItLeftOut) {
  const testing_support::TempDirectory folder;
  const std::filesystem::path file = folder.path() / "record";
  constexpr std::uint64_t LIMIT = run::RECORD_LIMIT_MIN;  // 64 KiB: a quarter is the end
  constexpr int RECORDS = 20'000;                         // about 1.2 MB
  const std::size_t size = numbered(0).size();
  testing::internal::CaptureStderr();
  {
    RecordFile record(file.string(), {}, options(LIMIT));
    for (int i = 0; i < RECORDS; ++i) {
      record.append(numbered(i));
      if (i % 1000 == 0) record.flush();  // never more than the queue holds
    }
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::string text = file_bytes(file);
  EXPECT_LE(text.size(), LIMIT);
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_GT(lines.size(), 2u);
  const std::size_t start = (LIMIT - LIMIT / 4 - 256) / size;  // whole records before the note
  const std::size_t end = LIMIT / 4 / size;
  ASSERT_EQ(lines.size(), start + 1 + end);
  for (std::size_t i = 0; i < start; ++i) ASSERT_EQ(lines[i] + "\n", numbered(int(i)));
  const std::uint64_t left_out = RECORDS - start - end;
  EXPECT_EQ(lines[start],
            "left out " + std::to_string(left_out) + " " + std::to_string(left_out * size));
  for (std::size_t i = 0; i < end; ++i) {
    ASSERT_EQ(lines[start + 1 + i] + "\n", numbered(int(RECORDS - end + i)));
  }
  EXPECT_EQ(errors, "LANBOARD_TRACE: '" + file.string() +
                        "' reached LANBOARD_RECORD_LIMIT (65536 bytes): " +
                        std::to_string(left_out) + " lines (" + std::to_string(left_out * size) +
                        " bytes) left out between its start and its end\n");
}

TEST(RecordFile, AFileWithinItsBoundHoldsEverythingAndSaysNothing) {
  const testing_support::TempDirectory folder;
  const std::filesystem::path file = folder.path() / "record";
  testing::internal::CaptureStderr();
  std::string expected;
  {
    RecordFile record(file.string(), {}, options(run::RECORD_LIMIT_MIN));
    for (int i = 0; i < 500; ++i) {
      record.append(numbered(i));
      expected += numbered(i);
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(file_bytes(file), expected);
}

// The file system refuses to let the file grow (a full disk, a size limit): the writer says so
// once on standard error, and the recorder goes on taking records without stopping anything.
TEST(RecordFile, AWriteErrorIsReportedOnceAndStopsNothing) {
  const testing_support::TempDirectory folder;
  const std::filesystem::path file = folder.path() / "record";
  int errors[2];
  ASSERT_EQ(::pipe(errors), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A file size limit of 4 KiB, and EFBIG in place of the signal.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::dup2(errors[1], STDERR_FILENO);
    {
      RecordFile record(file.string(), {}, options(run::RECORD_LIMIT_MIN));
      for (int i = 0; i < 1000; ++i) {
        if (!record.append(numbered(i))) ::_exit(3);
        if (i % 100 == 0) record.flush();
      }
    }
    ::_exit(0);
  }
  ::close(errors[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = ::read(errors[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(errors[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "LANBOARD_TRACE: cannot write to '" + file.string() +
                      "': File too large; the rest of it is lost\n");
  EXPECT_EQ(file_bytes(file).size(), 4096u);
}

class DroppedFrames : public ::testing::Test {
 protected:
  static sockaddr_storage address(std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_storage storage{};
    // The IPv4 address is copied into zeroed storage large enough for any family, which avoids
    // reading one struct through a pointer to another.
    std::memcpy(&storage, &in, sizeof in);
    return storage;
  }

  std::vector<std::string> trace_events() {
    trace_.flush();
    std::vector<std::string> events;
    for (const std::string& line : lines_of(file_bytes(folder_.path() / "trace"))) {
      if (line.starts_with("#")) continue;
      events.push_back(line.substr(23));  // after the two stamps
    }
    return events;
  }

  // The order matters: the recorder holds pointers to the trace and the capture, and both write in
  // the folder, so each is built after what it uses and destroyed before it.
  testing_support::TempDirectory folder_;
  emuboard::Trace trace_{folder_.path() / "trace"};
  emuboard::Capture capture_{folder_.path() / "capture"};
  emuboard::DatagramRecorder recorder_{&trace_, &capture_};
  emuboard::StationAddress own_ = *emuboard::StationTable::loopback(30100).address(0);
};

// Junk and forgeries are never shown as received: each burst of one reason is one line, and
// the capture holds only a sample of them; taken frames are all there.
TEST_F(DroppedFrames, AreFoldedPerReasonAndBurstAndOnlySampledInTheCapture) {
  const std::vector<std::uint8_t> junk = network_testing::bytes_of("junk junk junk");
  const std::vector<std::uint8_t> forged =
      network_testing::encoded({emuboard::FrameKind::data, 1, 0, 0xA0, 5, 6},
                               network_testing::bytes_of("forged"), network_testing::other_key());
  const std::vector<std::uint8_t> echo =
      network_testing::encoded({emuboard::FrameKind::echo_request, 1, 0, 0, 5, 7});
  const sockaddr_storage from = address(30101);
  for (int i = 0; i < 1000; ++i) {
    recorder_.received(from, own_, junk, Fate::malformed);
    trace_.port_read(0x120, 0x80);  // the program's polling goes on meanwhile
  }
  // The taken echo below splits the bad codes into bursts of 300 and 2, which must not be added up
  // to 302.
  for (int i = 0; i < 300; ++i) recorder_.received(from, own_, forged, Fate::bad_code);
  recorder_.received(from, own_, echo, Fate::taken);
  for (int i = 0; i < 2; ++i) recorder_.received(from, own_, forged, Fate::bad_code);
  recorder_.received(from, own_, echo, Fate::spoofed);

  std::vector<std::string> events = trace_events();
  // Two lines for the folded polling, four for the bursts and one for the taken frame. Nothing
  // follows the spoofed frame, yet its line must be there once trace_events has flushed.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0], "in  LAN_STATUS_PORT  0x120 -> 0x80  ready");
  EXPECT_EQ(events[1], "... x 999 more");
  events.erase(events.begin(), events.begin() + 2);
  EXPECT_TRUE(events[0].starts_with("frames dropped: 1000 malformed since "));
  EXPECT_TRUE(events[0].ends_with(" (the first: malformed (shorter than the header), 14 bytes)"))
      << events[0];
  EXPECT_TRUE(events[1].starts_with("frames dropped: 300 bad code since "));
  EXPECT_TRUE(events[1].ends_with(" (the first: " + emuboard::describe_frame(forged) + ")"))
      << events[1];
  EXPECT_EQ(events[2], "frame received " + emuboard::describe_frame(echo));
  EXPECT_TRUE(events[3].starts_with("frames dropped: 2 bad code ")) << events[3];
  EXPECT_TRUE(events[4].starts_with("frames dropped: 1 spoofed ")) << events[4];

  // 1303 dropped within well under a second: the sample and the one taken frame.
  capture_.flush();
  // The three reasons share one allowance per second; the taken frame comes on top of it.
  EXPECT_EQ(capture_.recorded(), std::uint64_t{emuboard::DROPPED_SAMPLE_PER_SECOND} + 1);
}

}  // namespace
