// Program start and end: answer the command line, boot the machine from the environment, plug
// the board in, start the timer, run the program's main routine, and on every way out put
// everything back; then write the run's results from what its screen showed, when asked to.
// With LANBOARD_RECORD the run is recorded as it goes; with --replay FILE it runs on a recording
// instead of the board and the timer.
//
// Exit status: 0 for every end of the program itself, unless LANBOARD_EXIT_STATUS=outcome asks
// for 1 when the run failed; 2 for a setting or an argument that cannot be used, and for a
// replay that cannot be made or that differs from its recording; 3 when the machine cannot
// start (a system call at start-up failed: no socket, no timer, a signal that cannot be set
// up) or fails under the program, or the results cannot be written. Each failure is one line
// on standard error, before anything reaches standard output; a run refused with status 2
// touches no file (check_run). A run that SIGINT, SIGTERM or SIGHUP stops writes its record
// (outcome interrupted) and ends by that signal, as it always has: a shell sees 130, 143 or
// 129.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "host/guarded_file.h"
#include "host/record_output.h"
#include "host/settings.h"
#include "machine/console.h"
#include "machine/dos.h"
#include "machine/files.h"
#include "machine/peripheral.h"
#include "run/program.h"
#include "run/recording.h"
#include "run/recording_codec.h"
#include "run/replay.h"
#include "run/results.h"
#include "run/run_end.h"
#include "run/screen_reader.h"
#include "run/settings.h"
#include "run/stop_signals.h"

namespace {

constexpr int SETTING_FAILURE = 2;
constexpr int MACHINE_FAILURE = 3;

void set_signal_action(int signal_number, void (*handler)(int), const char* what) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal_number, &action, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), what);
  }
}

[[noreturn]] void refuse_recording(const std::string& path, const std::string& why) {
  throw host::SettingError("--replay: '" + host::printable(path, host::SHOWN_FILE_MAX) +
                           "': " + why);
}

// The recording a replay runs on: its file, read as the replay goes, and its header, read
// now. Throws SettingError with the line that refuses it.
struct RecordingToReplay {
  host::Descriptor fd;
  std::unique_ptr<run::RecordingFile> file;
  std::unique_ptr<run::RecordingReader> reader;
};

RecordingToReplay open_recording(const std::string& path) {
  RecordingToReplay opened;
  opened.fd = host::Descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (opened.fd.get() < 0) refuse_recording(path, std::strerror(errno));
  try {
    opened.file = std::make_unique<run::RecordingFile>(opened.fd.get());
    opened.reader = std::make_unique<run::RecordingReader>(*opened.file);
  } catch (const run::RecordingError& error) {
    refuse_recording(path, error.what());
  }
  const std::string& recorded = opened.reader->header().program;
  if (recorded != run::program.command.name) {
    refuse_recording(
        path, "a recording of " + host::quoted(recorded) + ", not of " + run::program.command.name);
  }
  return opened;
}

// The recorded settings that change what the program itself does: its exit status.
void use_recorded_settings(const run::RecordingHeader& header) {
  ::unsetenv("LANBOARD_EXIT_STATUS");
  for (const std::string& setting : header.settings) {
    constexpr std::string_view NAME = "LANBOARD_EXIT_STATUS=";
    if (setting.starts_with(NAME)) {
      ::setenv("LANBOARD_EXIT_STATUS", setting.substr(NAME.size()).c_str(), 1);
    }
  }
}

constexpr int REPLAY_FAILURE = 2;

// A run whose settings and outputs have all passed, nothing of it made yet.
struct CheckedRun {
  machine::MachineSettings settings;
  std::optional<RecordingToReplay> recording;  // what a replay runs on
  std::optional<run::RunReport> report;
  std::uint64_t record_limit = 0;
  std::unique_ptr<host::RecordOutput> recording_file;  // LANBOARD_RECORD's
  std::unique_ptr<machine::Peripheral> devices;
  machine::PortObserver* replayed_ports = nullptr;
};

