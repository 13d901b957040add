// A packet capture of the board's frames: every datagram the board sends or receives, written
// to a pcap file as a UDP datagram between the two stations' addresses, so tshark, tcpdump and
// Wireshark (with tools/lanboard.lua) read it like a capture taken on an interface. It only
// writes a file: no privilege is needed.
//
// The file's link type is raw IP (LINKTYPE_RAW): each packet is an IPv4 or IPv6 header, chosen
// by the stations' addresses, then the UDP header and the datagram, with correct lengths and
// checksums. The file is written directly in the pcap format (no capture library is loaded),
// through a RecordFile: off the board's path, within its bound, never over the files the run
// depends on.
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

#include "emuboard/recorders/record_file.h"

namespace emuboard {

class Capture {
 public:
  // Creates the file, or empties it, staying away from the `protect` files (and added to them) and
  // within `limit` bytes (record_file.h). Throws host::SettingError naming LANBOARD_CAPTURE and
  // the file when it cannot be used.
  explicit Capture(const std::filesystem::path& file, host::ProtectedFiles* protect = nullptr,
                   std::uint64_t limit = RECORD_LIMIT_DEFAULT);
  // The capture LANBOARD_CAPTURE names, or none when it is unset, bounded by `limit`
  // (LANBOARD_RECORD_LIMIT, as the assembly reads it). Throws host::SettingError naming the
  // variable when the file cannot be used.
  static std::unique_ptr<Capture> from_environment(host::ProtectedFiles* protect = nullptr,
                                                   std::uint64_t limit = RECORD_LIMIT_DEFAULT);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Records one datagram from `source` to `destination`, stamped with the time of day. Called
  // from any thread. False when nothing was queued: the addresses are of different or unknown
  // families, the datagram is too large for one IP packet, or the file is behind.
  bool record(const sockaddr_in& source, const sockaddr_in& destination,
              std::span<const std::uint8_t> datagram);
  bool record(const sockaddr_in6& source, const sockaddr_in6& destination,
              std::span<const std::uint8_t> datagram);
  bool record(const sockaddr_storage& source, const sockaddr_storage& destination,
              std::span<const std::uint8_t> datagram);

  // Datagrams queued for the file, and datagrams that record() refused or could not queue.
  std::uint64_t recorded() const;
  std::uint64_t failed() const;

  // Waits until every datagram recorded so far is in the file.
  void flush();

 private:
  // Queues the packet built in packet_; the caller holds mutex_.
  bool dump();

  mutable std::mutex mutex_;
  RecordFile file_;
  std::vector<std::uint8_t> packet_;  // the packet being built
  std::uint16_t next_identification_ = 0;
  std::uint64_t recorded_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace emuboard
