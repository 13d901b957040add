// The station table: the lines it takes and where they put each station, the lines it refuses
// with the file and line named, the one-host network without a table, and which source
// address may speak for which station.
#include "emuboard/network/station_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "emuboard/assembly/board_settings.h"
#include "emuboard/network/udp_datagrams.h"
#include "host/settings.h"
#include "support/named_case.h"
#include "support/process.h"

namespace {

using emuboard::StationAddress;
using emuboard::StationTable;
using host::SettingError;
using testing_support::PrintTo;

// These tests hand station table text to the parser, to the file reader or to the environment
// variable, and compare the entries that result, or the refusal's message, as plain text. A
// station whose line gives no port lands on this base plus its number, so station 7 is at 30107.
// Parser and reader report a refusal as TableRefused, while the environment route and the bind
// report a SettingError that begins with the variable's name. Socket addresses built by hand then
// check the reverse direction, from a source address back to the station that may use it. The file
// fixtures work in a temporary folder, and the last of them also takes the process environment
// back to unset.
constexpr std::uint16_t BASE = 30100;

// The port comes in host order and is converted here. The check is an EXPECT because gtest's
// ASSERT macros return without a value and so do not compile in a function that returns one.
sockaddr_in ipv4(const char* text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, text, &address.sin_addr), 1) << text;
  return address;
}

sockaddr_in6 ipv6(const char* text, std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, text, &address.sin6_addr), 1) << text;
  return address;
}

