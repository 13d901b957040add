// The station tool: an emulated station that only answers echoes, started as a real process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "emuboard/assembly/key_file.h"
#include "emuboard/network/frame_key.h"
#include "emuboard/network/station_link.h"
#include "emuboard/network/udp_datagrams.h"
#include "support/port_range.h"
#include "support/process.h"

namespace {

// A generous bound for anything that happens at once on an idle machine.
constexpr std::chrono::milliseconds PATIENCE{5000};
using testing_support::file_bytes;
using testing_support::Process;
using testing_support::TempDirectory;

// The caller must differ from the tool's station, since both use one port range on the loopback
// address and each holds a port of its own there.
constexpr std::uint8_t TOOL_STATION = 5;
constexpr std::uint8_t CALLER = 1;
constexpr int SETTING_FAILURE = 2;

// Gives each test a port range and a scratch directory of its own. The tool, a separate process,
// and the links made here meet only through what the fixture hands to both: the port base and the
// key file.
class network_station_tool : public ::testing::Test {
 protected:
  // In the form of an environment entry, so that the started tool counts its stations' ports from
  // the same base as the links of this process.
  std::string port_base_setting() const {
    return "LANBOARD_PORT_BASE=" + std::to_string(ports_.base());
  }
  // The whole of what a healthy tool writes to standard output, newline included. Tests wait for
  // it and later compare the full output with it, so one extra word from the tool fails them.
  std::string ready_line(std::uint8_t station) const {
    return "station " + std::to_string(station) +
           " answering echoes at 127.0.0.1:" + std::to_string(ports_.port(station)) + "\n";
  }
  // A station of this process, with the key the tools started here use.
  std::unique_ptr<emuboard::StationLink> link(std::uint8_t station) const {
    emuboard::UdpSettings settings;
    settings.station = station;
    settings.network = emuboard::StationTable::loopback(ports_.base());
    const std::filesystem::path key_file = testing_support::program_key_file();
    // An existing directory is no error here, so link may be called again. Only the last level is
    // made; the directory above it must exist.
    std::filesystem::create_directory(key_file.parent_path());
    // Replaces the permissions rather than adding to them: the owner keeps full access, group and
    // others lose theirs whatever the umask left.
    std::filesystem::permissions(key_file.parent_path(), std::filesystem::perms::owner_all);
    return std::make_unique<emuboard::StationLink>(
        std::make_unique<emuboard::UdpDatagrams>(settings),
        emuboard::read_or_make_key_file(key_file));
  }

  std::uint16_t port(std::uint8_t station) const { return ports_.port(station); }

  TempDirectory directory_;

