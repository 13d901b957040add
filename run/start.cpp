// Program start and end: answer the command line, boot the machine from the environment, plug
// the board in, start the timer, run the program's main routine, and on every way out put
// everything back; then write the run's results from what its screen showed, when asked to.
//
// Exit status: 0 for every end of the program itself, unless LANBOARD_EXIT_STATUS=outcome asks
// for 1 when the run failed; 2 for a setting or an argument that cannot be used; 3 when the
// machine cannot start (a system call at start-up failed: no socket, no timer, a signal that
// cannot be set up) or fails under the program, or the results cannot be written. Each failure
// is one line on standard error, before anything reaches standard output. A run that SIGINT,
// SIGTERM or SIGHUP stops writes its record (outcome interrupted) and ends by that signal, as
// it always has: a shell sees 130, 143 or 129.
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
#include "run/run_end.h"
#include "run/screen_reader.h"
#include "run/settings.h"
#include "run/stop_signals.h"

namespace {

constexpr int SETTING_FAILURE = 2;
constexpr int MACHINE_FAILURE = 3;
constexpr char ANSI_RESET[] = "\x1b[0m";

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
  try {
    // Never destroyed: the stop signals' thread may write its record until the process ends.
    machine::RunEnd& end = *new machine::RunEnd(
        machine::program.screen,
        machine::RunFacts{name, machine::DEFAULT_TICK_HZ, 0.0, machine::package_version(),
                          std::chrono::system_clock::now(), machine::host_name()});
    // Interrupted from outside (Ctrl-C, a hang-up, kill): the run's record says so, and a
    // terminal does not stay in reverse video.
    machine::take_stop_signals([&end](int signal_number) {
      end.interrupted(signal_number);
      if (::isatty(STDOUT_FILENO) == 1) {
        static_cast<void>(::write(STDOUT_FILENO, ANSI_RESET, sizeof ANSI_RESET - 1));
      }
    });
    try {
      // A reader that went away loses the output; it does not end the program.
      set_signal_action(SIGPIPE, SIG_IGN, "ignoring SIGPIPE");
      const machine::MachineSettings settings = machine::machine_settings_from_environment();
      machine::ProtectedFiles protect = machine::protected_files();
      end.prepared(settings.tick_hz, machine::RunReport::from_environment(protect));
      {
        machine::Machine machine(machine::program.timer_interrupt, machine::Console(STDOUT_FILENO));
        machine.console().observe(&end);
        const std::unique_ptr<machine::Peripheral> devices =
            machine::plug_in_devices(machine, protect);
        machine.start_timer(settings.tick_hz);
        running = true;
        end.started();
        try {
          machine::program.main_routine();
        } catch (const dos::ProgramEnded&) {
          // the program's own end: the same as returning from its main routine
        }
        end.ended();
      }
      return end.finish();
    } catch (const machine::SettingError&) {
      throw;
    } catch (const std::exception&) {
      // What the screen showed up to a machine failure is a failed run's record; the status
      // stays 3, and the failure is told below.
      if (running) end.failed();
      throw;
    }
  } catch (const machine::SettingError& error) {
    std::fprintf(stderr, "%s: %s\n", name, error.what());
    return SETTING_FAILURE;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s: %s\n", name, running ? "machine failure" : "cannot start",
                 error.what());
    return MACHINE_FAILURE;
  }
}
