/*
 * Reads a binary's arguments and builds the texts that answer them. answer_command_line scans the
 * arguments and ends in one of three ways: a refusal on standard error, a printed help or version
 * text, or no status at all, with the run's options handed to the caller. The help text is put
 * together from the constant tables here, filtered by whether the binary runs a program, and one
 * wrapping helper lays out its entries. The settings table has a reader elsewhere too:
 * recording_header goes through it to choose which environment variables a recording keeps.
 */
#include "run/command_line.h"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "host/settings.h"

#ifndef LANBOARD_VERSION
#error "LANBOARD_VERSION names the package version"
#endif

namespace run {
namespace {

constexpr std::size_t LINE_WIDTH = 79;
constexpr std::size_t NAME_COLUMN = 2;
constexpr std::size_t TEXT_COLUMN = 26;

// The station number's default is the binary's own, added where it is printed.
constexpr std::string_view STATION_SETTING = "LANBOARD_STATION";

// The order here is the order in the help. An entry missing here would be missing from the help
// and from a recording's header too, and its Readers value decides whether the station tool lists
// it.
constexpr Described SETTINGS[] = {
    {STATION_SETTING, "the board's station number, 0-63", Readers::all},
    {"LANBOARD_TICK_HZ",
     "timer ticks per second, 0.1-10000 (default 18.2); every wait of the "
     "programs is counted in ticks",
     Readers::programs},
    {"LANBOARD_PORT_BASE", "UDP port of station 0; station s listens at base + s (default 30100)",
     Readers::all},
    {"LANBOARD_FAULTS", "faults of the emulated board, separated by commas (below; default none)",
     Readers::all},
    {"LANBOARD_NETWORK",
     "station table: a file naming the address and port of each station "
     "(default every station on 127.0.0.1)",
     Readers::all},
    {"LANBOARD_KEY_FILE",
     "the shared key that seals every frame: 32 random bytes, mode "
     "0600 (default $XDG_CONFIG_HOME/lanboard/key or ~/.config/lanboard/key, "
     "made when the network first starts)",
     Readers::all},
    {"LANBOARD_TRACE",
     "file for a trace of every port access, command, result, interrupt, tick "
     "and frame (default off)",
     Readers::all},
    {"LANBOARD_CAPTURE", "pcap file of every frame the board sends and receives (default off)",
     Readers::all},
    {"LANBOARD_RECORD",
     "file for a recording of the run: every port read, tick, interrupt, firmware and file "
     "answer, to replay it anywhere with --replay FILE (default off)",
     Readers::programs},
    {"LANBOARD_RECORD_LIMIT",
     "the most bytes each of the trace, the capture and the recording holds: a number with "
     "k, M or G after it for binary multiples, at least 64k (default 64M)",
     Readers::all},
    {"LANBOARD_RESULTS",
     "file for the run's results: JSON, or JUnit XML for a name ending "
     "\".xml\" (default off)",
     Readers::programs},
    {"LANBOARD_EXIT_STATUS",
     "\"outcome\": the exit status tells the outcome, 1 for a failed run "
     "(default 0 on every end of the program)",
     Readers::programs},
};

// The entries marked Readers::all are the two that the tool's help counts in words (help_text), so
// a change of their number needs a change of that heading.
constexpr Described FAULTS[] = {
    {"no-board", "nothing answers at the board's ports: they read 0xFF", Readers::programs},
    {"counter-bit=B", "bit B (0-11) of the address counter is stuck at 0", Readers::programs},
    {"memory-stuck=ADDR:BIT:V", "that bit of that byte of board memory always reads V",
     Readers::programs},
    {"no-interrupt", "the board never raises its interrupt", Readers::programs},
    {"no-wire-mod", "a read of port 0x66 reaches the board's data port", Readers::programs},
    {"transporter-dead", "the transporter is never ready for a command", Readers::programs},
    {"transporter-mute", "the transporter takes commands and never answers", Readers::programs},
    {"refuse-sends=N", "the first N sends are refused with 0x80", Readers::programs},
    {"send-error=CODE", "every send answers CODE", Readers::programs},
    {"receive-error=CODE", "every receive set-up answers CODE", Readers::programs},
    {"loss=P", "P percent of this station's outgoing frames are dropped", Readers::all},
    {"duplicate=P", "P percent of this station's outgoing frames are sent twice", Readers::all},
};

// help_text finds the meaning by the first pair of blanks, so an entry needs two blanks after its
// status and none doubled before them.
constexpr std::string_view PROGRAM_STATUSES[] = {
    "0  the program ran: every end, success or failure, shown on the screen; with "
    "LANBOARD_EXIT_STATUS=outcome, the board is OK or the reply was sent",
    "1  with LANBOARD_EXIT_STATUS=outcome: the run failed, as its screen shows",
    "2  a setting or an argument cannot be used, or the station number is taken on this host; "
    "a replay that differs from its recording, reaches the end of one cut short, cannot "
    "read it, or is asked to stop past its end",
    "3  the machine cannot start, or failed under the running program",
    "130  stopped by SIGINT (Ctrl-C), 143 by SIGTERM, 129 by SIGHUP, as a shell shows the end "
    "by a signal: the results file then holds the run so far, outcome interrupted",
};
constexpr std::string_view TOOL_STATUSES[] = {
    "0  stopped by a signal (SIGINT or SIGTERM)",
    "2  a setting or an argument cannot be used, or the station number is taken on this host",
    "3  the station cannot start",
};

constexpr std::string_view MORE =
    "More: /usr/share/doc/lanboard/README.md.gz, and the manual pages teststation(1), "
    "goodstation(1), station(1) and lanboard(7).";

bool applies(const CommandDescription& command, Readers readers) {
  return command.runs_program || readers == Readers::all;
}

// `text` wrapped to the line width, its first line after `lead` and the others indented to
// `indent`.
std::string wrapped(std::string lead, std::string_view text, std::size_t indent) {
  std::string out;
  // The lead does not count as words, so the first word follows it without an extra blank and is
  // not pushed to a new line, however long it is.
  std::string line = std::move(lead);
  bool line_has_words = false;
  while (!text.empty()) {
    // Two blanks in a row yield an empty word, which keeps the gap: "0" grows to "0 " and then to
    // "0  the".
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    // The 1 is the blank before the word: a line of 70 takes a word of 8 (79) and breaks before
    // one of 9 (80). A word longer than the line stays whole on its own line.
    if (line_has_words && line.size() + 1 + word.size() > LINE_WIDTH) {
      out += line + "\n";
      line.assign(indent, ' ');
      line_has_words = false;
    }
    if (line_has_words) line += ' ';
    line += word;
    line_has_words = true;
  }
  return out + line + "\n";
}

std::string column_entry(std::string_view name, std::string_view meaning) {
  std::string lead(NAME_COLUMN, ' ');
  lead += name;
  // At least two blanks must stay between name and text. LANBOARD_RECORD_LIMIT has 21 characters,
  // so its lead is 23 long and the text follows on the same line; memory-stuck=ADDR:BIT:V has 23,
  // a lead of 25, and its text starts on the next line.
  if (lead.size() + 1 >= TEXT_COLUMN) {
    return lead + "\n" + wrapped(std::string(TEXT_COLUMN, ' '), meaning, TEXT_COLUMN);
  }
  lead.resize(TEXT_COLUMN, ' ');
  return wrapped(std::move(lead), meaning, TEXT_COLUMN);
}

// The title as a line of its own: without the blank lines and blanks around it.
std::string_view title_line(const char* title) {
  std::string_view text(title);
  const std::size_t first = text.find_first_not_of(" \n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \n") - first + 1);
}

void print(std::FILE* stream, const std::string& text) { std::fputs(text.c_str(), stream); }

}  // namespace

