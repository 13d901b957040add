// Frame captures: datagrams written as UDP over IPv4 or IPv6 and read back through libpcap,
// with their addresses, ports, payloads, lengths, checksums and times; the file as it stands
// after each datagram; datagrams from several threads; and what cannot be written.
#include "emuboard/recorders/capture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/settings.h"
#include "support/process.h"

namespace {

sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  // `EXPECT` does not stop the helper: a mistyped address fails the test but still returns a
  // value.
  EXPECT_EQ(::inet_pton(AF_INET, address, &result.sin_addr), 1);
  return result;
}

sockaddr_in6 ipv6(const char* address, std::uint16_t port) {
  sockaddr_in6 result{};
  result.sin6_family = AF_INET6;
  result.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, address, &result.sin6_addr), 1);
  return result;
}

// One packet of a capture, taken apart.
struct Packet {
  int ip_version = 0;
  std::string source;
  std::string destination;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::vector<std::uint8_t> payload;
  bool lengths_agree = false;    // IP, UDP and captured lengths
  // Stays false when the lengths disagree, since `take_apart` then stops before the checksums.
  bool checksums_valid = false;  // the IPv4 header's and the UDP checksum
  std::int64_t seconds = 0;
};

// Network order, high byte first: 0x75, 0x94 gives 0x7594, which is port 30100.
std::uint16_t get16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// The ones' complement sum of the bytes; a checksummed whole sums to 0xFFFF.
std::uint32_t fold(std::uint32_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}
// Bytes at even offsets are the high halves of 16-bit words, so an odd last byte is padded with a
// zero low half: "LANB1" sums as 0x4C41 + 0x4E42 + 0x3100 = 0xCB83. `start` chains an earlier sum,
// which must have covered an even number of bytes. A 64 KiB packet cannot overflow the 32-bit
// total before it is folded.
std::uint32_t sum(const std::uint8_t* bytes, std::size_t size, std::uint32_t start = 0) {
  std::uint32_t total = start;
  for (std::size_t i = 0; i < size; ++i)
    total += i % 2 == 0 ? std::uint32_t{bytes[i]} << 8 : bytes[i];
  return fold(total);
}

// Expects an IP header without options or extension headers, 20 bytes for IPv4 and 40 for IPv6,
// with UDP right behind it. Any version other than 4 is read as IPv6.
Packet take_apart(const pcap_pkthdr& header, const std::uint8_t* bytes) {
  Packet packet;
  packet.seconds = header.ts.tv_sec;
  packet.ip_version = bytes[0] >> 4;
  const bool v4 = packet.ip_version == 4;
  const std::size_t ip_size = v4 ? 20 : 40;
  const int family = v4 ? AF_INET : AF_INET6;
  const std::size_t address_size = v4 ? 4 : 16;
  // The destination follows the source directly in both versions, which also lets the checksum
  // below take the two addresses in one run.
  const std::uint8_t* source = bytes + (v4 ? 12 : 8);
  const std::uint8_t* destination = source + address_size;
  char text[INET6_ADDRSTRLEN];
  packet.source = ::inet_ntop(family, source, text, sizeof text);
  packet.destination = ::inet_ntop(family, destination, text, sizeof text);
  const std::uint8_t* udp = bytes + ip_size;
  packet.source_port = get16(udp);
  packet.destination_port = get16(udp + 2);
  const std::size_t udp_size = get16(udp + 4);
  // IPv4 states the length with its header, IPv6 without it. Five payload bytes over IPv4 make 20
  // + 8 + 5 = 33; two over IPv6 state 10 and make 50.
  const std::size_t ip_length = v4 ? get16(bytes + 2) : ip_size + get16(bytes + 4);
  // Byte 9 of an IPv4 header, or byte 6 of an IPv6 one, names the protocol; 17 is UDP.
  packet.lengths_agree = header.caplen == header.len && header.len == ip_length &&
                         ip_length == ip_size + udp_size && bytes[v4 ? 9 : 6] == 17;
  // The payload and checksums are read by the stated lengths, so they are left alone when those do
  // not match what was captured.
  if (!packet.lengths_agree) return packet;
  packet.payload.assign(udp + 8, udp + udp_size);

  // The UDP checksum also covers a pseudo header that is not in the packet: both addresses, the
  // protocol number and the UDP length.
  std::uint32_t pseudo = sum(source, 2 * address_size);
  pseudo = fold(pseudo + 17 + static_cast<std::uint32_t>(udp_size));
  // Summed with the stored checksum in place, correct data gives 0xFFFF. A stored 0 means that no
  // checksum was made, which counts as invalid here.
  const bool udp_valid = get16(udp + 6) != 0 && sum(udp, udp_size, pseudo) == 0xFFFF;
  // An IPv6 header has no checksum of its own.
  packet.checksums_valid = udp_valid && (!v4 || sum(bytes, ip_size) == 0xFFFF);
  return packet;
}