// The size passed is that of the concrete type, so an IPv4 source arrives with the length of
// sockaddr_in and an IPv6 one with that of sockaddr_in6, as a socket call would report them.
template <typename Address>
bool from(const StationTable& table, std::uint8_t station, const Address& address) {
  return table.is_station(station, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Every station's entry as text, "-" where it has none.
std::vector<std::string> entries(const StationTable& table) {
  std::vector<std::string> out;
  // The result has 64 elements whatever the table holds, so callers may index it by station
  // number. "-" cannot be mistaken for an address with its port.
  for (std::uint8_t station = 0; station < 64; ++station) {
    const auto& entry = table.address(station);
    out.push_back(entry ? entry->text() : "-");
  }
  return out;
}

// Turns a refusal into its message, so that a case is one string comparison. Another type of
// exception is not caught here and fails the test. The own station defaults to 0, so a text
// without an entry for station 0 is refused even if its lines are good.
std::string parse_error(std::string_view text, std::uint8_t own_station = 0) {
  try {
    StationTable::parse(text, "lab.net", BASE, own_station);
  } catch (const emuboard::TableRefused& refused) {
    return refused.what();
  }
  return "(no error)";
}

TEST(emuboard_station_table, GoodLinesPlaceEachStation) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::uint8_t, std::string>> expected;  // some of the entries
    // Catches entries that should not be there, which the partial list above would miss: the 0-63
    // case names three stations but must fill 64.
    std::size_t count;                                           // stations with an entry
  };
  // A port given on a range belongs to its first station and counts up: 1-3 at 40001 gives 40001,
  // 40002 and 40003. Without one, the port is the base plus the station number, not the place in
  // the range. The edge cases are exact: 65472 + 63 is 65535, the last port, and the longest line
  // is 12 characters of text and 188 spaces, 200 together.
  const Case cases[] = {
      {"one station, the port from the base", "0 192.0.2.10\n", {{0, "192.0.2.10:30100"}}, 1},
      {"a port of its own", "0 192.0.2.10:40000", {{0, "192.0.2.10:40000"}}, 1},
      {"a range counts its ports up from the one given",
       "0 192.0.2.10\n1-3 192.0.2.11:40001\n",
       {{0, "192.0.2.10:30100"},
        {1, "192.0.2.11:40001"},
        {2, "192.0.2.11:40002"},
        {3, "192.0.2.11:40003"}},
       4},
      {"a range without a port takes base + s",
       "0-1 192.0.2.10\n",
       {{0, "192.0.2.10:30100"}, {1, "192.0.2.10:30101"}},
       2},
      {"comments, blank lines, tabs, CR LF and hex numbers",
       "# the lab\r\n\r\n   \n\t0\t192.0.2.10   # the Good Station\r\n0x3F 192.0.2.63:0xFFFF\n#",
       {{0, "192.0.2.10:30100"}, {63, "192.0.2.63:65535"}},
       2},
      {"IPv6 with a port in brackets, and bare without one",
       "0 [2001:db8::1]:40000\n1 2001:db8::2\n2 [2001:db8::3]\n",
       {{0, "[2001:db8::1]:40000"}, {1, "[2001:db8::2]:30101"}, {2, "[2001:db8::3]:30102"}},
       3},
      {"the whole range at the top of the port numbers",
       "0-63 192.0.2.1:65472",
       {{0, "192.0.2.1:65472"}, {31, "192.0.2.1:65503"}, {63, "192.0.2.1:65535"}},
       64},
      {"a line of the longest length",
       "0 192.0.2.10" + std::string(200 - 12, ' ') + "\n",
       {{0, "192.0.2.10:30100"}},
       1},
      {"a comment may hold any byte",
       "0 192.0.2.10 # \x1B[2J \xC3\xA9\x01\n",
       {{0, "192.0.2.10:30100"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text has an entry for station 0, because the parser is told that this is the board's
    // own station and refuses a table without it.
    const StationTable table = StationTable::parse(c.text, "lab.net", BASE, 0);
    const std::vector<std::string> found = entries(table);
    for (const auto& [station, text] : c.expected) EXPECT_EQ(found[station], text);
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(
                  found.begin(), found.end(), [](const std::string& e) { return e != "-"; })),
              c.count);
  }
}

TEST(emuboard_station_table, BadLinesAreRefusedNamingFileAndLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the message starts "lab.net:" and holds this
  };
  const std::string own = "0 192.0.2.10\n";
  const Case cases[] = {
      {"one word", own + "5\n", "lab.net:2: expected 'STATION ADDRESS'"},
      {"three words", own + "5 192.0.2.5 40000\n", "lab.net:2: expected"},
      {"a station out of range", own + "64 192.0.2.64\n", "lab.net:2: station 64 is outside 0-63"},
      {"a huge station number", own + "99999999999999 192.0.2.64\n",
       "lab.net:2: '99999999999999' is not a station number"},
      {"a negative station", own + "-1 192.0.2.1\n", "lab.net:2: '' is not a station number"},
      {"a range that ends before it starts", own + "9-3 192.0.2.1\n",
       "lab.net:2: the range '9-3' ends before it starts"},
      {"a range with an open end", own + "3- 192.0.2.1\n", "lab.net:2: '' is not a station number"},
      {"a range past 63", own + "60-64 192.0.2.1\n", "lab.net:2: station 64 is outside 0-63"},
      {"a station twice", own + "\n# again\n0 192.0.2.11\n",
       "lab.net:4: station 0 is already on line 1"},
      {"a station twice inside ranges", "0-5 192.0.2.1\n5-9 192.0.2.2\n",
       "lab.net:2: station 5 is already on line 1"},
      {"two stations on one address and port", own + "1 192.0.2.10:30100\n",
       "lab.net:2: station 1 at 192.0.2.10:30100 has the address and port of station 0 (line 1)"},
      {"a host name", own + "1 goodstation.lab\n",
       "lab.net:2: 'goodstation.lab' is not a numeric IPv4 address"},
      {"a short IPv4 form", own + "1 127.1\n", "lab.net:2: '127.1' is not a numeric IPv4 address"},
      {"an IPv4 octet too large", own + "1 192.0.2.256\n", "not a numeric IPv4 address"},
      {"port 0", own + "1 192.0.2.1:0\n", "lab.net:2: '0' is not a UDP port 1-65535"},
      {"a port too large", own + "1 192.0.2.1:65536\n", "lab.net:2: '65536' is not a UDP port"},
      {"an empty port", own + "1 192.0.2.1:\n", "lab.net:2: '' is not a UDP port"},
      {"a range running past the last port", own + "1-3 192.0.2.1:65534\n",
       "lab.net:2: station 3 would be at port 65536, past 65535"},
      {"the wildcard address", "0 0.0.0.0\n", "lab.net:1: 0.0.0.0 is not one host's address"},
      {"broadcast", "0 255.255.255.255\n", "lab.net:1: 255.255.255.255 is not one host's address"},
      {"multicast", "0 239.1.2.3\n", "lab.net:1: 239.1.2.3 is not one host's address"},
      {"the IPv6 wildcard", "0 [::]:40000\n", "lab.net:1: :: is not one host's address"},
      {"IPv6 multicast", "0 ff02::1\n", "lab.net:1: ff02::1 is not one host's address"},
      {"IPv6 link-local", "0 fe80::1\n", "lab.net:1: fe80::1 is link-local"},
      {"an IPv6 scope", "0 fe80::1%eth0\n",
       "lab.net:1: 'fe80::1%eth0' is not a numeric IPv6 address"},
      {"IPv4 in IPv6 form", "0 ::ffff:192.0.2.1\n",
       "lab.net:1: ::ffff:192.0.2.1 is an IPv4 address in IPv6 form"},
      {"IPv6 without its bracket", "0 [2001:db8::1:40000\n",
       "lab.net:1: '[2001:db8::1:40000' lacks its ']'"},
      {"IPv6 with junk after the bracket", "0 [2001:db8::1]40000\n",
       "lab.net:1: '[2001:db8::1]40000': expected"},
      {"an IPv6 port without brackets is an address", "0 2001:db8::1:99999\n",
       "is not a numeric IPv6 address"},
      {"families mixed", own + "1 2001:db8::1\n",
       "lab.net:2: an IPv6 address, but line 1 gives an IPv4 one: all stations use one address "
       "family"},
      {"a control byte", own + "1 192.0.2.1\x1B\n",
       "lab.net:2: unexpected byte \\x1B outside a comment"},
      {"a zero byte", own + std::string("1 192.0.2.1\0\n", 13), "lab.net:2: unexpected byte \\x00"},
      {"a byte above ASCII", own + "1 192.0.2.1\xC3\xA9\n", "lab.net:2: unexpected byte \\xC3"},
      {"a line too long", own + "1 192.0.2.1 " + std::string(200, ' ') + "\n",
       "lab.net:2: longer than 200 characters"},
      {"a long comment line too", own + "#" + std::string(300, 'x') + "\n",
       "lab.net:2: longer than 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = parse_error(c.text);
    EXPECT_TRUE(message.starts_with("lab.net:")) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    // A refusal stays on one line, even where it quotes the text it refuses.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// No single line is at fault when the board's own station is absent, so the message names the file
// without a line number. The last check is the boundary: station 4 is the end of the range 1-4 and
// is enough.
TEST(emuboard_station_table, ThisStationMustHaveAnEntry) {
  EXPECT_EQ(parse_error("0 192.0.2.10\n1-4 192.0.2.11\n", 5),
            "lab.net: this board's station 5 has no entry in the table");
  EXPECT_EQ(parse_error("# nothing yet\n", 0),
            "lab.net: this board's station 0 has no entry in the table");
  EXPECT_EQ(parse_error("0 192.0.2.10\n1-4 192.0.2.11\n", 4), "(no error)");
}

// The one refusal found only when the board binds its entry names the entry's line too.
TEST(emuboard_station_table, AnEntryThatIsNotThisHostsIsNamedByItsLine) {
  emuboard::UdpSettings settings;
  settings.station = 1;
  settings.network =
      StationTable::parse("# the lab\n0 127.0.0.1\n\n1-2 192.0.2.11\n", "lab.net", BASE, 1);
  EXPECT_EQ(settings.network.place_of(1), "lab.net:4");
  EXPECT_EQ(settings.network.place_of(0), "lab.net:2");
  EXPECT_EQ(settings.network.place_of(3), "lab.net") << "a station without an entry";
  try {
    const std::unique_ptr<emuboard::UdpDatagrams> layer = emuboard::bound_datagrams(settings);
    // FAIL records the failure and returns rather than throwing, so the handler below cannot
    // swallow it.
    FAIL() << "bound an address that is not this host's";
  } catch (const SettingError& error) {
    EXPECT_EQ(std::string(error.what()),
              "LANBOARD_NETWORK: lab.net:4: station 1 is at 192.0.2.11:30101, which is not an "
              "address of this host");
  }
}

TEST(emuboard_station_table, AFileNameIsShownWithoutItsControlBytes) {
  try {
    // The text lacks station 0, which forces a refusal that has to show the file name.
    StationTable::parse("1 192.0.2.1\n", "net\x1B[2J.txt", BASE, 0);
    FAIL() << "a table without this station was taken";
  } catch (const emuboard::TableRefused& refused) {
    // The escape byte becomes the four printable characters \x1B, while the harmless "[2J" after
    // it stays as it is. The first 18 characters are 14 of shown name, the colon and space, and
    // two letters of the message.
    EXPECT_EQ(std::string(refused.what()).substr(0, 18), "net\\x1B[2J.txt: th");
  }
}

TEST(emuboard_station_table, WithoutATableEveryStationIsOnLoopback) {
  const StationTable table = StationTable::loopback(BASE);
  for (std::uint8_t station = 0; station < 64; ++station) {
    // An ASSERT, because the next line dereferences the entry.
    ASSERT_TRUE(table.address(station));
    EXPECT_EQ(table.address(station)->text(), "127.0.0.1:" + std::to_string(BASE + station));
  }
  // A station number is a whole byte, so values past 63 can be asked for. They must give no entry;
  // 64 is the first such value and 255 the last.
  EXPECT_FALSE(table.address(64));
  EXPECT_FALSE(table.address(255));
}

TEST(emuboard_station_table, OnlyAStationsOwnEntrySpeaksForIt) {
  // Station 1 is at port 40001 and station 2 at 40002 on the same host, so only the port tells
  // them apart. Address, port and family must all match the entry of the station that is claimed.
  const StationTable table =
      StationTable::parse("0 192.0.2.10\n1-2 192.0.2.11:40001\n", "lab.net", BASE, 0);
  EXPECT_TRUE(from(table, 0, ipv4("192.0.2.10", BASE)));
  EXPECT_TRUE(from(table, 2, ipv4("192.0.2.11", 40002)));
  EXPECT_FALSE(from(table, 0, ipv4("192.0.2.10", BASE + 1))) << "another port of its host";
  EXPECT_FALSE(from(table, 0, ipv4("192.0.2.11", BASE))) << "another host, its port";
  EXPECT_FALSE(from(table, 1, ipv4("192.0.2.11", 40002))) << "station 2 claiming to be 1";
  // Port 40003 is what the range would have given station 3 had it gone on; the table ends at 2,
  // so nothing speaks for 3.
  EXPECT_FALSE(from(table, 3, ipv4("192.0.2.11", 40003))) << "a station the table leaves out";
  EXPECT_FALSE(from(table, 64, ipv4("192.0.2.11", 40001)));
  EXPECT_FALSE(from(table, 0, ipv6("::ffff:192.0.2.10", BASE))) << "the same address as IPv6";
}

TEST(emuboard_station_table, WhichStationASourceIs) {
  const StationTable table =
      StationTable::parse("0 [2001:db8::10]\n1-2 [2001:db8::11]:40001\n", "lab.net", BASE, 0);
  const auto station_at = [&table](const sockaddr_in6& address) {
    return table.station_at(reinterpret_cast<const sockaddr*>(&address), sizeof address);
  };
  // The result is optional, and station 0 is a real answer that differs from no station at all.
  // Code that tests the value for truth instead of presence would lose it.
  EXPECT_EQ(station_at(ipv6("2001:db8::10", BASE)), 0);
  EXPECT_EQ(station_at(ipv6("2001:db8::11", 40002)), 2);
  EXPECT_EQ(station_at(ipv6("2001:db8::11", 40003)), std::nullopt);
  // The flow label lies inside sockaddr_in6 and may differ between datagrams of one sender, so
  // comparing the whole structure byte by byte would fail here.
  sockaddr_in6 with_flow = ipv6("2001:db8::11", 40001);
  with_flow.sin6_flowinfo = htonl(0x12345);
  EXPECT_EQ(station_at(with_flow), 1) << "the flow label is not part of the address";
  // Unlike the flow label, a scope does count. The table's text cannot give one, so a source that
  // carries a scope matches no entry.
  sockaddr_in6 scoped = ipv6("2001:db8::11", 40001);
  scoped.sin6_scope_id = 3;
  EXPECT_EQ(station_at(scoped), std::nullopt);

  // The contents are those of station 0, and only the length is one byte short, so the length must
  // be checked before the fields are believed.
  const sockaddr_in6 good = ipv6("2001:db8::10", BASE);
  EXPECT_EQ(table.station_at(reinterpret_cast<const sockaddr*>(&good), sizeof good - 1),
            std::nullopt)
      << "an address cut short";
  EXPECT_EQ(table.station_at(nullptr, 0), std::nullopt);
  // The storage type is large enough for either IP family, so the refusal has to come from the
  // family and not from the size.
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  EXPECT_EQ(table.station_at(reinterpret_cast<const sockaddr*>(&unix_address), sizeof unix_address),
            std::nullopt);
}

// Gives each test a folder of its own, since gtest builds a new fixture object for every test. Its
// read_error does for files what parse_error does for text, again with station 0 as the board's
// own.
class emuboard_station_table_file : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (folder_.path() / name).string(); }
  std::string read_error(const std::string& file) const {
    try {
      StationTable::read_file(file, BASE, 0);
    } catch (const emuboard::TableRefused& refused) {
      return refused.what();
    }
    return "(no error)";
  }

  testing_support::TempDirectory folder_;
};

TEST_F(emuboard_station_table_file, AFileIsReadAndItsLinesNamedByIt) {
  folder_.write("net.txt", "0 192.0.2.10\n1 192.0.2.10:40001\n");
  const StationTable table = StationTable::read_file(path("net.txt"), BASE, 1);
  ASSERT_TRUE(table.address(1));
  EXPECT_EQ(table.address(1)->text(), "192.0.2.10:40001");

  folder_.write("bad.txt", "0 192.0.2.10\n\n1 192.0.2.300\n");
  // Compares the path and the four characters ":3: " after it, and leaves the wording to the
  // parser tests. The blank second line is counted.
  EXPECT_EQ(read_error(path("bad.txt")).substr(0, path("bad.txt").size() + 4),
            path("bad.txt") + ":3: ");
}

TEST_F(emuboard_station_table_file, AFileThatCannotBeATableIsRefusedAtOnce) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. The
  // reader must refuse it without waiting.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // One byte over the limit, the smallest size that has to be refused.
  folder_.write("big.txt", std::string(emuboard::STATION_TABLE_MAX_SIZE + 1, '#'));
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {"missing", path("none.txt"), "cannot open the station table: No such file or directory"},
      {"a folder", folder_.path().string(), "the station table is not a regular file"},
      {"a FIFO, which nobody writes", path("fifo"), "the station table is not a regular file"},
      {"too long", path("big.txt"), "the station table is longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The read runs on a thread of its own so that the wait for it can have a limit; a reader
    // stuck on the FIFO then shows as a failed assertion. The lambda may hold the case by
    // reference because get() finishes it within the same turn of the loop.
    auto refused = std::async(std::launch::async, [&] { return read_error(c.file); });
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(refused.get(), c.file + ": " + c.expected);
  }
}