std::span<const Described> described_settings() { return SETTINGS; }
std::span<const Described> described_faults() { return FAULTS; }

std::string help_text(const CommandDescription& command) {
  std::string out = "Usage: " + std::string(command.name) + " " + command.arguments + "\n\n";
  out += wrapped("", command.summary, 0) + "\n";
  out += "Options:\n";
  out += column_entry("-h, --help", "show this help and exit");
  out += column_entry("--version", "show the package version and exit");
  if (command.runs_program) {
    out += column_entry("--replay FILE",
                        "run again on the recording FILE (LANBOARD_RECORD) alone: no board, no "
                        "network, no timer, no LAN.TXT; each port write is compared with the "
                        "recorded one");
    out += column_entry("--stop-at STEP",
                        "with --replay: stop before step STEP of the main line and say where "
                        "it is (one past the recorded run's end is said so, status 2)");
  }
  out += "\nSettings (environment variables; an empty one counts as unset):\n";
  for (const Described& setting : SETTINGS) {
    if (!applies(command, setting.readers)) continue;
    std::string meaning(setting.meaning);
    // The default differs between binaries, so it comes from the command and not from the table; a
    // binary without one shows none.
    if (setting.name == STATION_SETTING && command.default_station != nullptr) {
      meaning += " (default " + std::string(command.default_station) + ")";
    }
    out += column_entry(setting.name, meaning);
  }
  out += command.runs_program ? "\nFaults (in LANBOARD_FAULTS):\n"
                              : "\nFaults (in LANBOARD_FAULTS; the station tool takes these "
                                "two):\n";
  for (const Described& fault : FAULTS) {
    if (applies(command, fault.readers)) out += column_entry(fault.name, fault.meaning);
  }
  out += "Numbers are decimal or 0x hexadecimal.\n\nExit status:\n";
  const std::span<const std::string_view> statuses =
      command.runs_program ? std::span<const std::string_view>(PROGRAM_STATUSES)
                           : std::span<const std::string_view>(TOOL_STATUSES);
  // The indent follows the status's own width: in "0  the" the pair of blanks is at 1, so later
  // lines get 5 blanks; in "130  stopped" it is at 3 and they get 7.
  for (const std::string_view status : statuses) {
    // Lines after the first under the meaning, past the status and its two blanks.
    out += wrapped("  ", status, 2 + status.find("  ") + 2);
  }
  return out + "\n" + wrapped("", MORE, 0);
}

