/*
 * Wraps each UDP datagram in made-up IP and UDP headers and appends it as one packet to a pcap
 * capture file. The constructor writes the file header first, so every record follows it. The
 * address-family overloads of record build the packet in the shared buffer packet_, put_udp
 * completes it with its checksum, and dump adds the time and hands it to file_. One mutex covers
 * the buffer, the identification counter and the two tallies. A datagram that cannot be recorded
 * is counted as failed and reported by a false return.
 */
#include "emuboard/recorders/capture.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "emuboard/device/big_endian.h"
#include "host/settings.h"

namespace emuboard {
namespace {

// The pcap file format: a file header, then each packet after a record header, every field in
// the writer's byte order (the magic number tells a reader which), times in microseconds.
constexpr std::uint32_t PCAP_MAGIC = 0xA1B2C3D4;
constexpr std::uint16_t PCAP_VERSION_MAJOR = 2;
constexpr std::uint16_t PCAP_VERSION_MINOR = 4;
// The largest is an IPv6 packet: 40 bytes of header and 65535 of payload, 65575 in all.
constexpr std::uint32_t SNAPSHOT_LENGTH = 262144;  // more than any packet written
constexpr std::uint32_t LINKTYPE_RAW = 101;        // each packet an IPv4 or IPv6 header on
// Copied to the file as it lies in memory, so the order and widths of the fields are the file
// format. The size assertion below rules out padding.
struct PcapFileHeader {
  std::uint32_t magic = PCAP_MAGIC;
  std::uint16_t version_major = PCAP_VERSION_MAJOR;
  std::uint16_t version_minor = PCAP_VERSION_MINOR;
  std::int32_t this_zone = 0;
  std::uint32_t significant_figures = 0;
  std::uint32_t snapshot_length = SNAPSHOT_LENGTH;
  std::uint32_t link_type = LINKTYPE_RAW;
};
// The two lengths are equal in every record written here, as packets are never cut short.
struct PcapRecordHeader {
  std::uint32_t seconds;
  std::uint32_t microseconds;
  std::uint32_t captured_length;
  std::uint32_t length;
};
static_assert(sizeof(PcapFileHeader) == 24 && sizeof(PcapRecordHeader) == 16);
constexpr std::uint8_t PROTOCOL_UDP = 17;
constexpr std::uint8_t HOP_LIMIT = 64;
constexpr std::size_t IPV4_HEADER_SIZE = 20;
constexpr std::size_t IPV6_HEADER_SIZE = 40;
constexpr std::size_t UDP_HEADER_SIZE = 8;
constexpr std::size_t IP_MAX_SIZE = 0xFFFF;  // total length (IPv4), payload length (IPv6)
// Version 4 in the high four bits and a header of 5 words of 4 bytes in the low four, which is the
// 20 bytes of IPV4_HEADER_SIZE: no options.
constexpr std::uint8_t IPV4_VERSION_AND_HEADER_WORDS = 0x45;
constexpr std::uint16_t IPV4_DONT_FRAGMENT = 0x4000;
constexpr std::uint8_t IPV6_VERSION = 0x60;
// Field offsets in the IPv4 header, the IPv6 header and the UDP header.
constexpr std::size_t IPV4_TOTAL_LENGTH = 2;
constexpr std::size_t IPV4_IDENTIFICATION = 4;
constexpr std::size_t IPV4_FLAGS = 6;
constexpr std::size_t IPV4_TIME_TO_LIVE = 8;
constexpr std::size_t IPV4_PROTOCOL = 9;
constexpr std::size_t IPV4_CHECKSUM = 10;
constexpr std::size_t IPV4_SOURCE = 12;
constexpr std::size_t IPV4_DESTINATION = 16;
constexpr std::size_t IPV6_PAYLOAD_LENGTH = 4;
constexpr std::size_t IPV6_NEXT_HEADER = 6;
constexpr std::size_t IPV6_HOP_LIMIT = 7;
constexpr std::size_t IPV6_SOURCE = 8;
constexpr std::size_t IPV6_DESTINATION = 24;
constexpr std::size_t UDP_SOURCE_PORT = 0;
constexpr std::size_t UDP_DESTINATION_PORT = 2;
constexpr std::size_t UDP_LENGTH = 4;
constexpr std::size_t UDP_CHECKSUM = 6;
static_assert(IPV4_DESTINATION + 4 == IPV4_HEADER_SIZE &&
              IPV6_DESTINATION + 16 == IPV6_HEADER_SIZE && UDP_CHECKSUM + 2 == UDP_HEADER_SIZE);

// The Internet checksum's running sum of 16-bit words, most significant byte first.
class Checksum {
 public:
  // Data may come in pieces of any length, as odd_ remembers whether the last piece ended halfway
  // through a word. Adding {0x12} and then {0x34} gives 0x1200 + 0x34 = 0x1234, the same as adding
  // both at once.
  void add(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      sum_ += (i + odd_) % 2 == 0 ? std::uint32_t{bytes[i]} << 8 : bytes[i];
    }
    odd_ = (odd_ + bytes.size()) % 2;
  }
  // Only the low 16 bits of the value count; a caller with a wider one adds its upper half
  // separately.
  void add16(std::size_t value) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(value >> 8),
                                  static_cast<std::uint8_t>(value)};
    add(bytes);
  }
  std::uint16_t result() const {
    // Folds the carries back in on a copy, so more can still be added afterwards. A sum of 0x2FFFF
    // becomes 0x10001, then 2, and the result is its complement, 0xFFFD.
    std::uint64_t sum = sum_;
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }
  // A UDP checksum that comes out 0 is sent as all ones: 0 means "none" in IPv4.
  std::uint16_t udp_result() const {
    const std::uint16_t value = result();
    return value == 0 ? 0xFFFF : value;
  }

 private:
  std::uint64_t sum_ = 0;
  std::size_t odd_ = 0;
};