 private:
  testing_support::PortRange ports_;
};

// The UDP ports of each packet of a pcap file of raw IPv4 packets, source first; nothing when
// the file is not one.
std::vector<std::pair<unsigned, unsigned>> captured_ports(const std::string& file) {
  constexpr std::size_t FILE_HEADER = 24;
  constexpr std::size_t RECORD_HEADER = 16;
  constexpr std::size_t LINK_TYPE_AT = 20;
  constexpr unsigned LINKTYPE_RAW = 101;
  constexpr std::size_t IPV4_UDP = 20;  // the UDP header after an IPv4 header without options
  // Goes through unsigned char because plain char may be signed: a byte such as 0xD4 would
  // otherwise widen to a huge unsigned value and spoil the shifts and ors below.
  const auto byte = [&file](std::size_t at) {
    return unsigned{static_cast<unsigned char>(file[at])};
  };
  const auto little32 = [&byte](std::size_t at) {
    return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
  };
  const auto big16 = [&byte](std::size_t at) { return byte(at) << 8 | byte(at + 1); };
  std::vector<std::pair<unsigned, unsigned>> ports;
  // The size test comes first, as the two reads after it index into the header unchecked. Read as
  // little endian, the magic number matches the bytes D4 C3 B2 A1; a file written in the other
  // byte order counts as no capture.
  if (file.size() < FILE_HEADER || little32(0) != 0xA1B2C3D4 ||
      little32(LINK_TYPE_AT) != LINKTYPE_RAW) {
    return ports;
  }
  std::size_t at = FILE_HEADER;
  // Ends when fewer than 16 bytes remain, so a cut-off record header at the end is dropped
  // silently and the packets before it still count.
  while (at + RECORD_HEADER <= file.size()) {
    // The captured length, which follows the two 4-byte halves of the timestamp.
    const std::size_t length = little32(at + 8);
    at += RECORD_HEADER;
    // One bad record discards the whole result, so a damaged capture can't pass for a shorter one.
    // A packet needs 20 + 8 = 28 bytes for its two headers, and the length tests must precede the
    // read of its first byte. 0x45 is version 4 with a header of 5 words, 20 bytes, which is what
    // makes the fixed offset of the UDP header right.
    if (at + length > file.size() || length < IPV4_UDP + 8 || byte(at) != 0x45) return {};
    // Ports are in network order, unlike the fields of the file itself: the bytes 0x1F 0x90 give
    // 0x1F << 8 | 0x90 = 8080.
    ports.emplace_back(big16(at + IPV4_UDP), big16(at + IPV4_UDP + 2));
    at += length;
  }
  return ports;
}

TEST_F(network_station_tool, AnswersEchoesUntilStopped) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  // The last case gives two different stations. Only the ready line of station 5 satisfies the
  // wait below, so it shows both that the argument wins and that hexadecimal is read.
  const Case cases[] = {
      {"station as the argument", {"5"}, {}},
      {"station from LANBOARD_STATION", {}, {"LANBOARD_STATION=5"}},
      {"the argument before LANBOARD_STATION", {"0x5"}, {"LANBOARD_STATION=9"}},
  };
  const auto caller = link(CALLER);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment = c.environment;
    environment.push_back(port_base_setting());
    Process tool(STATION_BINARY, c.arguments, environment, directory_.path());
    // An assertion, not an expectation: an echo sent before the tool listens would fail for a
    // reason that has nothing to do with echoes.
    ASSERT_TRUE(tool.wait_for_output(ready_line(TOOL_STATION), PATIENCE))
        << tool.output() << tool.errors();

    EXPECT_TRUE(caller->echo(TOOL_STATION));
    // A refusal is itself an answer: it tells a station that is there but takes no data from one
    // that is silent.
    EXPECT_EQ(caller->send(TOOL_STATION, 0xA0, std::vector<std::uint8_t>{'h', 'i'}),
              emuboard::SendOutcome::not_listening);

    EXPECT_EQ(tool.stop(PATIENCE), 0);
    // Compared after the stop, so that anything written on the way out is included.
    EXPECT_EQ(tool.output(), ready_line(TOOL_STATION));
    EXPECT_EQ(tool.errors(), "");
    // With the tool gone nobody answers, which shows that the earlier reply came from it and that
    // the next case starts with the station free.
    EXPECT_FALSE(caller->echo(TOOL_STATION));
  }
}

// A caller given another key: its echoes fail their code at the station, which says so on
// standard error when it first happens, naming the caller and its address, and not again
// within the minute however many more come.
TEST_F(network_station_tool, SaysOnceAMinuteAtMostThatACallerHasAnotherKey) {
  // Built by hand because link would read the shared key file, and this caller needs a key that
  // the tool doesn't have.
  emuboard::UdpSettings settings;
  settings.station = CALLER;
  settings.network = emuboard::StationTable::loopback(port(0));
  emuboard::StationLink caller(std::make_unique<emuboard::UdpDatagrams>(settings),
                               emuboard::FrameKey::generate());
  Process tool(STATION_BINARY, {std::to_string(TOOL_STATION)}, {port_base_setting()},
               directory_.path());
  ASSERT_TRUE(tool.wait_for_output(ready_line(TOOL_STATION), PATIENCE))
      << tool.output() << tool.errors();
  // The counter runs on over the link's life, so only the difference belongs to the two echoes.
  const std::uint64_t frames_before = caller.counters().retransmissions;
  EXPECT_FALSE(caller.echo(TOOL_STATION));
  EXPECT_FALSE(caller.echo(TOOL_STATION));
  // Each echo went many times over, all of them failing their code.
  EXPECT_GT(caller.counters().retransmissions - frames_before, 2 * emuboard::KEY_MISMATCH_FRAMES);
  EXPECT_EQ(tool.stop(PATIENCE), 0);
  EXPECT_EQ(tool.output(), ready_line(TOOL_STATION));
  // Equality rather than a search: a second report, caused by the second echo, would make the text
  // longer and fail.
  EXPECT_EQ(tool.errors(),
            "station: key mismatch: frames from 127.0.0.1:" + std::to_string(port(CALLER)) +
                " claiming station 1 fail their code under our key: station 1 has "
                "another key (LANBOARD_KEY_FILE), or someone else sends from its "
                "address (3 frames in a row)\n");
}

