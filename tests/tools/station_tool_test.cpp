// The station tool: an emulated station that only answers echoes, started as a real process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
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
using testing_support::Process;
using testing_support::TempDirectory;

constexpr std::uint8_t TOOL_STATION = 5;
constexpr std::uint8_t CALLER = 1;
constexpr int SETTING_FAILURE = 2;

class network_station_tool : public ::testing::Test {
 protected:
  std::string port_base_setting() const {
    return "LANBOARD_PORT_BASE=" + std::to_string(ports_.base());
  }
  std::string ready_line(std::uint8_t station) const {
    return "station " + std::to_string(station) + " answering echoes at 127.0.0.1:" +
           std::to_string(ports_.port(station)) + "\n";
  }
  // A station of this process, with the key the tools started here use.
  std::unique_ptr<emuboard::StationLink> link(std::uint8_t station) const {
    emuboard::UdpSettings settings;
    settings.station = station;
    settings.network = emuboard::StationTable::loopback(ports_.base());
    const std::filesystem::path key_file = testing_support::program_key_file();
    std::filesystem::create_directory(key_file.parent_path());
    std::filesystem::permissions(key_file.parent_path(), std::filesystem::perms::owner_all);
    return std::make_unique<emuboard::StationLink>(
        std::make_unique<emuboard::UdpDatagrams>(settings),
        emuboard::read_or_make_key_file(key_file));
  }

  TempDirectory directory_;

 private:
  testing_support::PortRange ports_;
};

TEST_F(network_station_tool, AnswersEchoesUntilStopped) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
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
    ASSERT_TRUE(tool.wait_for_output(ready_line(TOOL_STATION), PATIENCE))
        << tool.output() << tool.errors();

    EXPECT_TRUE(caller->echo(TOOL_STATION));
    EXPECT_EQ(caller->send(TOOL_STATION, 0xA0, std::vector<std::uint8_t>{'h', 'i'}),
              emuboard::SendOutcome::not_listening);

    EXPECT_EQ(tool.stop(PATIENCE), 0);
    EXPECT_EQ(tool.output(), ready_line(TOOL_STATION));
    EXPECT_EQ(tool.errors(), "");
    EXPECT_FALSE(caller->echo(TOOL_STATION));
  }
}

TEST_F(network_station_tool, BadSettingsStopItWithOneLineAndStatus2) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    const char* named;  // what the line must name
  };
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
  const auto taken = link(CALLER);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process tool(STATION_BINARY, c.arguments, c.environment, directory_.path());
    EXPECT_EQ(tool.wait(PATIENCE), SETTING_FAILURE);
    EXPECT_EQ(tool.output(), "");
    const std::string& line = tool.errors();
    EXPECT_NE(line.find(c.named), std::string::npos) << line;
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

}  // namespace