struct CloseCapture {
  void operator()(pcap_t* handle) const { pcap_close(handle); }
};

std::vector<Packet> read_capture(const std::filesystem::path& file) {
  char error[PCAP_ERRBUF_SIZE];
  const std::unique_ptr<pcap_t, CloseCapture> capture(pcap_open_offline(file.c_str(), error));
  EXPECT_NE(capture, nullptr) << error;
  // `EXPECT_NE` has recorded the failure but goes on, and libpcap must not be given a null handle.
  if (!capture) return {};
  // Raw packets start at the IP header with no link layer before it, as `take_apart` assumes.
  EXPECT_EQ(pcap_datalink(capture.get()), DLT_RAW);
  std::vector<Packet> packets;
  pcap_pkthdr* header = nullptr;
  const u_char* bytes = nullptr;
  // The end of the file and a read error both end the loop, so a damaged capture shows as too few
  // packets; callers check the count.
  while (pcap_next_ex(capture.get(), &header, &bytes) == 1) {
    // libpcap may reuse the header and bytes at the next read; `take_apart` copies what it keeps.
    packets.push_back(take_apart(*header, bytes));
  }
  return packets;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

class CaptureTest : public ::testing::Test {
 protected:
  // Declared before `file_`, whose initializer uses it.
  testing_support::TempDirectory folder_;
  std::filesystem::path file_ = folder_.path() / "frames.pcap";
};

TEST_F(CaptureTest, DatagramsReadBackAsUdpBetweenTheStations) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Cut to whole seconds like the packet's own stamp, so a datagram recorded within the same
  // second still passes.
  const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  emuboard::Capture capture(file_);
  // An odd length, so the checksum covers a padded last byte; an empty datagram; IPv6.
  EXPECT_TRUE(capture.record(ipv4("127.0.0.1", 30101), ipv4("127.0.0.1", 30100), bytes("LANB1")));
  EXPECT_TRUE(capture.record(ipv4("10.1.2.3", 30100), ipv4("192.168.200.9", 30163), {}));
  const std::vector<std::uint8_t> large(3860, 0xEE);
  EXPECT_TRUE(capture.record(ipv6("fd00::1", 40001), ipv6("::1", 40000), large));
  // The same kind of address passed as `sockaddr_storage`, where the family field tells what it
  // holds; the ports are the highest and the lowest usable ones.
  sockaddr_storage from{};
  sockaddr_storage to{};
  const sockaddr_in6 from6 = ipv6("fe80::2", 65535);
  const sockaddr_in6 to6 = ipv6("2001:db8::7", 1);
  std::memcpy(&from, &from6, sizeof from6);
  std::memcpy(&to, &to6, sizeof to6);
  EXPECT_TRUE(capture.record(from, to, bytes("xy")));
  EXPECT_EQ(capture.recorded(), 4U);
  // The capture is still open, so its writer must catch up before the file is read.
  capture.flush();

  struct Expected {
    int version;
    std::string source;
    std::uint16_t source_port;
    std::string destination;
    std::uint16_t destination_port;
    std::vector<std::uint8_t> payload;
  };
  const std::vector<Expected> expected = {
      {4, "127.0.0.1", 30101, "127.0.0.1", 30100, bytes("LANB1")},
      {4, "10.1.2.3", 30100, "192.168.200.9", 30163, {}},
      {6, "fd00::1", 40001, "::1", 40000, large},
      {6, "fe80::2", 65535, "2001:db8::7", 1, bytes("xy")},
  };
  const std::vector<Packet> packets = read_capture(file_);
  // Fatal, because the loop indexes `expected` by the packets found.
  ASSERT_EQ(packets.size(), expected.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const Packet& packet = packets[i];
    EXPECT_EQ(packet.ip_version, expected[i].version);
    EXPECT_EQ(packet.source, expected[i].source);
    EXPECT_EQ(packet.source_port, expected[i].source_port);
    EXPECT_EQ(packet.destination, expected[i].destination);
    EXPECT_EQ(packet.destination_port, expected[i].destination_port);
    EXPECT_TRUE(packet.lengths_agree);
    EXPECT_TRUE(packet.checksums_valid);
    EXPECT_EQ(packet.payload, expected[i].payload);
    EXPECT_GE(packet.seconds, before);
    EXPECT_LE(packet.seconds, before + 60);
  }
}

// Written off the recording thread: in the file once flushed, while the capture is open.
TEST_F(CaptureTest, EachDatagramIsInTheFileOnceFlushed) {
  emuboard::Capture capture(file_);
  capture.flush();
  EXPECT_TRUE(read_capture(file_).empty());  // a valid, empty capture from the start
  // Each round opens the file afresh, so the records so far must be complete in it while the
  // capture goes on.
  for (std::size_t count = 1; count <= 3; ++count) {
    capture.record(ipv4("127.0.0.1", 1), ipv4("127.0.0.1", 2), bytes("frame"));
    capture.flush();
    EXPECT_EQ(read_capture(file_).size(), count);
  }
}

