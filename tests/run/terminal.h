// A program binary run on a pseudo-terminal of its own, as a person runs it: its standard
// input, output and error are the terminal, which passes every byte through unprocessed, so
// that the test sees exactly what the program sent to the screen.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace machine_test {

using std::chrono::milliseconds;

class TerminalProcess {
 public:
  // Starts `program` in `directory` with the environment a test gives its programs
  // (testing_support::program_environment): no LANBOARD_* of the test's own, a private
  // XDG_CONFIG_HOME, and `environment` ("NAME=VALUE" entries) added. TERM is unset unless
  // `environment` sets it.
  TerminalProcess(const std::string& program, const std::vector<std::string>& environment,
                  const std::filesystem::path& directory);
  ~TerminalProcess();  // a program still running is killed
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  // Reads until the screen holds `text`; false when the time ran out or the program ended.
  bool wait_for_screen(std::string_view text, milliseconds limit);
  // Waits for the program to end, killing it when the time runs out. Its exit status, or -1.
  int wait(milliseconds limit);
  // Sends the running program a signal, as a person's Ctrl-C or a kill does.
  void send_signal(int signal_number);

  // Every byte the program sent to the terminal.
  const std::string& screen() const { return screen_; }

 private:
  // Reads what comes within `limit`; false once the terminal is closed.
  bool pump(milliseconds limit);

  pid_t pid_ = -1;
  int terminal_ = -1;
  std::string screen_;
};

}  // namespace machine_test
