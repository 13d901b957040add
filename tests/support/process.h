// Running the real program binaries in tests: their environment, working directory, output and
// exit status, with every wait bounded.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/port_range.h"

namespace testing_support {

using std::chrono::milliseconds;

// A directory of its own for one test, removed at the end.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// The whole of a file's bytes; empty when it cannot be read.
std::string file_bytes(const std::filesystem::path& file);
// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// The configuration folder every program started here has as XDG_CONFIG_HOME, unless its
// environment names one: a private temporary folder of this test process, removed when it
// ends, so that the programs share a frame key of their own and never touch the user's.
const std::filesystem::path& program_config_home();
// The key file the programs use there by default (made by the first that starts).
std::filesystem::path program_key_file();

// The environment of a program a test starts: the test's own without its LANBOARD_* variables,
// XDG_CONFIG_HOME set to program_config_home() unless `extra` names one, and `extra`
// ("NAME=VALUE" entries) added.
std::vector<std::string> program_environment(const std::vector<std::string>& extra);
// Null-terminated pointers to the strings, for exec.
std::vector<char*> exec_pointers(std::vector<std::string>& strings);

// Reads a program's output with `pump` (what comes within the time given; false once nothing
// more can come) until `seen` holds `text`; false when the time ran out or the output ended.
bool pump_until(const std::function<bool(milliseconds)>& pump, const std::string& seen,
                std::string_view text, milliseconds limit);
// Waits for the program `pid` to end, reading its output with `pump` meanwhile, and kills it
// when the time runs out; `pid` is -1 afterwards. Its exit status, or -1 when it had to be
// killed or died by a signal; the signal it died by, if any, in `signal_number` (0 when it
// exited or had to be killed).
int reap(pid_t& pid, const std::function<bool(milliseconds)>& pump, milliseconds limit,
         int* signal_number = nullptr);

// A program started with the LANBOARD_* variables of the test's own environment removed,
// XDG_CONFIG_HOME set to program_config_home(), and `environment` ("NAME=VALUE" entries)
// added, in `directory`, with no standard input.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment, const std::filesystem::path& directory);
  ~Process();  // a process still running is killed
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads output until standard output holds `text`; false when the time ran out or the
  // program ended first.
  bool wait_for_output(std::string_view text, milliseconds limit);
  // Waits for the program to end, killing it when the time runs out. The exit status, or -1
  // when it had to be killed or died by a signal.
  int wait(milliseconds limit);
  // Asks the program to stop (SIGTERM) and waits for it.
  int stop(milliseconds limit);

  // The signal the program died by, once wait() has seen it end; 0 when it exited.
  int signal() const { return signal_; }
  // Sends it a signal.
  void send(int signal_number) const;

  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

 private:
  // Reads what is available within `limit`; false when both streams are closed.
  bool pump(milliseconds limit);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = -1;
  int signal_ = 0;
  std::string output_;
  std::string errors_;
};

// A program and its arguments, as a Process starts it.
struct Invocation {
  std::string program;
  std::vector<std::string> arguments;
};

// The program run so that a file without read permission cannot be read: as it is, or, where
// the test runs as root (which reads any file), as nobody through setpriv. Nothing when that
// is needed and setpriv is missing.
std::optional<Invocation> unprivileged(const std::string& program);
// Lets the user of unprivileged() into a folder of the test's: to look up and read its files,
// and to write into it too when `writable` (a configuration folder).
void open_to_unprivileged(const std::filesystem::path& folder, bool writable);

struct Finished {
  int status;
  std::string output;
  std::string errors;
};

Finished run_program(const std::string& program, const std::vector<std::string>& environment,
                     const std::filesystem::path& directory, milliseconds limit);

}  // namespace testing_support