// Writes the UDP header and datagram at `offset` of `packet`, with the checksum over the
// pseudo-header sum already in `checksum`.
void put_udp(std::vector<std::uint8_t>& packet, std::size_t offset, in_port_t source_port,
             in_port_t destination_port, std::span<const std::uint8_t> datagram,
             Checksum checksum) {
  // The packet must already reach offset + length, as nothing here grows it. The same length must
  // be in the caller's pseudo-header sum.
  const std::size_t length = UDP_HEADER_SIZE + datagram.size();
  // The ports are in network order already.
  std::memcpy(&packet[offset + UDP_SOURCE_PORT], &source_port, sizeof source_port);
  std::memcpy(&packet[offset + UDP_DESTINATION_PORT], &destination_port, sizeof destination_port);
  put_be16(packet, offset + UDP_LENGTH, length);
  // The field has to be zero while the sum runs over the header that contains it.
  put_be16(packet, offset + UDP_CHECKSUM, 0);
  std::copy(datagram.begin(), datagram.end(),
            packet.begin() + static_cast<std::ptrdiff_t>(offset + UDP_HEADER_SIZE));
  checksum.add(std::span(packet).subspan(offset, length));
  put_be16(packet, offset + UDP_CHECKSUM, checksum.udp_result());
}

// The span points into the value itself, which must outlive it.
std::span<const std::uint8_t> bytes_of(const auto& value) {
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}

}  // namespace

