/*
 * Starts programs with posix_spawn, collects their output through two pipes and bounds the wait
 * for their end. Process::pump is the one place that reads the pipes; pump_until and reap take it
 * as a callback and call it between their own checks, so a program that writes a lot does not
 * block on a full pipe while it is waited for. The environment is built afresh for each start,
 * with a configuration folder shared by the whole test process. Temporary folders are removed by
 * their owners' destructors.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* CONFIG_VARIABLE = "XDG_CONFIG_HOME=";

bool starts_with(const char* entry, const char* prefix) {
  return std::strncmp(entry, prefix, std::strlen(prefix)) == 0;
}

// The folder behind program_config_home(), for the life of the test process.
class ConfigHome {
 public:
  // mkdtemp replaces the six X's in place, so it needs a writable string and leaves the real name
  // in it.
  ConfigHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lanboard-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    path_ = pattern;
  }
  ~ConfigHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ConfigHome(const ConfigHome&) = delete;
  ConfigHome& operator=(const ConfigHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::vector<std::string> program_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!starts_with(*entry, "LANBOARD_") && !starts_with(*entry, CONFIG_VARIABLE)) {
      entries.emplace_back(*entry);
    }
  }
  // Looks for the caller's own entry first, since two entries of one name would leave it to the
  // program which of them counts.
  const bool names_config = std::any_of(extra.begin(), extra.end(), [](const std::string& e) {
    return starts_with(e.c_str(), CONFIG_VARIABLE);
  });
  if (!names_config) entries.push_back(CONFIG_VARIABLE + program_config_home().string());
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

// The pointers lead into `strings` itself, so that vector must outlive them and stay unchanged
// until the program has been started.
std::vector<char*> exec_pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// `seen` has to be the string that `pump` appends to; it is searched again from its start after
// each read, so a text split over two reads is found.
bool pump_until(const std::function<bool(milliseconds)>& pump, const std::string& seen,
                std::string_view text, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Searches once more rather than returning false, so the answer rests on what has been read
    // and not on why the loop stopped.
    if (left.count() <= 0 || !pump(left)) return seen.find(text) != std::string::npos;
  }
  return true;
}

// Alternates a non-blocking waitpid with short reads until the program ends or the deadline
// passes. Setting `pid` to -1 once it is reaped matters to callers: the system may give the number
// to another process, which a later kill would hit.
int reap(pid_t& pid, const std::function<bool(milliseconds)>& pump, milliseconds limit,
         int* signal_number) {
  const Clock::time_point deadline = Clock::now() + limit;
  // Cleared up front and set only for a death seen by the polling waitpid, so the SIGKILL sent at
  // the deadline leaves it 0.
  if (signal_number != nullptr) *signal_number = 0;
  while (pid > 0) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      if (WIFSIGNALED(status) && signal_number != nullptr) *signal_number = WTERMSIG(status);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
      return -1;
    }
    // Slices of at most 20 ms, because a silent program's end is noticed only by the next waitpid.
    if (!pump(std::min(left, milliseconds(20)))) {
      ::usleep(1000);  // its output has ended: the program is about to end
    }
  }
  // Reached only when `pid` was not positive on entry, so there was nothing to wait for.
  return -1;
}

const std::filesystem::path& program_config_home() {
  // Made on the first call and destroyed when the test process exits normally, so each caller gets
  // the same folder.
  static const ConfigHome home;
  return home.path();
}

std::filesystem::path program_key_file() { return program_config_home() / "lanboard" / "key"; }

std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TempDirectory::TempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lanboard-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDirectory::write(const std::string& name, std::string_view bytes) const {
  std::ofstream(path_ / name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment,
                 const std::filesystem::path& directory) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of every started program; the dup2 copies made below
  // lose the flag and survive as its standard output and error. A write end inherited elsewhere
  // would hold back the end of the stream.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("no pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // Takes effect before the program is executed, so a relative `program` path is looked up from
  // `directory`.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

  // By convention the first argument is the program's own name.
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_strings = program_environment(environment);
  std::vector<char*> argv = exec_pointers(argv_strings);
  std::vector<char*> envp = exec_pointers(env_strings);
  const int spawned =
      ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // posix_spawn returns the error number instead of setting errno, hence strerror on the result.
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Polls only the streams still open and does at most one read of up to 4096 bytes from each, so
// callers have to loop.
bool Process::pump(milliseconds limit) {
  pollfd fds[2];
  nfds_t count = 0;
  if (out_fd_ >= 0) fds[count++] = pollfd{out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = pollfd{err_fd_, POLLIN, 0};
  if (count == 0) return false;
  const int ready = ::poll(fds, count, static_cast<int>(limit.count()));
  // A timeout or an interrupted poll counts as true: the streams are still open and more may come.
  if (ready <= 0) return true;
  for (nfds_t i = 0; i < count; ++i) {
    // A hang-up is read like data: bytes left in the pipe come first, and then a read of 0 closes
    // the stream.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    // Settled before the descriptor is reset below, when the comparison would no longer hold.
    const bool is_out = fds[i].fd == out_fd_;
    if (got > 0) {
      (is_out ? output_ : errors_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

bool Process::wait_for_output(std::string_view text, milliseconds limit) {
  return pump_until([this](milliseconds left) { return pump(left); }, output_, text, limit);
}

int Process::wait(milliseconds limit) {
  if (pid_ > 0)
    status_ = reap(
        pid_, [this](milliseconds left) { return pump(left); }, limit, &signal_);
  // The program can exit with output still in the pipes, so this goes on reading until both have
  // ended. A second call to wait() skips the reaping and returns the stored status.
  while (pump(milliseconds(0)) && (out_fd_ >= 0 || err_fd_ >= 0)) {
  }
  return status_;
}

void Process::send(int signal_number) const {
  // The guard matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, signal_number);
}

int Process::stop(milliseconds limit) {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return wait(limit);
}

namespace {
constexpr char SETPRIV[] = "/usr/bin/setpriv";
constexpr uid_t NOBODY = 65534;
}  // namespace

std::optional<Invocation> unprivileged(const std::string& program) {
  if (::geteuid() != 0) return Invocation{program, {}};
  if (::access(SETPRIV, X_OK) != 0) return std::nullopt;
  const std::string id = std::to_string(NOBODY);
  // The "--" ends setpriv's own options. The program comes last, so its arguments can be appended
  // to the list.
  return Invocation{SETPRIV, {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", program}};
}

void open_to_unprivileged(const std::filesystem::path& folder, bool writable) {
  using std::filesystem::perms;
  // Replaces the mode with 0755; mkdtemp creates folders as 0700, which would shut another user
  // out.
  std::filesystem::permissions(folder, perms::owner_all | perms::group_read | perms::group_exec |
                                           perms::others_read | perms::others_exec);
  // Only root can give a folder away; for other users unprivileged() changes no identity, so the
  // owner's rights are enough.
  if (writable && ::geteuid() == 0 && ::chown(folder.c_str(), NOBODY, NOBODY) != 0) {
    throw std::runtime_error("cannot hand " + folder.string() + " to nobody");
  }
}

Finished run_program(const std::string& program, const std::vector<std::string>& environment,
                     const std::filesystem::path& directory, milliseconds limit) {
  Process process(program, {}, environment, directory);
  const int status = process.wait(limit);
  return Finished{status, process.output(), process.errors()};
}

}  // namespace testing_support
