// An emulated station that only joins the network and answers echoes (and refuses messages as
// not listening) until SIGINT or SIGTERM stops it.
//
//   station [NUMBER]
//
// The station number is the argument, or else LANBOARD_STATION; LANBOARD_PORT_BASE and the
// network faults of LANBOARD_FAULTS (loss=P, duplicate=P) apply as for a board. Once it is
// listening it prints one line on standard output, so a script can wait for it. A bad setting
// prints one line on standard error and ends with status 2.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "emuboard/settings.h"
#include "emuboard/station_link.h"
#include "emuboard/udp_datagrams.h"
#include "machine/settings.h"

namespace {

constexpr int SETTING_FAILURE = 2;
constexpr const char* NAME = "station";

emuboard::BoardSettings settings_from(int argc, char** argv) {
  if (argc > 2) {
    throw machine::SettingError("usage: station [NUMBER]; NUMBER is a station 0-63");
  }
  const bool station_named = argc == 2 || machine::environment_value("LANBOARD_STATION");
  if (!station_named) {
    throw machine::SettingError(
        "usage: station [NUMBER]; name a station 0-63 as NUMBER or in LANBOARD_STATION");
  }
  emuboard::BoardSettings settings = emuboard::BoardSettings::from_environment(0);
  if (argc == 2) {
    const std::optional<std::uint32_t> station =
        machine::parse_number(argv[1], LAN_STATION_COUNT - 1);
    if (!station) {
      throw machine::SettingError(std::string("station: expected a station number 0-63, got '") +
                                  argv[1] + "'");
    }
    settings.station = static_cast<std::uint8_t>(*station);
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  // Whether a blocked signal left ignored by the starting shell (as for a background job) stays
  // pending for sigwait is unspecified, so they get their default action back first; blocked
  // before any thread starts, so that only the sigwait below takes them.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    const emuboard::BoardSettings settings = settings_from(argc, argv);
    auto datagrams =
        std::make_unique<emuboard::UdpDatagrams>(emuboard::UdpSettings::from_board(settings));
    const std::uint16_t port = datagrams->port();
    const emuboard::StationLink link(std::move(datagrams));
    std::printf("station %d answering echoes on 127.0.0.1 port %d\n", link.station(), port);
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
  } catch (const machine::SettingError& error) {
    std::fprintf(stderr, "%s: %s\n", NAME, error.what());
    return SETTING_FAILURE;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", NAME, error.what());
    return SETTING_FAILURE;
  }
  return 0;
}
