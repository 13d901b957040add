#include "emuboard/network/station_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "host/guarded_file.h"
#include "host/settings.h"

namespace emuboard {
namespace {

constexpr const char* LINE_FORM =
    "expected 'STATION ADDRESS' or 'FIRST-LAST ADDRESS', the address IPv4 or IPv6 with an "
    "optional ':PORT' (IPv6 in brackets then), e.g. '1-31 192.0.2.11:40001'";
constexpr std::uint32_t HIGHEST_PORT = 65535;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits at runs of blanks and tabs. The views point into the caller's text, so they are good only
// as long as that text is.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_blank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_blank(text[at])) ++at;
    // Trailing blanks bring the loop here with start == at; without this test they would add an
    // empty field and spoil the count of two.
    if (at > start) found.push_back(text.substr(start, at - start));
  }
  return found;
}

// The lines of one table, and the error that names the line being read.
class Reader {
 public:
  explicit Reader(std::string_view file_name)
      : file_(host::printable(file_name, host::SHOWN_FILE_MAX)) {}

  const std::string& file() const { return file_; }

  [[noreturn]] void fail(const std::string& what) const {
    throw TableRefused(file_ + ":" + std::to_string(line_) + ": " + what);
  }
  [[noreturn]] void fail_file(const std::string& what) const {
    throw TableRefused(file_ + ": " + what);
  }
  // To be called before a line is examined: the count starts at 0, so the first line is 1 and 0
  // stays free to mean "no line".
  void next_line() { ++line_; }
  std::size_t line() const { return line_; }

 private:
  std::string file_;
  std::size_t line_ = 0;
};

// Both ends belong to the range, and station_range ensures first <= last; a single station has the
// two equal.
struct StationRange {
  std::uint8_t first;
  std::uint8_t last;
};

std::uint8_t station_number(const Reader& reader, std::string_view text) {
  const std::optional<std::uint32_t> value = host::parse_number(text, UINT32_MAX);
  if (!value) reader.fail("'" + std::string(text) + "' is not a station number; " + LINE_FORM);
  if (*value >= LAN_STATION_COUNT) {
    reader.fail("station " + std::string(text) + " is outside 0-63");
  }
  return static_cast<std::uint8_t>(*value);
}

StationRange station_range(const Reader& reader, std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    const std::uint8_t station = station_number(reader, text);
    return {station, station};
  }
  // Braced initialisers run left to right, so when both ends are bad the error is about the first
  // one.
  const StationRange range{station_number(reader, text.substr(0, dash)),
                           station_number(reader, text.substr(dash + 1))};
  if (range.first > range.last) {
    reader.fail("the range '" + std::string(text) + "' ends before it starts");
  }
  return range;
}

// A numeric address and, when one is given, its port.
struct Endpoint {
  // Selects which of the two address members below is filled; the other stays zero.
  int family = AF_UNSPEC;
  in_addr ipv4{};
  in6_addr ipv6{};
  std::optional<std::uint16_t> port;
};

std::uint16_t port_number(const Reader& reader, std::string_view text) {
  const std::optional<std::uint32_t> value = host::parse_number(text, HIGHEST_PORT);
  if (!value || *value == 0) {
    reader.fail("'" + std::string(text) + "' is not a UDP port 1-65535");
  }
  return static_cast<std::uint16_t>(*value);
}

// Whether a station can use the IPv4 address: one host's own, not a wildcard or a group.
void check_ipv4(const Reader& reader, const in_addr& address, std::string_view text) {
  // The INADDR constants and the mask are in host byte order, so the address is converted before
  // it is compared.
  const std::uint32_t value = ntohl(address.s_addr);
  constexpr std::uint32_t MULTICAST_MASK = 0xF0000000;
  constexpr std::uint32_t MULTICAST = 0xE0000000;
  if (value == INADDR_ANY || value == INADDR_BROADCAST || (value & MULTICAST_MASK) == MULTICAST) {
    reader.fail(std::string(text) +
                " is not one host's address (a wildcard, broadcast or multicast)");
  }
}

void check_ipv6(const Reader& reader, const in6_addr& address, std::string_view text) {
  if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_MULTICAST(&address)) {
    reader.fail(std::string(text) + " is not one host's address (a wildcard or multicast)");
  }
  if (IN6_IS_ADDR_LINKLOCAL(&address)) {
    reader.fail(std::string(text) +
                " is link-local, which needs an interface the table cannot name");
  }
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    reader.fail(std::string(text) + " is an IPv4 address in IPv6 form; write it as IPv4");
  }
}

