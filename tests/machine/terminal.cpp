/*
 * Runs a program on a pseudo-terminal of its own and gathers what it writes in screen_, so that
 * tests can wait for a text or for the exit. Both waits read through pump, which must keep going
 * or a program with much output would block. A pid_ of -1 means the child is reaped and a
 * terminal_ of -1 that the terminal is closed, which keeps the destructor from touching either
 * twice.
 */
#include "terminal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace machine_test {
namespace {

using Clock = std::chrono::steady_clock;

// The result points into the strings, so they must outlive it unchanged; the null at the end is
// what execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

TerminalProcess::TerminalProcess(const std::string& program,
                                 const std::vector<std::string>& environment,
                                 const std::filesystem::path& directory) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Settings from the tester's own shell are dropped, so only those passed in reach the program.
    if (std::strncmp(*entry, "LANBOARD_", 9) != 0) env_strings.emplace_back(*entry);
  }
  env_strings.insert(env_strings.end(), environment.begin(), environment.end());
  std::vector<std::string> argv_strings{program};
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  const std::string where = directory.string();

  // Raw mode keeps the terminal from echoing input or turning "\n" into "\r\n" in the output.
  termios raw{};
  ::cfmakeraw(&raw);
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 132;
  pid_ = ::forkpty(&terminal_, nullptr, &raw, &size);
  if (pid_ < 0) throw std::runtime_error("no pseudo-terminal: " + std::string(std::strerror(errno)));
  if (pid_ == 0) {
    // If either call fails the child leaves with 127, without running the parent's destructors or
    // exit handlers.
    if (::chdir(where.c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

TerminalProcess::~TerminalProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (terminal_ >= 0) ::close(terminal_);
}

// False only if the terminal was closed before the call; a timeout, and the read that finds the
// end, still return true.
bool TerminalProcess::pump(milliseconds limit) {
  if (terminal_ < 0) return false;
  pollfd fd{terminal_, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(limit.count()));
  if (ready <= 0) return true;
  char buffer[4096];
  const ssize_t got = ::read(terminal_, buffer, sizeof buffer);
  if (got > 0) {
    screen_.append(buffer, static_cast<std::size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    // EIO: the program's side of the terminal is closed.
    ::close(terminal_);
    terminal_ = -1;
  }
  return true;
}

// Searches everything gathered so far, so a text shown earlier matches at once.
bool TerminalProcess::wait_for_screen(std::string_view text, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (screen_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !pump(left)) return screen_.find(text) != std::string::npos;
  }
  return true;
}

// Gives the exit status, or -1 if a signal ended the program, the limit passed or it was reaped
// before.
int TerminalProcess::wait(milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int status = -1;
  while (pid_ > 0) {
    int raw_status = 0;
    if (::waitpid(pid_, &raw_status, WNOHANG) == pid_) {
      pid_ = -1;
      status = WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : -1;
      break;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      break;
    }
    // Short slices let the exit be noticed soon; once the terminal is closed pump returns at once,
    // and the sleep prevents a busy loop.
    if (!pump(std::min(left, milliseconds(20)))) ::usleep(1000);
  }
  // What the program wrote before it ended is still in the terminal.
  while (terminal_ >= 0) {
    pollfd fd{terminal_, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
    pump(milliseconds(0));
  }
  return status;
}

}  // namespace machine_test
