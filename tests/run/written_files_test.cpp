// The files a program writes, as root: never one that the run depends on, whatever name leads to
// it (the default key included), and never another file when a folder on the way is swapped for
// another user's link while the program starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/named_case.h"
#include "support/port_range.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing_support::file_bytes;
using testing_support::Finished;
using testing_support::PrintTo;
using testing_support::TempDirectory;

constexpr uid_t NOBODY = 65534;
constexpr const char* KEPT = "a file of root's, not to be written";
// A run that ends at once: the board is missing, the ticks are fast.
const std::vector<std::string> QUICK_RUN = {"LANBOARD_FAULTS=no-board", "LANBOARD_TICK_HZ=10000"};

Finished run_teststation(const fs::path& folder, std::vector<std::string> settings) {
  settings.insert(settings.end(), QUICK_RUN.begin(), QUICK_RUN.end());
  return testing_support::run_program(TESTSTATION_BINARY, settings, folder, seconds(30));
}

// A results or recorder file that is a file the run depends on, or another record's place, is
// refused before the run: status 2, one line, the file as it was.
struct ProtectedCase {
  const char* name;
  std::vector<std::string> settings;  // "NAME=VALUE"; "@" for the run's folder
  const char* said;                   // the one line on standard error
};

class ProgramWrites : public ::testing::TestWithParam<ProtectedCase> {};

TEST_P(ProgramWrites, NeverOverAFileTheRunDependsOn) {
  const ProtectedCase& c = GetParam();
  const TempDirectory folder;
  // The user's own key, where the programs look for it when LANBOARD_KEY_FILE is unset.
  fs::create_directories(folder.path() / "config/lanboard");
  folder.write("config/lanboard/key", KEPT);
  fs::permissions(folder.path() / "config/lanboard/key",
                  fs::perms::owner_read | fs::perms::owner_write);
  folder.write("lan.txt", KEPT);
  folder.write("lab.net", KEPT);
  fs::create_symlink("config/lanboard/key", folder.path() / "to-key");
  fs::create_directories(folder.path() / "fresh/lanboard");  // a user's folder with no key yet
  std::vector<std::string> settings = c.settings;
  for (std::string& setting : settings) {
    if (const std::size_t at = setting.find('@'); at != std::string::npos) {
      setting.replace(at, 1, folder.path().string());
    }
  }
  if (std::none_of(settings.begin(), settings.end(),
                   [](const std::string& s) { return s.starts_with("XDG_CONFIG_HOME="); })) {
    settings.push_back("XDG_CONFIG_HOME=" + (folder.path() / "config").string());
  }
  const Finished run = run_teststation(folder.path(), settings);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, std::string("teststation: ") + c.said + "\n");
  for (const char* file : {"config/lanboard/key", "lan.txt", "lab.net"}) {
    EXPECT_EQ(file_bytes(folder.path() / file), KEPT) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProgramWrites,
    ::testing::Values(
        ProtectedCase{
            "results_on_the_default_key",
            {"LANBOARD_RESULTS=config/lanboard/key"},
            "LANBOARD_RESULTS: cannot write to 'config/lanboard/key': it is the key file; "
            "name a file of its own"},
        ProtectedCase{"results_through_a_link_to_the_default_key",
                      {"LANBOARD_RESULTS=to-key"},
                      "LANBOARD_RESULTS: cannot write to 'to-key': it is the key file; name a file "
                      "of its own"},
        ProtectedCase{"results_on_lan_txt_in_its_case",
                      {"LANBOARD_RESULTS=./lan.txt"},
                      "LANBOARD_RESULTS: cannot write to './lan.txt': it is the program's text "
                      "file lan.txt; name a file of its own"},
        ProtectedCase{"results_beside_lan_txt_in_another_case",
                      {"LANBOARD_RESULTS=./LAN.TXT"},
                      "LANBOARD_RESULTS: cannot write to './LAN.TXT': it is the program's text "
                      "file (LAN.TXT in any letter case); name a file of its own"},
        ProtectedCase{"results_where_the_default_key_is_not_yet",
                      {"LANBOARD_RESULTS=fresh/lanboard/key", "XDG_CONFIG_HOME=@/fresh"},
                      "LANBOARD_RESULTS: cannot write to 'fresh/lanboard/key': it is the key "
                      "file; name a file of its own"},
        ProtectedCase{"results_on_the_station_table",
                      {"LANBOARD_RESULTS=lab.net", "LANBOARD_NETWORK=lab.net"},
                      "LANBOARD_RESULTS: cannot write to 'lab.net': it is the station table "
                      "(LANBOARD_NETWORK); name a file of its own"},
        ProtectedCase{"trace_on_the_results_not_there_yet",
                      {"LANBOARD_RESULTS=out.json", "LANBOARD_TRACE=./out.json"},
                      "LANBOARD_TRACE: cannot write to './out.json': it is the results file "
                      "(LANBOARD_RESULTS); name a file of its own"}),
    [](const auto& test_case) { return test_case.param.name; });

