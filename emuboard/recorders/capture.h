// A packet capture of the board's frames: every datagram the board sends or receives, written
// to a pcap file as a UDP datagram between the two stations' addresses, so tshark, tcpdump and
// Wireshark (with tools/lanboard.lua) read it like a capture taken on an interface. It only
// writes a file: no privilege is needed.
//
// The file's link type is raw IP (LINKTYPE_RAW): each packet is an IPv4 or IPv6 header, chosen
// by the stations' addresses, then the UDP header and the datagram, with correct lengths and
// checksums. Each packet reaches the file before record() returns, so a program that crashes
// leaves a capture that ends at its last frame.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

struct pcap;
struct pcap_dumper;

namespace emuboard {

class Capture {
 public:
  // Creates the file, or empties it. Throws std::system_error naming the file when it cannot
  // be created or written.
  explicit Capture(const std::filesystem::path& file);
  // The capture LANBOARD_CAPTURE names, or none when it is unset. Throws machine::SettingError
  // naming the variable when the file cannot be created.
  static std::unique_ptr<Capture> from_environment();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Records one datagram from `source` to `destination`, stamped with the time of day. Called
  // from any thread. False when nothing was written: the addresses are of different or unknown
  // families, the datagram is too large for one IP packet, or the file could not be written.
  bool record(const sockaddr_in& source, const sockaddr_in& destination,
              std::span<const std::uint8_t> datagram);
  bool record(const sockaddr_in6& source, const sockaddr_in6& destination,
              std::span<const std::uint8_t> datagram);
  bool record(const sockaddr_storage& source, const sockaddr_storage& destination,
              std::span<const std::uint8_t> datagram);

  // Datagrams written, and datagrams that record() refused or could not write.
  std::uint64_t recorded() const;
  std::uint64_t failed() const;

 private:
  struct CloseDead {
    void operator()(pcap* handle) const;
  };
  struct CloseDumper {
    void operator()(pcap_dumper* dumper) const;
  };

  // Writes the packet built in packet_; the caller holds mutex_.
  bool dump();

  mutable std::mutex mutex_;
  std::unique_ptr<pcap, CloseDead> handle_;
  std::unique_ptr<pcap_dumper, CloseDumper> dumper_;
  std::vector<std::uint8_t> packet_;  // the packet being built
  std::uint16_t next_identification_ = 0;
  std::uint64_t recorded_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace emuboard