Capture::Capture(const std::filesystem::path& file, host::ProtectedFiles* protect,
                 std::uint64_t limit)
    : file_(
          file.native(), protect,
          RecordFile::Options{
              "LANBOARD_CAPTURE", "packets", limit, {}, "the capture's file (LANBOARD_CAPTURE)"}) {
  const PcapFileHeader header;
  std::string bytes(sizeof header, '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  file_.append(std::move(bytes));
  // Room for the largest packet either family allows, so building one later never reallocates.
  packet_.reserve(IPV6_HEADER_SIZE + IP_MAX_SIZE);
}

Capture::~Capture() = default;

// Returns null when the setting names no file, and then no capture file is made.
std::unique_ptr<Capture> Capture::from_environment(host::ProtectedFiles* protect,
                                                   std::uint64_t limit) {
  constexpr std::size_t SHOWN_MAX = 200;
  const std::optional<std::string> file =
      host::file_setting("LANBOARD_CAPTURE", "the name of a file", SHOWN_MAX);
  if (!file) return nullptr;
  return std::make_unique<Capture>(*file, protect, limit);
}

void Capture::flush() { file_.flush(); }

bool Capture::record(const sockaddr_in& source, const sockaddr_in& destination,
                     std::span<const std::uint8_t> datagram) {
  // With 28 bytes of headers, the longest datagram that fits is 65507 bytes.
  const std::size_t size = IPV4_HEADER_SIZE + UDP_HEADER_SIZE + datagram.size();
  const std::lock_guard lock(mutex_);
  if (source.sin_family != AF_INET || destination.sin_family != AF_INET || size > IP_MAX_SIZE) {
    ++failed_;
    return false;
  }
  // Clears what the previous packet left, and leaves at zero the fields not set below.
  packet_.assign(size, 0);
  packet_[0] = IPV4_VERSION_AND_HEADER_WORDS;
  put_be16(packet_, IPV4_TOTAL_LENGTH, size);
  put_be16(packet_, IPV4_IDENTIFICATION, next_identification_++);
  put_be16(packet_, IPV4_FLAGS, IPV4_DONT_FRAGMENT);
  packet_[IPV4_TIME_TO_LIVE] = HOP_LIMIT;
  packet_[IPV4_PROTOCOL] = PROTOCOL_UDP;
  std::memcpy(&packet_[IPV4_SOURCE], &source.sin_addr, sizeof source.sin_addr);
  std::memcpy(&packet_[IPV4_DESTINATION], &destination.sin_addr, sizeof destination.sin_addr);
  Checksum header;
  // Comes after every other header field is set and while the checksum field is still zero.
  header.add(std::span(packet_).first(IPV4_HEADER_SIZE));
  put_be16(packet_, IPV4_CHECKSUM, header.result());

  // The pseudo-header is summed but never written: both addresses, the protocol and the UDP
  // length.
  Checksum pseudo;
  pseudo.add(bytes_of(source.sin_addr));
  pseudo.add(bytes_of(destination.sin_addr));
  pseudo.add16(PROTOCOL_UDP);
  pseudo.add16(UDP_HEADER_SIZE + datagram.size());
  put_udp(packet_, IPV4_HEADER_SIZE, source.sin_port, destination.sin_port, datagram, pseudo);
  return dump();
}

bool Capture::record(const sockaddr_in6& source, const sockaddr_in6& destination,
                     std::span<const std::uint8_t> datagram) {
  // The IPv6 length field leaves out the IP header, so a datagram may have up to 65527 bytes here.
  const std::size_t payload = UDP_HEADER_SIZE + datagram.size();
  const std::lock_guard lock(mutex_);
  if (source.sin6_family != AF_INET6 || destination.sin6_family != AF_INET6 ||
      payload > IP_MAX_SIZE) {
    ++failed_;
    return false;
  }
  packet_.assign(IPV6_HEADER_SIZE + payload, 0);
  packet_[0] = IPV6_VERSION;
  put_be16(packet_, IPV6_PAYLOAD_LENGTH, payload);
  packet_[IPV6_NEXT_HEADER] = PROTOCOL_UDP;
  packet_[IPV6_HOP_LIMIT] = HOP_LIMIT;
  std::memcpy(&packet_[IPV6_SOURCE], &source.sin6_addr, sizeof source.sin6_addr);
  std::memcpy(&packet_[IPV6_DESTINATION], &destination.sin6_addr, sizeof destination.sin6_addr);

  Checksum pseudo;
  pseudo.add(bytes_of(source.sin6_addr));
  pseudo.add(bytes_of(destination.sin6_addr));
  // The IPv6 pseudo-header has a 32-bit length, added in halves. The upper half is zero for any
  // payload that passed the check above.
  pseudo.add16(payload >> 16);
  pseudo.add16(payload);
  pseudo.add16(PROTOCOL_UDP);
  put_udp(packet_, IPV6_HEADER_SIZE, source.sin6_port, destination.sin6_port, datagram, pseudo);
  return dump();
}

// Forwards without holding the mutex, since the overload called locks it. Mixed or other families
// fall through to be counted as failed.
bool Capture::record(const sockaddr_storage& source, const sockaddr_storage& destination,
                     std::span<const std::uint8_t> datagram) {
  if (source.ss_family == AF_INET && destination.ss_family == AF_INET) {
    sockaddr_in from{};
    sockaddr_in to{};
    std::memcpy(&from, &source, sizeof from);
    std::memcpy(&to, &destination, sizeof to);
    return record(from, to, datagram);
  }
  if (source.ss_family == AF_INET6 && destination.ss_family == AF_INET6) {
    sockaddr_in6 from{};
    sockaddr_in6 to{};
    std::memcpy(&from, &source, sizeof from);
    std::memcpy(&to, &destination, sizeof to);
    return record(from, to, datagram);
  }
  const std::lock_guard lock(mutex_);
  ++failed_;
  return false;
}

// The caller must hold mutex_, for the packet buffer and the tallies. Reading the clock under that
// lock also keeps the records in the order of their times, unless the host's clock is set back.
bool Capture::dump() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto size = static_cast<std::uint32_t>(packet_.size());
  const PcapRecordHeader header{static_cast<std::uint32_t>(now.tv_sec),
                                static_cast<std::uint32_t>(now.tv_nsec / 1000), size, size};
  // Record header and packet go to the file in a single append, so no other record can come
  // between them. A 10-byte datagram over IPv4 makes a 38-byte packet and a 54-byte record.
  std::string record(sizeof header + packet_.size(), '\0');
  std::memcpy(record.data(), &header, sizeof header);
  std::memcpy(record.data() + sizeof header, packet_.data(), packet_.size());
  if (!file_.append(std::move(record))) {
    ++failed_;
    return false;
  }
  // Counts only records that file_ accepted.
  ++recorded_;
  return true;
}

std::uint64_t Capture::recorded() const {
  const std::lock_guard lock(mutex_);
  return recorded_;
}

std::uint64_t Capture::failed() const {
  const std::lock_guard lock(mutex_);
  return failed_;
}

}  // namespace emuboard
