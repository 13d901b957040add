/*
 * Forks a child onto a new pseudo-terminal and gathers what it writes in one growing string.
 * Nothing reads in the background: output moves only while a waiting call runs the pump, which
 * both waits hand to the shared helpers as a callback. The terminal descriptor becomes -1 once the
 * far side has closed, and that ends further reading.
 */
#include "terminal.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "support/process.h"

namespace machine_test {

TerminalProcess::TerminalProcess(const std::string& program,
                                 const std::vector<std::string>& environment,
                                 const std::filesystem::path& directory) {
  // Everything the child needs is made before the fork. The terminal is the test's own, so
  // the caller's TERM says nothing of it: TERM is what `environment` names, or unset.
  std::vector<std::string> env_strings = testing_support::program_environment(environment);
  // Drops a TERM inherited from the caller, but keeps an entry that the test itself listed.
  std::erase_if(env_strings, [&](const std::string& entry) {
    return entry.starts_with("TERM=") &&
           std::find(environment.begin(), environment.end(), entry) == environment.end();
  });
  std::vector<std::string> argv_strings{program};
  // These pointers refer into the string vectors, which must stay unchanged until the exec.
  std::vector<char*> argv = testing_support::exec_pointers(argv_strings);
  std::vector<char*> envp = testing_support::exec_pointers(env_strings);
  const std::string where = directory.string();

  termios raw{};
  ::cfmakeraw(&raw);
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 132;
  pid_ = ::forkpty(&terminal_, nullptr, &raw, &size);
  if (pid_ < 0) {
    throw std::runtime_error("no pseudo-terminal: " + std::string(std::strerror(errno)));
  }
  if (pid_ == 0) {
    // execve returns only on failure. The child must then leave at once, or it would go on running
    // the test's own code.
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

// True means "keep going", not "something arrived": a timeout, an interrupted call and the read
// that finds the end all return true, and only the next call returns false.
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

void TerminalProcess::send_signal(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

bool TerminalProcess::wait_for_screen(std::string_view text, milliseconds limit) {
  return testing_support::pump_until([this](milliseconds left) { return pump(left); }, screen_,
                                     text, limit);
}

int TerminalProcess::wait(milliseconds limit) {
  const int status = testing_support::reap(
      pid_, [this](milliseconds left) { return pump(left); }, limit);
  // What the program wrote before it ended is still in the terminal.
  while (terminal_ >= 0) {
    // A zero timeout takes only what is already there, so a terminal still held open by another
    // process cannot block this loop.
    pollfd fd{terminal_, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
    pump(milliseconds(0));
  }
  return status;
}

}  // namespace machine_test