// A table that another user could change, or could have put in its place, is refused: one of
// another user's, one that group or others may write, one reached through another user's link
// or in a folder that everyone may write without the sticky bit.
TEST_F(emuboard_station_table_file, ATableAnotherUserCouldChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make the files of another user";
  constexpr uid_t NOBODY = 65534;
  // lchown changes a symbolic link itself, where chown would follow it and change the table behind
  // it. The lambda returns nothing, as ASSERT_EQ needs.
  const auto give = [](const std::string& file) {
    ASSERT_EQ(::lchown(file.c_str(), NOBODY, NOBODY), 0) << file;
  };
  // The content covers all 64 stations and is good, so a refusal can come only from owner, mode or
  // path. The mode is set after the write, which keeps the process's umask out of the result.
  const auto table = [this](const char* name, std::filesystem::perms mode) {
    folder_.write(name, "0-63 127.0.0.1\n");
    std::filesystem::permissions(path(name), mode);
  };
  using std::filesystem::perms;
  // This is mode 0600. The cases add to it: with read for group and others it is 0644, with write
  // for the group 0620.
  const perms PRIVATE = perms::owner_read | perms::owner_write;
  // Mode 1777, the usual one of a shared temporary folder.
  const perms SHARED = perms::all | perms::sticky_bit;
  struct Case {
    const char* name;
    // Run just before the read and not while the array is built, because the cases reuse the same
    // names and would overwrite one another.
    std::function<void()> make;
    const char* file;
    const char* expected;  // after "the station table cannot be trusted: "; "" when read
  };
  const Case cases[] = {
      {"root's, mode 0644", [&] { table("t", PRIVATE | perms::group_read | perms::others_read); },
       "t", ""},
      {"another user's",
       [&] {
         table("t", PRIVATE);
         give(path("t"));
       },
       "t", "it belongs to user 65534; only a file of root or of this user is read"},
      {"others may write", [&] { table("t", perms::all); }, "t",
       "group or others may write it (mode 0777); chmod go-w the file"},
      {"group may write", [&] { table("t", PRIVATE | perms::group_write); }, "t", "(mode 0620)"},
      {"through another user's link",
       [&] {
         // The table is root's with mode 0600 and would be read under its own name. Only the owner
         // of the link differs, so the check has to look at the links on the way and not just at
         // the file they lead to.
         table("t", PRIVATE);
         std::filesystem::create_symlink(path("t"), path("l"));
         give(path("l"));
       },
       "l", "a symbolic link on the way belongs to user 65534"},
      {"through root's link",
       [&] {
         table("t", PRIVATE);
         std::filesystem::create_symlink(path("t"), path("l"));
       },
       "l", ""},
      {"in a folder everyone may write",
       [&] {
         // In a folder with mode 0777 any user can rename or delete the table and put another in
         // its place, whatever the table's own mode says.
         std::filesystem::create_directory(path("d"));
         std::filesystem::permissions(path("d"), perms::all);
         table("d/t", PRIVATE);
       },
       "d/t", "a folder on its way may be written by every user and lacks the sticky bit"},
      {"in a folder everyone may write, with the sticky bit",
       [&] {
         // With the sticky bit, only the owner of a file, the owner of the folder or root can
         // remove or rename the file, so the same layout is accepted.
         std::filesystem::create_directory(path("d"));
         std::filesystem::permissions(path("d"), SHARED);
         table("d/t", PRIVATE);
       },
       "d/t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder between cases. Otherwise create_symlink would throw on the link left by
    // an earlier case, and old owners and modes would carry over.
    for (const std::string& name : testing_support::names_in(folder_.path())) {
      std::filesystem::remove_all(folder_.path() / name);
    }
    c.make();
    const std::string said = read_error(path(c.file));
    if (*c.expected == '\0') {
      EXPECT_EQ(said, "(no error)");
    } else {
      // A search that may start only at position 0 tests for a prefix. The path is the one that
      // was asked for, so a table reached through a link is named by the link.
      EXPECT_EQ(said.rfind(path(c.file) + ": the station table cannot be trusted: ", 0), 0U)
          << said;
      EXPECT_NE(said.find(c.expected), std::string::npos) << said;
    }
  }
}

class emuboard_station_table_environment : public emuboard_station_table_file {
 protected:
  // The environment belongs to the whole process, so a value left behind would reach later tests.
  // A destructor also runs when an assertion ends the test early.
  ~emuboard_station_table_environment() override { ::unsetenv("LANBOARD_NETWORK"); }
};

// The variable is removed first, since the shell that starts the tests may have set it. Unset and
// empty must both give the loopback table, compared over all 64 stations.
TEST_F(emuboard_station_table_environment, TheSettingNamesTheTable) {
  ::unsetenv("LANBOARD_NETWORK");
  EXPECT_EQ(entries(emuboard::station_table_from_environment(BASE, 7)),
            entries(StationTable::loopback(BASE)));
  ::setenv("LANBOARD_NETWORK", "", 1);
  EXPECT_EQ(entries(emuboard::station_table_from_environment(BASE, 7)),
            entries(StationTable::loopback(BASE)))
      << "an empty value is unset";

  folder_.write("net.txt", "7 192.0.2.7\n");
  ::setenv("LANBOARD_NETWORK", path("net.txt").c_str(), 1);
  EXPECT_EQ(emuboard::station_table_from_environment(BASE, 7).address(7)->text(),
            "192.0.2.7:30107");
  // The file replaces the loopback table instead of adding to it: station 0, which loopback would
  // have supplied, has no entry.
  EXPECT_FALSE(emuboard::station_table_from_environment(BASE, 7).address(0));

  ::setenv("LANBOARD_NETWORK", (" " + path("net.txt")).c_str(), 1);
  // The file without the space exists and is good, so a value that was trimmed would be read
  // without an error. The throw shows that a space before or after the path is kept.
  EXPECT_THROW(emuboard::station_table_from_environment(BASE, 7), SettingError);
  ::setenv("LANBOARD_NETWORK", (path("net.txt") + " ").c_str(), 1);
  EXPECT_THROW(emuboard::station_table_from_environment(BASE, 7), SettingError);
}

// What the table refuses is a bad setting, named as the user gave it.
TEST_F(emuboard_station_table_environment, ARefusedTableIsASettingErrorNamingTheVariable) {
  // Both returns build a std::string, because the return type is deduced and has to be the same at
  // each of them.
  const auto refusal = [this](const char* name) {
    ::setenv("LANBOARD_NETWORK", path(name).c_str(), 1);
    try {
      static_cast<void>(emuboard::station_table_from_environment(BASE, 7));
    } catch (const SettingError& error) {
      return std::string(error.what());
    }
    return std::string("(no error)");
  };
  // The bad address is on the line of the board's own station. The message must be about that
  // line, not about station 7 lacking an entry.
  folder_.write("bad.txt", "# the lab\n7 192.0.2.300\n");
  const std::string bad = refusal("bad.txt");
  EXPECT_EQ(bad.rfind("LANBOARD_NETWORK: " + path("bad.txt") +
                          ":2: '192.0.2.300' is not a numeric IPv4 address; expected ",
                      0),
            0U)
      << bad;
  folder_.write("other.txt", "6 192.0.2.6\n");
  EXPECT_EQ(refusal("other.txt"), "LANBOARD_NETWORK: " + path("other.txt") +
                                      ": this board's station 7 has no entry in the table");
  // This name was never written, so the failure to open the file takes the same route and carries
  // the variable's name too.
  EXPECT_EQ(refusal("none.txt"), "LANBOARD_NETWORK: " + path("none.txt") +
                                     ": cannot open the station table: No such file or directory");
}

}  // namespace