// The shape of the text decides the family before anything is parsed: a leading bracket or more
// than one colon means IPv6, anything else IPv4. An IPv6 port therefore needs the brackets;
// 2001:db8::2:4000 is read as an address throughout.
Endpoint endpoint(const Reader& reader, std::string_view text) {
  Endpoint found;
  std::string_view host = text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) reader.fail("'" + std::string(text) + "' lacks its ']'");
    // For "[2001:db8::1]:40000" the bracket closes at index 12, so the host is the 11 characters
    // from index 1 and rest is ":40000".
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') reader.fail("'" + std::string(text) + "': " + LINE_FORM);
      found.port = port_number(reader, rest.substr(1));
    }
    found.family = AF_INET6;
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    found.family = AF_INET6;  // an IPv6 address without a port
  } else {
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      found.port = port_number(reader, text.substr(colon + 1));
    }
    found.family = AF_INET;
  }
  // inet_pton needs a terminated string, and host is only a slice of the line.
  const std::string host_text(host);
  void* address =
      found.family == AF_INET ? static_cast<void*>(&found.ipv4) : static_cast<void*>(&found.ipv6);
  // Accepts numeric addresses only, so reading a table never waits on a name lookup.
  if (::inet_pton(found.family, host_text.c_str(), address) != 1) {
    reader.fail("'" + host_text + "' is not a numeric " +
                (found.family == AF_INET ? "IPv4" : "IPv6") + " address; " + LINE_FORM);
  }
  if (found.family == AF_INET) {
    check_ipv4(reader, found.ipv4, host_text);
  } else {
    check_ipv6(reader, found.ipv6, host_text);
  }
  return found;
}

// Takes the port, in host byte order, as an argument and ignores endpoint.port, because one
// Endpoint serves a whole range of stations with a different port for each.
StationAddress socket_address(const Endpoint& endpoint, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (endpoint.family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = endpoint.ipv4;
    address.sin_port = htons(port);
    std::memcpy(&storage, &address, sizeof address);
    size = sizeof address;
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = endpoint.ipv6;
    address.sin6_port = htons(port);
    std::memcpy(&storage, &address, sizeof address);
    size = sizeof address;
  }
  // The family and size were made here, so the copy always succeeds.
  return *StationAddress::from_socket(reinterpret_cast<const sockaddr*>(&storage), size);
}

const char* family_name(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

}  // namespace

StationTable StationTable::loopback(std::uint16_t port_base) {
  StationTable table;
  Endpoint local;
  local.family = AF_INET;
  local.ipv4.s_addr = htonl(INADDR_LOOPBACK);
  for (std::uint32_t station = 0; station < LAN_STATION_COUNT; ++station) {
    // Added in 32 bits so that the sum can pass 65535 instead of wrapping. With port_base 65500,
    // station 35 gets port 65535 and the loop stops at station 36.
    const std::uint32_t port = port_base + station;
    if (port > HIGHEST_PORT) break;  // past the last port: those stations are not on the network
    table.entries_[station] = socket_address(local, static_cast<std::uint16_t>(port));
  }
  return table;
}