TEST_F(network_station_tool, TracesAndCapturesItsFramesLikeABoard) {
  const std::filesystem::path trace = directory_.path() / "station.trace";
  const std::filesystem::path capture = directory_.path() / "station.pcap";
  const auto caller = link(CALLER);
  {
    Process tool(STATION_BINARY, {"5"},
                 {port_base_setting(), "LANBOARD_TRACE=" + trace.string(),
                  "LANBOARD_CAPTURE=" + capture.string()},
                 directory_.path());
    ASSERT_TRUE(tool.wait_for_output(ready_line(TOOL_STATION), PATIENCE))
        << tool.output() << tool.errors();
    EXPECT_TRUE(caller->echo(TOOL_STATION));
    EXPECT_EQ(caller->send(TOOL_STATION, 0xA0, std::vector<std::uint8_t>{'h', 'i'}),
              emuboard::SendOutcome::not_listening);
    EXPECT_EQ(tool.stop(PATIENCE), 0);
    EXPECT_EQ(tool.errors(), "");
  }

  const std::string lines = file_bytes(trace);
  // Searching backwards from position 0 can match only there, so this tests how the trace begins.
  EXPECT_EQ(lines.rfind("# ticks microseconds event\n", 0), 0U) << lines;
  for (const char* event :
       {"frame received echo request 1 -> 5 socket", "frame sent     echo reply 5 -> 1 socket",
        "frame received data 1 -> 5 socket 0xA0 length 2",
        "frame sent     verdict not listening 5 -> 1 socket 0xA0"}) {
    EXPECT_NE(lines.find(event), std::string::npos) << event << " in\n" << lines;
  }
  EXPECT_NE(lines.find("end of trace\n"), std::string::npos) << lines;

  // Each frame of the trace is a packet between the two stations' ports, each way.
  const auto ports = captured_ports(file_bytes(capture));
  const std::pair<unsigned, unsigned> in{port(CALLER), port(TOOL_STATION)};
  const std::pair<unsigned, unsigned> out{port(TOOL_STATION), port(CALLER)};
  // One echo and one data frame go in and two answers come out. At least, not exactly, because a
  // frame may be repeated when its answer is late.
  EXPECT_GE(std::count(ports.begin(), ports.end(), in), 2);
  EXPECT_GE(std::count(ports.begin(), ports.end(), out), 2);
  // The two directions add up to the whole capture, so no packet between other ports is in it.
  EXPECT_EQ(
      std::count(ports.begin(), ports.end(), in) + std::count(ports.begin(), ports.end(), out),
      static_cast<std::ptrdiff_t>(ports.size()));
}

