// The one table of settings: every LANBOARD_* name that the sources of the binaries read is in
// it, and every entry is shown by the --help of each binary that reads it and named in that
// binary's manual page and in lanboard(7).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "run/command_line.h"
#include "support/process.h"

namespace {

using run::Readers;
using testing_support::file_bytes;
using testing_support::Process;
using testing_support::TempDirectory;

constexpr auto PATIENCE = std::chrono::seconds(30);
// The folders whose code is built into the binaries.
constexpr const char* SOURCE_FOLDERS[] = {"lanboard",    "machine",     "run",  "emuboard",
                                          "teststation", "goodstation", "tools"};

// The names written as a string literal of their own ("LANBOARD_TRACE") in `text`: the way
// every setting's name is given to the functions that read the environment.
std::set<std::string> quoted_names(const std::string& text) {
  static const std::regex NAME("\"(LANBOARD_[A-Z0-9_]+)\"");
  std::set<std::string> names;
  for (auto match = std::sregex_iterator(text.begin(), text.end(), NAME);
       match != std::sregex_iterator(); ++match) {
    names.insert((*match)[1].str());
  }
  return names;
}

// `name` as a word of `text`, not as the start of a longer name.
bool names(const std::string& text, const std::string& name) {
  const std::regex word("(^|[^A-Za-z0-9_])" + name + "([^A-Za-z0-9_]|$)");
  return std::regex_search(text, word);
}

std::set<std::string> table_names() {
  std::set<std::string> table;
  for (const run::Described& setting : run::described_settings()) {
    table.insert(std::string(setting.name));
  }
  return table;
}

TEST(SettingsTable, NamesEverySettingThatTheSourcesRead) {
  const std::filesystem::path top(LANBOARD_SOURCE_DIR);
  std::set<std::string> read;
  std::size_t files = 0;
  const std::set<std::string> table = table_names();
  for (const char* folder : SOURCE_FOLDERS) {
    if (!std::filesystem::is_directory(top / folder)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top / folder)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
      ++files;
      for (const std::string& name : quoted_names(file_bytes(entry.path()))) {
        read.insert(name);
        EXPECT_TRUE(table.contains(name))
            << name << " is read in " << entry.path().lexically_relative(top)
            << " but --help and the manual pages do not describe it";
      }
    }
  }
  EXPECT_GT(files, 50U) << "the sources were not found";
  for (const std::string& name : table) {
    EXPECT_TRUE(read.contains(name)) << name << " is described but nothing reads it";
  }
}

TEST(SettingsTable, FindsANameOnlyAsAStringOfItsOwn) {
  EXPECT_EQ(quoted_names("f(\"LANBOARD_NEW\"); // LANBOARD_OLD \"see LANBOARD_X\""),
            std::set<std::string>{"LANBOARD_NEW"});
  EXPECT_TRUE(names(".BR LANBOARD_TRACE \", \"", "LANBOARD_TRACE"));
  EXPECT_FALSE(names("LANBOARD_RECORD_LIMIT", "LANBOARD_RECORD"));
}

struct Binary {
  const char* name;
  const char* path;
  bool runs_program;  // reads the programs' settings as well as the station tool's
};

constexpr Binary BINARIES[] = {
    {"teststation", TESTSTATION_BINARY, true},
    {"goodstation", GOODSTATION_BINARY, true},
    {"station", STATION_BINARY, false},
};

std::string help_of(const Binary& binary) {
  const TempDirectory directory;
  Process process(binary.path, {"--help"}, {}, directory.path());
  EXPECT_EQ(process.wait(PATIENCE), 0) << binary.name;
  return process.output();
}

// A manual page's text with roff's escaped hyphens plain.
std::string page_text(const std::string& page) {
  const std::string text = file_bytes(std::filesystem::path(LANBOARD_SOURCE_DIR) / "man" / page);
  EXPECT_FALSE(text.empty()) << page;
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

TEST(SettingsTable, EverySettingIsInTheHelpAndTheManualPagesOfEachBinaryThatReadsIt) {
  const std::string overview = page_text("lanboard.7");
  for (const Binary& binary : BINARIES) {
    SCOPED_TRACE(binary.name);
    const std::string help = help_of(binary);
    const std::string page = page_text(std::string(binary.name) + ".1");
    for (const run::Described& setting : run::described_settings()) {
      const std::string name(setting.name);
      EXPECT_TRUE(names(overview, name)) << "lanboard(7) leaves out " << name;
      if (!binary.runs_program && setting.readers == Readers::programs) {
        EXPECT_FALSE(names(help, name)) << name << " is not the station tool's";
        continue;
      }
      EXPECT_TRUE(std::regex_search(help, std::regex("\n  " + name + "[ \n]")))
          << "--help leaves out " << name;
      EXPECT_TRUE(names(page, name)) << binary.name << "(1) leaves out " << name;
    }
  }
}

}  // namespace