std::string_view package_version() { return LANBOARD_VERSION; }

std::string version_text(const CommandDescription& command) {
  std::string out = std::string(command.name) + " (lanboard) " + LANBOARD_VERSION + "\n";
  if (command.title != nullptr) out += std::string(title_line(command.title)) + "\n";
  return out;
}

// Help, version and the run's options wait until the whole line has been read, so a bad argument
// after --help is still refused with status 2. When both --help and --version are given, help
// wins; a repeated option keeps its last value.
std::optional<int> answer_command_line(const CommandDescription& command, int argc,
                                       const char* const* argv, RunOptions* options) {
  bool help = false;
  bool version = false;
  RunOptions asked;
  // The expected text is printed with a length, as a string_view need not end in a zero byte; the
  // status is returned so that the scan can end with it at once.
  const auto refuse = [&](std::string_view expected, std::string_view got) {
    std::fprintf(stderr, "%s: expected %.*s, got %s\n", command.name,
                 static_cast<int>(expected.size()), expected.data(), host::quoted(got).c_str());
    return BAD_ARGUMENT;
  };
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument(argv[index]);
    if (argument == "--help" || argument == "-h") {
      help = true;
    } else if (argument == "--version") {
      version = true;
    } else if (command.runs_program && (argument == "--replay" || argument == "--stop-at")) {
      if (index + 1 == argc) return refuse("a value after " + std::string(argument), "");
      // The next argument is the value whatever it looks like: --replay --help names a recording
      // called --help. The increment keeps the loop from reading it again.
      const std::string_view value(argv[++index]);
      if (argument == "--replay") {
        if (value.empty()) return refuse("the name of a recording after --replay", value);
        asked.replay = std::string(value);
      } else {
        // Steps are counted from 1, so 0 is refused along with text that is no number; the largest
        // step taken is 4294967295.
        const std::optional<std::uint32_t> step = host::parse_number(value, UINT32_MAX);
        if (!step || *step == 0) return refuse("a step from 1 after --stop-at", value);
        asked.stop_at = *step;
      }
    } else if (!command.takes_number || argument.starts_with('-')) {
      // A binary's own number does not come here: where takes_number is set, an argument without a
      // leading dash passes unread and is left in argv for the caller.
      return refuse(command.takes_number ? "a station number, --help or --version"
                    : command.runs_program
                        ? "--replay FILE, --stop-at STEP, --help, --version or no argument"
                        : "no argument, --help or --version",
                    argument);
    }
  }
  // Checked after the loop, as the two options may come in either order; with --help or --version
  // the run's options do not matter.
  if (asked.stop_at && !asked.replay && !help && !version) {
    return refuse("--stop-at with --replay FILE", "--stop-at");
  }
  if (help) {
    print(stdout, help_text(command));
  } else if (version) {
    print(stdout, version_text(command));
  } else {
    if (options != nullptr) *options = std::move(asked);
    return std::nullopt;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace run
