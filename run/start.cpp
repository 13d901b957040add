// Program start and end: answer the command line, boot the machine from the environment, plug
// the board in, start the timer, run the program's main routine, and on every way out put
// everything back; then write the run's results from what its screen showed, when asked to.
//
// Exit status: 0 for every end of the program itself, unless LANBOARD_EXIT_STATUS=outcome asks
// for 1 when the run failed; 2 for a setting or an argument that cannot be used; 3 when the
// machine cannot start (a system call at start-up failed: no socket, no timer, a signal that
// cannot be set up) or fails under the program, or the results cannot be written. Each failure
// is one line on standard error, before anything reaches standard output.
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <system_error>

#include "machine/dos.h"
#include "run/program.h"
#include "run/results.h"
#include "run/screen_reader.h"
#include "run/settings.h"

namespace {

constexpr int SETTING_FAILURE = 2;
constexpr int MACHINE_FAILURE = 3;
constexpr char ANSI_RESET[] = "\x1b[0m";

// Interrupted from outside (Ctrl-C, a hang-up, kill): a terminal does not stay in reverse video.
void on_stop_signal(int signal_number) {
  if (::isatty(STDOUT_FILENO) == 1) {
    static_cast<void>(::write(STDOUT_FILENO, ANSI_RESET, sizeof ANSI_RESET - 1));
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void set_signal_action(int signal_number, void (*handler)(int), const char* what) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal_number, &action, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), what);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* const name = machine::program.command.name;
  if (const std::optional<int> status =
          machine::answer_command_line(machine::program.command, argc, argv)) {
    return *status;
  }
  bool running = false;
  machine::ScreenReader screen(machine::program.screen);
  std::optional<machine::RunReport> report;
  machine::RunFacts facts{name,
                          machine::DEFAULT_TICK_HZ,
                          0.0,
                          machine::package_version(),
                          std::chrono::system_clock::now(),
                          machine::host_name()};
  machine::Notices notices;
  std::chrono::steady_clock::time_point started;
  const auto seconds_since_start = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  try {
    // A reader that went away loses the output; it does not end the program.
    set_signal_action(SIGPIPE, SIG_IGN, "ignoring SIGPIPE");
    set_signal_action(SIGINT, on_stop_signal, "the SIGINT handler");
    set_signal_action(SIGTERM, on_stop_signal, "the SIGTERM handler");
    set_signal_action(SIGHUP, on_stop_signal, "the SIGHUP handler");
    const machine::MachineSettings settings = machine::machine_settings_from_environment();
    facts.tick_hz = settings.tick_hz;
    machine::ProtectedFiles protect = machine::protected_files();
    report.emplace(machine::RunReport::from_environment(protect));
    {
      machine::Machine machine(machine::program.timer_interrupt, machine::Console(STDOUT_FILENO),
                               &notices);
      machine.console().observe(&screen);
      const std::unique_ptr<machine::Peripheral> devices =
          machine::plug_in_devices(machine, protect);
      machine.start_timer(settings.tick_hz);
      running = true;
      started = std::chrono::steady_clock::now();
      facts.started = std::chrono::system_clock::now();
      try {
        machine::program.main_routine();
      } catch (const dos::ProgramEnded&) {
        // the program's own end: the same as returning from its main routine
      }
      screen.end();
      facts.seconds = seconds_since_start();
    }
    // After the program's last output: what the devices had to tell besides the screen.
    facts.notices = notices.posted();
    for (const machine::Notice& notice : facts.notices) {
      std::fprintf(stderr, "%s: %s\n", name, notice.text.c_str());
    }
    return report->finish(screen.record(), facts);
  } catch (const machine::SettingError& error) {
    std::fprintf(stderr, "%s: %s\n", name, error.what());
    return SETTING_FAILURE;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s: %s\n", name, running ? "machine failure" : "cannot start",
                 error.what());
    // What the screen showed up to the failure is a failed run's record; the status stays 3.
    if (running && report) {
      facts.seconds = seconds_since_start();
      facts.notices = notices.posted();
      try {
        static_cast<void>(report->finish(screen.record(), facts));
      } catch (const std::exception&) {
        // the results file failed too: the line above has told of the failure
      }
    }
    return MACHINE_FAILURE;
  }
}