// The loss and duplication faults act on what the station sends, and its recorders tell them:
// a lost frame is traced as lost and never captured, a doubled one traced and captured twice.
TEST_F(network_station_tool, ItsLostAndDoubledFramesAreRecordedAsTheyWent) {
  struct Case {
    const char* fault;
    bool answered;
  };
  const auto caller = link(CALLER);
  for (const Case c : {Case{"loss=100", false}, Case{"duplicate=100", true}}) {
    SCOPED_TRACE(c.fault);
    // Both rounds use the same two paths, so the tool must start its files afresh: lost lines left
    // from the first round would break the pairing in the second.
    const std::filesystem::path trace = directory_.path() / "faults.trace";
    const std::filesystem::path capture = directory_.path() / "faults.pcap";
    {
      Process tool(STATION_BINARY, {"5"},
                   {port_base_setting(), std::string("LANBOARD_FAULTS=") + c.fault,
                    "LANBOARD_TRACE=" + trace.string(), "LANBOARD_CAPTURE=" + capture.string()},
                   directory_.path());
      ASSERT_TRUE(tool.wait_for_output(ready_line(TOOL_STATION), PATIENCE))
          << tool.output() << tool.errors();
      EXPECT_EQ(caller->echo(TOOL_STATION), c.answered);
      EXPECT_EQ(tool.stop(PATIENCE), 0);
    }
    std::vector<std::string> sent;  // the trace's lines of frames sent, from the event on
    std::istringstream lines(file_bytes(trace));
    for (std::string line; std::getline(lines, line);) {
      // Keeps the line from the event on, cutting off the ticks and time before it, so that the
      // two lines of a doubled frame can be compared as text.
      const std::size_t at = line.find("frame sent ");
      if (at != std::string::npos) sent.push_back(line.substr(at));
    }
    // Without a line the loops below would check nothing and pass.
    ASSERT_FALSE(sent.empty());
    const auto ports = captured_ports(file_bytes(capture));
    const std::pair<unsigned, unsigned> out{port(TOOL_STATION), port(CALLER)};
    const auto captured_out = std::count(ports.begin(), ports.end(), out);
    if (!c.answered) {
      for (const std::string& line : sent) {
        EXPECT_TRUE(line.ends_with(": lost (loss fault)")) << line;
      }
      EXPECT_EQ(captured_out, 0);
      EXPECT_GE(std::ssize(ports), 1) << "what came in is captured still";
    } else {
      // Must hold before the loop, which reads sent[i + 1] for each even i.
      ASSERT_EQ(sent.size() % 2, 0u);
      for (std::size_t i = 0; i < sent.size(); i += 2) {
        EXPECT_EQ(sent[i + 1], sent[i] + ": sent again (duplicate fault)");
      }
      // A single echo reply sent twice gives two trace lines and two packets.
      EXPECT_EQ(captured_out, std::ssize(sent)) << "each copy is a packet of its own";
    }
  }
}

TEST_F(network_station_tool, BadSettingsStopItWithOneLineAndStatus2) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    const char* named;  // what the line must name
  };
  // Only the last case passes the port base, as it must meet the link below on the same port. In
  // the faults case the value is all that follows the first equals sign, loss=200.
  const Case cases[] = {
      {"no station at all", {}, {}, "station 0-63"},
      {"station 64", {"64"}, {}, "0-63"},
      {"not a number", {"five"}, {}, "five"},
      {"blank before the number", {" 5"}, {}, "' 5'"},
      {"two arguments", {"1", "2"}, {}, "usage"},
      {"bad LANBOARD_STATION", {}, {"LANBOARD_STATION=x"}, "LANBOARD_STATION"},
      {"bad LANBOARD_PORT_BASE", {"5"}, {"LANBOARD_PORT_BASE=80"}, "LANBOARD_PORT_BASE"},
      {"bad LANBOARD_FAULTS", {"5"}, {"LANBOARD_FAULTS=loss=200"}, "LANBOARD_FAULTS"},
      {"station taken", {"1"}, {port_base_setting()}, "LANBOARD_STATION"},
  };
  // Holds station 1's port for the whole loop; the last case fails only while this link lives.
  const auto taken = link(CALLER);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process tool(STATION_BINARY, c.arguments, c.environment, directory_.path());
    // Waits without stopping the tool, which has to end by itself.
    EXPECT_EQ(tool.wait(PATIENCE), SETTING_FAILURE);
    EXPECT_EQ(tool.output(), "");
    const std::string& line = tool.errors();
    EXPECT_NE(line.find(c.named), std::string::npos) << line;
    ASSERT_FALSE(line.empty());
    // The first newline is also the last character, so there is exactly one line. The check for
    // empty text has to come before: size() - 1 would wrap round to npos, equal to what find
    // returns, and silence would pass.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

}  // namespace