// Everything that may refuse the run, before any file is touched: the machine's settings (a
// replay's from its recording), the results file and the recording's file, then the devices
// plugged into `machine`, which check the board's settings, key, table, trace and capture and
// take the board's station number on this host. Every output is checked, and one that is
// there locked, but none is made: each waits in `protect` for make_outputs(). Throws
// SettingError.
CheckedRun check_run(machine::Machine& machine, const run::RunOptions& options,
                     host::ProtectedFiles& protect) {
  CheckedRun run;
  protect.hold_outputs();
  if (options.replay) {
    run.recording.emplace(open_recording(*options.replay));
    const run::RecordingHeader& header = run.recording->reader->header();
    run.settings.tick_hz = header.tick_hz;
    use_recorded_settings(header);
  } else {
    run.settings = run::machine_settings_from_environment();
  }
  run.report.emplace(run::RunReport::from_environment(protect));
  if (run.recording) {
    run::ReplayedDevices replayed =
        run::plug_in_replayed_devices(machine, protect, run.recording->reader->header().settings);
    run.devices = std::move(replayed.owner);
    run.replayed_ports = replayed.ports;
    return run;
  }
  run.record_limit = run::record_limit_from_environment();
  if (const std::optional<std::string> path =
          host::file_setting("LANBOARD_RECORD", "the name of a file for the recording")) {
    try {
      run.recording_file = std::make_unique<host::RecordOutput>(
          protect, "LANBOARD_RECORD", *path, "the recording's file (LANBOARD_RECORD)");
      protect.make_when_run_starts(*run.recording_file);
    } catch (const host::FileRefused& refused) {
      host::refuse_output("LANBOARD_RECORD", *path, refused.what());
    }
  }
  run.devices = run::plug_in_devices(machine, protect);
  return run;
}

// Makes every output of the run, once it may start. Throws SettingError naming the one that
// cannot be made; then none is.
void make_outputs(host::ProtectedFiles& protect) {
  try {
    protect.make_outputs();
  } catch (const host::OutputRefused& refused) {
    host::refuse_output(refused.setting(), refused.path(), refused.what());
  }
}

// How long a stop signal waits for the main line to flush the screen and the recording.
constexpr std::chrono::milliseconds HALT_LIMIT{1000};

// Tells what is plugged in of each test's start, while it is plugged in.
class TestMarks {
 public:
  TestMarks(run::RunEnd& end, machine::Peripheral* devices) : end_(end) {
    if (devices == nullptr) return;
    end_.on_test_begun(
        [devices](int number, std::string_view title) { devices->test_begun(number, title); });
  }
  ~TestMarks() { end_.on_test_begun(nullptr); }
  TestMarks(const TestMarks&) = delete;
  TestMarks& operator=(const TestMarks&) = delete;

 private:
  run::RunEnd& end_;
};

// Where in the program a replay is, by what its screen has shown so far: "in test 6 (Test
// board interrupt)", or "before the first test".
std::string where(run::RunEnd& end) {
  const run::RunRecord shown = end.record();
  std::string at = "before the first test";
  for (const run::TestRecord& test : shown.tests) {
    if (test.verdict == run::Verdict::not_reached) break;
    at = "in test " + std::to_string(test.number) + " (" + test.title + ")";
  }
  return at;
}

// One line on standard error for a replay that stopped before the program's end; the status.
int tell_replay_stop(const char* name, const run::ReplayStop& stop, run::RunEnd& end,
                     const run::Replay& replay) {
  if (stop.kind == run::ReplayStop::Kind::asked) {
    std::fprintf(stderr, "%s: replay stopped before step %llu: %s; the last port access: %s\n",
                 name, static_cast<unsigned long long>(stop.step), where(end).c_str(),
                 replay.last_access().c_str());
    return 0;
  }
  std::fprintf(stderr, "%s: replay: step %llu %s%s: %s\n", name,
               static_cast<unsigned long long>(stop.step), where(end).c_str(),
               stop.in_handler ? ", in an interrupt handler" : "", stop.why.c_str());
  return REPLAY_FAILURE;
}

// Tells on standard error each notice posted after the first `told`; returns how many are told.
std::size_t tell_notices(const char* name, const machine::Notices& notices, std::size_t told) {
  const std::vector<machine::Notice> posted = notices.posted();
  for (std::size_t i = told; i < posted.size(); ++i) {
    std::fprintf(stderr, "%s: %s\n", name, posted[i].text.c_str());
  }
  return posted.size();
}

}  // namespace