TEST_F(CaptureTest, DatagramsFromSeveralThreadsAreWrittenWhole) {
  constexpr int THREADS = 4;
  constexpr int DATAGRAMS = 200;
  {
    // No flush here: the capture's destructor, at the end of this scope, has to get the queued
    // datagrams into the file.
    emuboard::Capture capture(file_);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < THREADS; ++thread) {
      threads.emplace_back([&capture, thread] {
        // The source port tells the reader which thread recorded a packet.
        const auto port = static_cast<std::uint16_t>(30100 + thread);
        for (int i = 0; i < DATAGRAMS; ++i) {
          // The length numbers the datagram and the letter names the thread: the third from thread
          // 2 is "ccc" from port 30102.
          capture.record(
              ipv4("127.0.0.1", port), ipv4("127.0.0.1", 30100),
              bytes(std::string(static_cast<std::size_t>(i + 1), static_cast<char>('a' + thread))));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::vector<int> next(THREADS, 1);  // each thread's datagrams in its order
  const std::vector<Packet> packets = read_capture(file_);
  ASSERT_EQ(packets.size(), std::size_t{THREADS} * DATAGRAMS);
  // Threads may interleave in any way; what is checked is that each one's lengths run 1, 2, 3
  // without a gap.
  for (const Packet& packet : packets) {
    ASSERT_TRUE(packet.checksums_valid);
    const int thread = packet.source_port - 30100;
    // Fatal, because the number indexes `next` on the following line.
    ASSERT_TRUE(thread >= 0 && thread < THREADS);
    const auto expected = static_cast<std::size_t>(next[static_cast<std::size_t>(thread)]++);
    EXPECT_EQ(packet.payload, bytes(std::string(expected, static_cast<char>('a' + thread))));
  }
}

TEST_F(CaptureTest, WhatCannotBeAPacketIsRefused) {
  emuboard::Capture capture(file_);
  sockaddr_storage v4{};
  sockaddr_storage v6{};
  const sockaddr_in four = ipv4("127.0.0.1", 1);
  const sockaddr_in6 six = ipv6("::1", 1);
  std::memcpy(&v4, &four, sizeof four);
  std::memcpy(&v6, &six, sizeof six);
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  // 65508 + 8 + 20 is 65536, one more than IPv4's 16-bit length can state; 65507 just fits.
  const std::vector<std::uint8_t> too_large(65508, 0);  // with the headers, over 65535 bytes

  // Two valid addresses, but one packet cannot have both IP versions.
  EXPECT_FALSE(capture.record(v4, v6, bytes("x")));
  EXPECT_FALSE(capture.record(unix_address, unix_address, bytes("x")));
  EXPECT_FALSE(capture.record(four, four, too_large));
  EXPECT_TRUE(capture.record(four, four, std::span(too_large).first(65507)));  // the largest
  // The three refusals count as failed and not as recorded, and the read below finds no trace of
  // them in the file.
  EXPECT_EQ(capture.failed(), 3U);
  EXPECT_EQ(capture.recorded(), 1U);
  capture.flush();
  EXPECT_EQ(read_capture(file_).size(), 1U);
}

TEST_F(CaptureTest, AFileThatCannotBeCreatedIsAnError) {
  // The parent folder does not exist, so creating the file fails whatever rights the test runs
  // with.
  const std::filesystem::path file = folder_.path() / "missing" / "frames.pcap";
  try {
    emuboard::Capture capture(file);
    // Reached only if the constructor did not throw.
    ADD_FAILURE() << "no error";
  } catch (const host::SettingError& error) {
    const std::string message = error.what();
    EXPECT_TRUE(message.starts_with("LANBOARD_CAPTURE: cannot write to '" + file.string() + "'"))
        << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  }

  ::setenv("LANBOARD_CAPTURE", file.c_str(), 1);
  try {
    // The same path by way of the environment must fail with the same kind of error, not with a
    // null capture.
    emuboard::Capture::from_environment();
    ADD_FAILURE() << "no error";
  } catch (const host::SettingError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("LANBOARD_CAPTURE: ")) << error.what();
  }
  ::setenv("LANBOARD_CAPTURE", file_.c_str(), 1);
  EXPECT_NE(emuboard::Capture::from_environment(), nullptr);
  ::unsetenv("LANBOARD_CAPTURE");
  // Without the variable there is no capture and no error.
  EXPECT_EQ(emuboard::Capture::from_environment(), nullptr);
}

}  // namespace