StationTable StationTable::parse(std::string_view text, std::string_view file_name,
                                 std::uint16_t port_base, std::uint8_t own_station) {
  StationTable table;
  Reader reader(file_name);
  table.file_ = reader.file();
  int family = AF_UNSPEC;
  std::size_t family_line = 0;
  while (!text.empty()) {
    reader.next_line();
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > STATION_TABLE_MAX_LINE) {
      reader.fail("longer than " + std::to_string(STATION_TABLE_MAX_LINE) + " characters");
    }
    line = line.substr(0, line.find('#'));  // a comment may hold anything
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 || byte >= 0x7F) && c != '\t') {
        reader.fail("unexpected byte " + host::printable(std::string_view(&c, 1)) +
                    " outside a comment");
      }
    }
    const std::vector<std::string_view> fields = words(line);
    if (fields.empty()) continue;
    if (fields.size() != 2) reader.fail(LINE_FORM);

    const StationRange range = station_range(reader, fields[0]);
    const Endpoint where = endpoint(reader, fields[1]);
    if (family == AF_UNSPEC) {
      family = where.family;
      family_line = reader.line();
    } else if (where.family != family) {
      reader.fail(std::string("an ") + family_name(where.family) + " address, but line " +
                  std::to_string(family_line) + " gives an " + family_name(family) +
                  " one: all stations use one address family");
    }
    for (std::uint32_t station = range.first; station <= range.last; ++station) {
      if (table.entries_[station]) {
        reader.fail("station " + std::to_string(station) + " is already on line " +
                    std::to_string(table.lines_[station]));
      }
      const std::uint32_t port =
          where.port ? *where.port + (station - range.first) : port_base + station;
      if (port > HIGHEST_PORT) {
        reader.fail("station " + std::to_string(station) + " would be at port " +
                    std::to_string(port) + ", past 65535");
      }
      const StationAddress address = socket_address(where, static_cast<std::uint16_t>(port));
      for (std::size_t other = 0; other < LAN_STATION_COUNT; ++other) {
        if (table.entries_[other] && *table.entries_[other] == address) {
          reader.fail("station " + std::to_string(station) + " at " + address.text() +
                      " has the address and port of station " + std::to_string(other) + " (line " +
                      std::to_string(table.lines_[other]) + ")");
        }
      }
      table.entries_[station] = address;
      table.lines_[station] = reader.line();
    }
  }
  if (own_station >= LAN_STATION_COUNT || !table.entries_[own_station]) {
    reader.fail_file("this board's station " + std::to_string(own_station) +
                     " has no entry in the table");
  }
  return table;
}

StationTable StationTable::read_file(const std::string& path, std::uint16_t port_base,
                                     std::uint8_t own_station) {
  const Reader reader(path);
  const auto fail_errno = [&reader](const char* what) {
    reader.fail_file(std::string(what) + ": " + std::generic_category().message(errno));
  };
  // Opened as a private file the guarded way; a FIFO in its place is refused at once.
  std::optional<host::FileToRead> file;
  try {
    file = host::open_to_read(path, host::Reading::private_file);
  } catch (const host::FileRefused& refused) {
    if (refused.cause() == host::FileRefused::Cause::not_a_file) {
      reader.fail_file("the station table is not a regular file");
    }
    if (refused.cause() == host::FileRefused::Cause::system) {
      reader.fail_file(std::string("cannot open the station table: ") + refused.what());
    }
    reader.fail_file(std::string("the station table cannot be trusted: ") + refused.what());
  }
  if (!file) {
    errno = ENOENT;
    fail_errno("cannot open the station table");
  }
  const int fd = file->file.get();
  std::string text(STATION_TABLE_MAX_SIZE + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_errno("cannot read the station table");
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > STATION_TABLE_MAX_SIZE) {
    reader.fail_file("the station table is longer than " + std::to_string(STATION_TABLE_MAX_SIZE) +
                     " bytes");
  }
  text.resize(size);
  return parse(text, path, port_base, own_station);
}

const std::optional<StationAddress>& StationTable::address(std::uint8_t station) const {
  // Static because the function returns a reference, which must outlive the call.
  static const std::optional<StationAddress> none;
  return station < LAN_STATION_COUNT ? entries_[station] : none;
}

std::string StationTable::place_of(std::uint8_t station) const {
  if (station >= LAN_STATION_COUNT || lines_[station] == 0) return file_;
  return file_ + ":" + std::to_string(lines_[station]);
}

bool StationTable::is_station(std::uint8_t station, const sockaddr* source, socklen_t size) const {
  const std::optional<StationAddress>& entry = address(station);
  const std::optional<StationAddress> from = StationAddress::from_socket(source, size);
  // Both sides must hold an address: a source that from_socket cannot take does not match a
  // station without an entry.
  return entry && from && *entry == *from;
}

std::optional<std::uint8_t> StationTable::station_at(const sockaddr* source, socklen_t size) const {
  const std::optional<StationAddress> from = StationAddress::from_socket(source, size);
  if (!from) return std::nullopt;
  for (std::size_t station = 0; station < LAN_STATION_COUNT; ++station) {
    // An empty entry never equals an address, so stations left out of the table are passed over.
    if (entries_[station] == *from) return static_cast<std::uint8_t>(station);
  }
  return std::nullopt;
}

}  // namespace emuboard