int main(int argc, char** argv) {
  const char* const name = run::program.command.name;
  run::RunOptions options;
  if (const std::optional<int> status =
          run::answer_command_line(run::program.command, argc, argv, &options)) {
    return *status;
  }
  bool running = false;
  // Never destroyed: the stop signals' thread may write its record until the process ends.
  run::RunEnd& end =
      *new run::RunEnd(run::program.screen,
                       run::RunFacts{name, machine::DEFAULT_TICK_HZ, 0.0, run::package_version(),
                                     std::chrono::system_clock::now(), run::host_name()});
  std::optional<RecordingToReplay> recording;
  std::optional<run::Replay> replay;
  std::optional<run::Recorder> recorder;
  try {
    // Interrupted from outside (Ctrl-C, a hang-up, kill): the run's record says so, and a
    // terminal does not stay in reverse video or keep the title of a wait. Taken before any
    // other thread starts.
    run::take_stop_signals([&end](int signal_number) {
      // The main line first shows what it has for the screen and writes the recording out.
      machine::Machine::halt(signal_number, HALT_LIMIT);
      end.interrupted(signal_number);
      machine::restore_terminal_at_signal();
    });
    // A reader that went away loses the output; it does not end the program.
    set_signal_action(SIGPIPE, SIG_IGN, "ignoring SIGPIPE");
    host::ProtectedFiles protect = run::protected_files();
    int status = 0;
    std::size_t told = 0;
    {
      machine::Machine machine(run::program.timer_interrupt, machine::Console(STDOUT_FILENO),
                               &end.notices());
      machine.console().observe(&end);
      CheckedRun run = check_run(machine, options, protect);
      // The run may start: only now is any file made, emptied or written.
      make_outputs(protect);
      end.prepared(run.settings.tick_hz, std::move(*run.report));
      const auto started = std::chrono::system_clock::now();
      recording = std::move(run.recording);
      if (recording) {
        const run::RecordingHeader& header = recording->reader->header();
        end.replaying(run::RecordedRun{header.started, header.version});
        // No board and no timer: the recording answers, and nothing waits.
        machine.use_test_clock();
        machine.set_tick_hz(run.settings.tick_hz);
        replay.emplace(*recording->reader, machine, options.stop_at);
        replay->observe(run.replayed_ports);
        machine.set_tap(&*replay);
      } else {
        if (run.recording_file) {
          recorder.emplace(run.recording_file->release().release(),
                           host::printable(run.recording_file->path(), host::SHOWN_FILE_MAX),
                           run::recording_header(name, run.settings.tick_hz, started),
                           run.record_limit);
          recorder->set_timer_interrupt(run::program.timer_interrupt);
          machine.set_tap(&*recorder);
        }
        machine.files().keep_from(&protect);
        machine.start_timer(run.settings.tick_hz);
      }
      const std::unique_ptr<machine::Peripheral> devices = std::move(run.devices);
      const TestMarks marks(end, devices.get());
      // A stop signal: the screen's last line and the recording go out from the main line.
      machine.set_halt_action([&machine, &recorder](int signal_number) {
        machine.console().flush();
        if (recorder) recorder->stopped(signal_number, machine.steps());
      });
      running = true;
      end.started(started);
      try {
        run::program.main_routine();
      } catch (const dos::ProgramEnded&) {
        // the program's own end: the same as returning from its main routine
      } catch (const run::ReplayStop& stop) {
        machine.console().flush();
        return tell_replay_stop(name, stop, end, *replay);
      }
      end.ended();
      // What the devices had to tell besides the screen comes after the program's last output,
      // and into the record; what the board tells in its last answers to the network, after it.
      machine.console().flush();
      told = tell_notices(name, end.notices(), told);
      status = end.finish();
      if (replay) {
        if (const std::optional<run::ReplayStop> differs = replay->check_end(status)) {
          machine.console().flush();
          std::fprintf(stderr, "%s: replay: the program ended at step %llu %s; %s\n", name,
                       static_cast<unsigned long long>(differs->step), where(end).c_str(),
                       differs->why.c_str());
          return REPLAY_FAILURE;
        }
        if (options.stop_at && *options.stop_at > machine.steps()) {
          std::fprintf(stderr,
                       "%s: replay: --stop-at %llu is past the end of the recorded run, which "
                       "ended at step %llu\n",
                       name, static_cast<unsigned long long>(*options.stop_at),
                       static_cast<unsigned long long>(machine.steps()));
          return REPLAY_FAILURE;
        }
      }
      if (recorder) recorder->finish(status, machine.steps());
    }
    tell_notices(name, end.notices(), told);
    return status;
  } catch (const host::SettingError& error) {
    std::fprintf(stderr, "%s: %s\n", name, error.what());
    return SETTING_FAILURE;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s: %s\n", name, running ? "machine failure" : "cannot start",
                 error.what());
    // What the screen showed up to the failure is a failed run's record; the status stays 3.
    if (running) end.failed();
    return MACHINE_FAILURE;
  }
}
