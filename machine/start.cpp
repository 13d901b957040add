// Program start and end: boot the machine from the environment, plug the board in, start the
// timer, run the program's main routine, and on every way out put everything back.
#include <csignal>
#include <cstdio>
#include <exception>
#include <unistd.h>

#include "machine/dos.h"
#include "machine/program.h"
#include "machine/settings.h"

namespace {

constexpr int SETTING_FAILURE = 2;
constexpr char ANSI_RESET[] = "\x1b[0m";

// Interrupted from outside (Ctrl-C, a hang-up, kill): a terminal does not stay in reverse video.
void on_stop_signal(int signal_number) {
  if (::isatty(STDOUT_FILENO) == 1) {
    static_cast<void>(::write(STDOUT_FILENO, ANSI_RESET, sizeof ANSI_RESET - 1));
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

int main() {
  // A reader that went away loses the output; it does not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  for (const int stop : {SIGINT, SIGTERM, SIGHUP}) std::signal(stop, on_stop_signal);
  try {
    const machine::MachineSettings settings = machine::MachineSettings::from_environment();
    machine::Machine machine(machine::program.timer_interrupt, machine::Console(STDOUT_FILENO));
    const std::unique_ptr<machine::Peripheral> devices = machine::plug_in_devices(machine);
    machine.start_timer(settings.tick_hz);
    try {
      machine::program.main_routine();
    } catch (const dos::ProgramEnded&) {
      // the program's own end: the same as returning from its main routine
    }
  } catch (const machine::SettingError& error) {
    std::fprintf(stderr, "%s: %s\n", machine::program.name, error.what());
    return SETTING_FAILURE;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", machine::program.name, error.what());
    return SETTING_FAILURE;
  }
  return 0;
}
