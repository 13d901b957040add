// Long recordings, made by the recorder itself, and their replay: a synthetic run of the driver
// on the test clock, the timer falling due every other step of the main line as a real timer
// at 10,000 ticks a second does for a program that waits on the tick counter. The run is
// delay(1) again and again, a read of the board's status port after each, until it has had
// the ticks of the given minutes.
//
//   long_replay plain MINUTES              the run alone: the floor of the replay's time and memory
//   long_replay record MINUTES FILE        the run, recorded into FILE
//   long_replay replay FILE                the run again, on FILE alone
//
// Each prints one line, the ticks and steps of the run, and exits 1 when a replay does not end
// exactly where and as its recording did. bench/long-replay measures them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "lanboard/lanboard.h"
#include "machine/machine.h"
#include "run/recording.h"
#include "run/recording_codec.h"
#include "run/replay.h"

// What a program supplies to the driver.
const std::uint8_t TICK_INTERRUPT = 0x56;
std::uint16_t receive_timeout = 3000;
std::int16_t send_attempts = 1000;
std::uint16_t retry_delay = 3;

namespace {

constexpr double TICK_HZ = 10000;
constexpr std::uint64_t STEPS_PER_TICK = 2;

// The synthetic run, until the firmware has counted `ticks`.
void synthetic_run(std::uint64_t ticks) {
  hook_tick_interrupt();
  while (machine::Machine::current().platform_ticks() < ticks) {
    delay(1);
    static_cast<void>(port_in(LAN_STATUS_PORT));
  }
}

std::uint64_t ticks_of(const char* minutes) {
  return static_cast<std::uint64_t>(std::strtod(minutes, nullptr) * 60 * TICK_HZ);
}

struct Run {
  machine::Machine machine{TICK_INTERRUPT, machine::Console::capture()};
  machine::TestClock& clock = machine.use_test_clock();
  Run() {
    machine.set_tick_hz(TICK_HZ);
    machine.set_idle_detection(false);
  }
  void timer() {
    clock.every_steps(STEPS_PER_TICK, [this] { machine.timer_fell_due(); });
  }
  void report(const char* what) const {
    std::printf("%s: %llu ticks, %llu steps\n", what,
                static_cast<unsigned long long>(machine.platform_ticks()),
                static_cast<unsigned long long>(clock.steps()));
  }
};

int plain(const char* minutes) {
  Run run;
  run.timer();
  synthetic_run(ticks_of(minutes));
  run.report("plain");
  return 0;
}

int record(const char* minutes, const char* file) {
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(file);
    return 1;
  }
  run::RecordingHeader header;
  header.program = "long_replay";
  header.version = "0";
  header.tick_hz = TICK_HZ;
  header.started = "2026-12-24T18:05:09Z";
  run::Recorder recorder(fd, file, header, std::numeric_limits<std::uint64_t>::max());
  recorder.set_timer_interrupt(TICK_INTERRUPT);
  Run run;
  run.machine.set_tap(&recorder);
  run.timer();
  synthetic_run(ticks_of(minutes));
  recorder.finish(0, run.machine.steps());
  run.machine.set_tap(nullptr);
  run.report("record");
  return 0;
}

int replay(const char* file) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(file);
    return 1;
  }
  run::RecordingFile source(fd);
  run::RecordingReader reader(source);
  Run run;
  run::Replay replay(reader, run.machine, std::nullopt);
  run.machine.set_tap(&replay);
  std::optional<std::string> differs;
  try {
    // The ticks of the whole run come from the recording: its end says how many there were.
    synthetic_run(std::numeric_limits<std::uint64_t>::max());
  } catch (const run::ReplayStop& stop) {
    if (const std::optional<run::ReplayStop> end = replay.check_end(0);
        end || stop.why != "the program goes on past the end of the recorded run") {
      differs = "step " + std::to_string(stop.step) + ": " + stop.why;
    }
  }
  run.machine.set_tap(nullptr);
  ::close(fd);
  run.report("replay");
  if (differs) {
    std::fprintf(stderr, "long_replay: replay: %s\n", differs->c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "plain" && argc == 3) return plain(argv[2]);
  if (mode == "record" && argc == 4) return record(argv[2], argv[3]);
  if (mode == "replay" && argc == 3) return replay(argv[2]);
  std::fprintf(stderr, "usage: long_replay plain MINUTES | record MINUTES FILE | replay FILE\n");
  return 2;
}
