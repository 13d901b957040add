// The command line of every binary: --help and --version answered, anything unknown refused,
// all before the machine starts. With no arguments nothing of it shows. The settings and faults
// that --help lists are kept here, once, for all the binaries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace run {

// Who reads a setting or takes a fault: the programs alone, or the station tool as well.
enum class Readers { programs, all };

// A setting (an environment variable) or a fault as --help describes it.
struct Described {
  std::string_view name;
  std::string_view meaning;
  Readers readers;
};

// Every setting that any binary reads, and every fault: --help prints them from here.
std::span<const Described> described_settings();
std::span<const Described> described_faults();

// What a binary tells its user about itself.
struct CommandDescription {
  const char* name;
  const char* arguments;        // what follows the name in the usage line, besides the options
  const char* summary;          // what it does, in a sentence or two
  const char* default_station;  // LANBOARD_STATION's default, or nullptr for none
  const char* title;            // the program's title as its screen shows it; nullptr for none
  bool runs_program;            // a program on the machine (not the network-only station tool)
  bool takes_number;            // one argument that is not an option is its own (a station)
};

// The exit status of a bad argument, as of a bad setting.
inline constexpr int BAD_ARGUMENT = 2;

// Answers --help or -h (the usage on standard output) and --version, and refuses any other
// option, or any argument at all where the binary takes none, with one line on standard error.
// Returns the status to end with, or nothing when the binary goes on to run.
// What the command line asks of a run beyond the program itself.
struct RunOptions {
  std::optional<std::string> replay;     // --replay FILE: the recording to replay
  std::optional<std::uint64_t> stop_at;  // --stop-at STEP: where the replay stops
};

// Answers --help and --version, or refuses a bad argument: the exit status then. Otherwise
// nothing, and `options` (when given) holds what was asked of the run.
std::optional<int> answer_command_line(const CommandDescription& command, int argc,
                                       const char* const* argv, RunOptions* options = nullptr);

std::string help_text(const CommandDescription& command);
// The package's version, "0.1.0".
std::string_view package_version();
std::string version_text(const CommandDescription& command);

}  // namespace run