// What is under `base`: each entry and what it holds (a file's bytes, a link's target).
std::map<fs::path, std::string> snapshot(const fs::path& base) {
  std::map<fs::path, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    if (entry.is_symlink()) {
      found[entry.path()] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      found[entry.path()] = file_bytes(entry.path());
    }
  }
  return found;
}

// The four records of a run, each there from an earlier run.
const std::vector<std::string> RECORDS = {"LANBOARD_TRACE=trace", "LANBOARD_CAPTURE=capture",
                                          "LANBOARD_RESULTS=results.json",
                                          "LANBOARD_RECORD=recording"};

void write_earlier_records(const TempDirectory& folder) {
  for (const std::string& setting : RECORDS) {
    folder.write(setting.substr(setting.find('=') + 1), "an earlier record");
  }
}

// A run refused for any setting or output, however late its check comes, touches no file:
// every record of an earlier run stays as it was, and no file is made.
struct Refusal {
  const char* name;
  std::vector<std::string> settings;  // besides the four records; "@" for the run's folder
  const char* said;                   // in the one line on standard error
};

class RefusedRun : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedRun, LeavesEveryFileAsItWas) {
  const TempDirectory folder;
  write_earlier_records(folder);
  folder.write("LAN.TXT", "the text of this station\n");
  folder.write("open.net", "0-63 127.0.0.1\n");
  fs::permissions(folder.path() / "open.net", fs::perms::all);
  const testing_support::PortRange ports;
  // Station 1's port, taken by someone else.
  const int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(testing_support::bind_loopback(taken, ports.port(1)));
  std::vector<std::string> settings = RECORDS;
  for (std::string setting : GetParam().settings) {
    if (const std::size_t at = setting.find('@'); at != std::string::npos) {
      setting.replace(at, 1, folder.path().string());
    }
    // A setting of the case takes the place of a record's.
    std::erase_if(settings, [&](const std::string& record) {
      return record.substr(0, record.find('=')) == setting.substr(0, setting.find('='));
    });
    settings.push_back(setting);
  }
  settings.push_back("LANBOARD_PORT_BASE=" + std::to_string(ports.base()));
  const std::map<fs::path, std::string> before = snapshot(folder.path());
  const Finished run =
      testing_support::run_program(TESTSTATION_BINARY, settings, folder.path(), seconds(30));
  ::close(taken);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "");
  EXPECT_NE(run.errors.find(GetParam().said), std::string::npos) << run.errors;
  EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << "one line: " << run.errors;
  EXPECT_EQ(snapshot(folder.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedRun,
    ::testing::Values(
        Refusal{"unknown_fault", {"LANBOARD_FAULTS=bogus"}, "LANBOARD_FAULTS: cannot use 'bogus'"},
        Refusal{"station_99", {"LANBOARD_STATION=99"}, "LANBOARD_STATION: expected"},
        Refusal{"missing_table", {"LANBOARD_NETWORK=@/none.net"}, "cannot open the station table"},
        Refusal{"table_others_may_write", {"LANBOARD_NETWORK=@/open.net"}, "(mode 0777)"},
        Refusal{"missing_key", {"LANBOARD_KEY_FILE=@/none.key"}, "there is no key file"},
        Refusal{"capture_on_lan_txt",
                {"LANBOARD_CAPTURE=LAN.TXT"},
                "LANBOARD_CAPTURE: cannot write to 'LAN.TXT': it is the program's text file"},
        Refusal{"two_records_in_one_file",
                {"LANBOARD_RECORD=trace"},
                "LANBOARD_TRACE: cannot write to 'trace': it is the recording's file"},
        Refusal{"station_taken", {}, "LANBOARD_STATION: station 1 is already taken on this host"}),
    [](const auto& test_case) { return test_case.param.name; });

// A record that another program is writing is refused with its name, the holder's named; the
// holder's own records go on undisturbed.
TEST(ProgramRecords, OneThatAnotherProgramWritesIsRefusedNamingIt) {
  const TempDirectory folder;
  write_earlier_records(folder);
  const testing_support::PortRange ports;
  // A Good Station with nothing to answer waits 200 ticks: 20 s at 10 a second.
  std::vector<std::string> settings = RECORDS;
  settings.push_back("LANBOARD_PORT_BASE=" + std::to_string(ports.base()));
  settings.push_back("LANBOARD_TICK_HZ=10");
  testing_support::Process holder(GOODSTATION_BINARY, {}, settings, folder.path());
  ASSERT_TRUE(holder.wait_for_output("Waiting for a message", seconds(30))) << holder.errors();
  for (const std::string& record : RECORDS) {
    SCOPED_TRACE(record);
    const Finished run = testing_support::run_program(
        TESTSTATION_BINARY, {record, "LANBOARD_PORT_BASE=" + std::to_string(ports.base())},
        folder.path(), seconds(30));
    EXPECT_EQ(run.status, 2);
    const std::string name = record.substr(0, record.find('='));
    const std::string file = record.substr(record.find('=') + 1);
    EXPECT_TRUE(std::regex_match(run.errors,
                                 std::regex("teststation: " + name + ": cannot write to '" + file +
                                            "': process [0-9]+ \\(goodstation\\) "
                                            "is writing it; name a file of its own\n")))
        << run.errors;
  }
  EXPECT_EQ(holder.stop(seconds(30)), -1);
  EXPECT_EQ(holder.signal(), SIGTERM);
  EXPECT_EQ(file_bytes(folder.path() / "recording").rfind("lanboard recording ", 0), 0U);
  EXPECT_NE(file_bytes(folder.path() / "results.json").find("\"outcome\": \"interrupted\""),
            std::string::npos);
}

// A record that is mounted over its name (a bind mount), or on another file system than its
// folder, is refused before the run starts: a rename cannot replace it, and what is written
// would go wherever it came from.
TEST(ProgramRecords, OneMountedInItsPlaceIsRefusedBeforeTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mount a file";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare (util-linux)";
  for (const char* record : {"LANBOARD_RESULTS=results.json", "LANBOARD_TRACE=trace"}) {
    SCOPED_TRACE(record);
    const TempDirectory folder;
    const std::string file = std::string(record).substr(std::string(record).find('=') + 1);
    folder.write(file, "the mount point");
    folder.write("elsewhere", "a file of root's, mounted over it");
    // Mounted in a mount namespace of the program's own, gone with it.
    testing_support::Process run(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount --bind elsewhere " + file + " && exec " + TESTSTATION_BINARY},
        {record, "LANBOARD_FAULTS=no-board"}, folder.path());
    EXPECT_EQ(run.wait(seconds(30)), 2);
    EXPECT_EQ(run.errors(),
              "teststation: " + std::string(record).substr(0, std::string(record).find('=')) +
                  ": cannot write to '" + file +
                  "': it is mounted there on its own (a bind mount) or lies on "
                  "another file system than its folder; name a file of its own\n");
    EXPECT_EQ(file_bytes(folder.path() / "elsewhere"), "a file of root's, mounted over it");
    EXPECT_EQ(file_bytes(folder.path() / file), "the mount point");
  }
}

// Every record a run writes (trace, capture, results, recording) holds the run's messages: it is
// made private, and one that was there before is private once written, whatever the umask.
TEST(ProgramRecords, ArePrivateWhateverTheUmask) {
  const std::vector<std::string> records = {"trace", "capture", "results.json", "recording"};
  for (const mode_t umask : {mode_t{0}, mode_t{0277}}) {
    for (const bool there : {false, true}) {
      SCOPED_TRACE(std::string("umask ") + (umask == 0 ? "0" : "0277") +
                   (there ? ", the files there before (mode 0644)" : ", new files"));
      const TempDirectory folder;
      if (there) {
        for (const std::string& record : records) {
          folder.write(record, "an earlier record");
          fs::permissions(folder.path() / record, fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read |
                                                      fs::perms::others_read);
        }
      }
      const mode_t was = ::umask(umask);
      const Finished run = run_teststation(
          folder.path(), {"LANBOARD_TRACE=trace", "LANBOARD_CAPTURE=capture",
                          "LANBOARD_RESULTS=results.json", "LANBOARD_RECORD=recording"});
      ::umask(was);
      EXPECT_EQ(run.status, 0) << run.errors;
      for (const std::string& record : records) {
        EXPECT_EQ(fs::status(folder.path() / record).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write)
            << record;
        EXPECT_NE(file_bytes(folder.path() / record), "an earlier record") << record;
      }
    }
  }
}

// A folder on the way to the trace and the results is swapped, over and over while programs
// start, for another user's link to a folder of root's files of the same names: in a folder
// that everyone may write (as /tmp) and in that user's own. Each run either writes into the
// folder itself or is refused; root's files are never written.
TEST(ProgramWritesWhileAFolderIsSwapped, NoFileButTheOneNamedIsEverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make the links of another user";
  for (const bool sticky : {true, false}) {
    SCOPED_TRACE(sticky ? "in a folder that everyone may write" : "in another user's folder");
    const TempDirectory folder;
    const fs::path shared = folder.path() / "shared";
    fs::create_directory(shared);
    if (sticky) {
      fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    } else {
      ASSERT_EQ(::chown(shared.c_str(), NOBODY, NOBODY), 0);
    }
    fs::create_directory(folder.path() / "roots");
    folder.write("roots/trace", KEPT);
    folder.write("roots/results.json", KEPT);
    fs::create_directory(shared / "d");
    fs::create_symlink(folder.path() / "roots", shared / "l");
    ASSERT_EQ(::lchown((shared / "l").c_str(), NOBODY, NOBODY), 0);
    const std::map<fs::path, std::string> roots = snapshot(folder.path() / "roots");

    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!done.load()) {
        // "d" and "l" trade places at once: "d" is the folder or the link, never missing.
        if (::renameat2(AT_FDCWD, (shared / "d").c_str(), AT_FDCWD, (shared / "l").c_str(),
                        RENAME_EXCHANGE) == 0) {
          ++swaps;
        }
      }
    });
    std::map<int, int> statuses;
    constexpr int RUNS = 40;
    for (int run = 0; run < RUNS; ++run) {
      const Finished finished = run_teststation(
          folder.path(), {"LANBOARD_TRACE=" + (shared / "d/trace").string(),
                          "LANBOARD_RESULTS=" + (shared / "d/results.json").string()});
      ++statuses[finished.status];
      if (finished.status == 2) {
        EXPECT_NE(finished.errors.find("a symbolic link on the way belongs to user 65534"),
                  std::string::npos)
            << finished.errors;
      } else {
        EXPECT_EQ(finished.status, 0) << finished.errors;
      }
    }
    done.store(true);
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(snapshot(folder.path() / "roots"), roots) << "root's files as they were";
    // Whatever was written is in the folder itself, whichever name it has now.
    const fs::path real = fs::is_symlink(shared / "d") ? shared / "l" : shared / "d";
    for (const auto& [path, held] : snapshot(shared)) {
      if (!held.starts_with("link to ")) {
        EXPECT_EQ(path.parent_path(), real) << path;
      }
    }
    std::printf("%s: %d runs wrote their files, %d were refused, %d swaps\n",
                sticky ? "sticky folder" : "their folder", statuses[0], statuses[2], swaps.load());
  }
}

}  // namespace
