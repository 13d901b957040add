// Program start and end: boot the machine from the environment, plug the board in, start the
// timer, run the program's main routine, and on every way out put everything back.
//
// Exit status: 0 for every end of the program itself; 2 for a setting that cannot be used; 3
// when the machine cannot start (a system call at start-up failed: no socket, no timer, a
// signal that cannot be set up) or fails under the program. Either failure is one line on
// standard error, before anything reaches standard output.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <system_error>
#include <unistd.h>

#include "machine/dos.h"
#include "machine/program.h"
#include "machine/settings.h"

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

int main() {
  const char* const name = machine::program.name;
  bool running = false;
  try {
    // A reader that went away loses the output; it does not end the program.
    set_signal_action(SIGPIPE, SIG_IGN, "ignoring SIGPIPE");
    set_signal_action(SIGINT, on_stop_signal, "the SIGINT handler");
    set_signal_action(SIGTERM, on_stop_signal, "the SIGTERM handler");
    set_signal_action(SIGHUP, on_stop_signal, "the SIGHUP handler");
    const machine::MachineSettings settings = machine::MachineSettings::from_environment();
    machine::Machine machine(machine::program.timer_interrupt, machine::Console(STDOUT_FILENO));
    const std::unique_ptr<machine::Peripheral> devices = machine::plug_in_devices(machine);
    machine.start_timer(settings.tick_hz);
    running = true;
    try {
      machine::program.main_routine();
    } catch (const dos::ProgramEnded&) {
      // the program's own end: the same as returning from its main routine
    }
  } catch (const machine::SettingError& error) {
    std::fprintf(stderr, "%s: %s\n", name, error.what());
    return SETTING_FAILURE;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s: %s\n", name, running ? "machine failure" : "cannot start",
                 error.what());
    return MACHINE_FAILURE;
  }
  return 0;
}
