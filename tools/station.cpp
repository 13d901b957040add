// An emulated station that only joins the network and answers echoes (and refuses messages as
// not listening) until SIGINT or SIGTERM stops it.
//
//   station [NUMBER]
//   station --help | --version
//
// The station number is the argument, or else LANBOARD_STATION; LANBOARD_PORT_BASE,
// LANBOARD_NETWORK, LANBOARD_KEY_FILE, the network faults of LANBOARD_FAULTS (loss=P,
// duplicate=P), LANBOARD_TRACE and LANBOARD_CAPTURE apply as for a board. Once it is
// listening it prints one line on standard output, so a script can wait for it. A bad setting
// prints one line on standard error and ends with status 2; a station that cannot start (no
// socket, signals that cannot be set up) prints one line there and ends with status 3.
#include <pthread.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "emuboard/assembly/board_settings.h"
#include "emuboard/assembly/emulated_board.h"
#include "emuboard/assembly/key_file.h"
#include "host/settings.h"
#include "run/command_line.h"

namespace {

constexpr int SETTING_FAILURE = 2;
constexpr int START_FAILURE = 3;
constexpr const char* NAME = "station";

const run::CommandDescription COMMAND = {
    NAME,
    "[NUMBER] | --help | --version",
    "An emulated station that only joins the network and answers echoes, so that the Test "
    "Station's echo sweep has more stations to find; it refuses messages as not listening. "
    "NUMBER is its station, 0-63, or else LANBOARD_STATION names it. It runs until SIGINT or "
    "SIGTERM stops it, and prints one line once it is listening.",
    nullptr,
    nullptr,
    false,
    true,
};

emuboard::BoardSettings settings_from(int argc, char** argv) {
  if (argc > 2) {
    throw host::SettingError("usage: station [NUMBER]; NUMBER is a station 0-63");
  }
  const bool station_named = argc == 2 || host::environment_value("LANBOARD_STATION");
  if (!station_named) {
    throw host::SettingError(
        "usage: station [NUMBER]; name a station 0-63 as NUMBER or in LANBOARD_STATION");
  }
  std::optional<std::uint8_t> station;
  if (argc == 2) {
    const std::optional<std::uint32_t> number = host::parse_number(argv[1], LAN_STATION_COUNT - 1);
    if (!number) host::refuse_setting("NUMBER", "a station number 0-63", argv[1]);
    station = static_cast<std::uint8_t>(*number);
  }
  return emuboard::BoardSettings::from_environment(0, station);
}

[[noreturn]] void fail_system(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Whether a blocked signal left ignored by the starting shell (as for a background job) stays
// pending for sigwait is unspecified, so they get their default action back first; blocked
// before any thread starts, so that only the sigwait in main takes them.
sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int stop : {SIGINT, SIGTERM}) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (sigaction(stop, &action, nullptr) != 0) fail_system(errno, "the stop signals");
    sigaddset(&stop_signals, stop);
  }
  if (const int error = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); error != 0) {
    fail_system(error, "blocking the stop signals");
  }
  return stop_signals;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = run::answer_command_line(COMMAND, argc, argv)) {
    return *status;
  }
  try {
    const sigset_t stop_signals = block_stop_signals();
    const emuboard::BoardSettings settings = settings_from(argc, argv);
    const emuboard::FrameKey key = emuboard::key_from_environment();
    const emuboard::EchoStation station(settings, key);
    std::printf("station %d answering echoes at %s\n", station.station(),
                station.address().c_str());
    std::fflush(stdout);
    int signal_number = 0;
    if (const int error = sigwait(&stop_signals, &signal_number); error != 0) {
      fail_system(error, "waiting for a stop signal");
    }
  } catch (const host::SettingError& error) {
    std::fprintf(stderr, "%s: %s\n", NAME, error.what());
    return SETTING_FAILURE;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: cannot start: %s\n", NAME, error.what());
    return START_FAILURE;
  }
  return 0;
}
