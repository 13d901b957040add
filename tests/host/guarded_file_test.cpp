// The one guarded way to open the files a run reads and writes, as root among the files of
// another user: a link of another user is never followed, in a folder that everyone may write
// or in that user's own; a protected file is never written, nor read as text, whatever leads to
// it; nothing but the file named is ever made or changed.
#include "host/guarded_file.h"
#include "host/record_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using host::Descriptor;
using host::ProtectedFiles;
using testing_support::file_bytes;
using testing_support::TempDirectory;

constexpr uid_t NOBODY = 65534;
constexpr const char* KEPT = "a file of root's, not to be written";

void give_to_nobody(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), NOBODY, NOBODY), 0) << path;
}

// A symbolic link at `at` to `target`, of another user.
void their_link(const fs::path& target, const fs::path& at) {
  fs::create_symlink(target, at);
  give_to_nobody(at);
}

enum class Kind { record, replaced };

// A case shown by the name of its kind.
void PrintTo(Kind kind, std::ostream* out) {
  *out << (kind == Kind::record ? "record" : "replaced");
}

// Writes "new" to the file at `path` the way `kind` does; the refusal's message, or "".
std::string write(Kind kind, ProtectedFiles& protect, const fs::path& path) {
  try {
    if (kind == Kind::record) {
      const Descriptor file = host::open_record_file(protect, path, "it");
      EXPECT_EQ(::write(file.get(), "new", 3), 3);
    } else {
      host::ReplacedFile(protect, path, "it").replace("new");
    }
  } catch (const host::FileRefused& error) {
    return error.what();
  }
  return "";
}

// What is under `base`: each entry's path and what it holds (a file's bytes, a link's target).
std::map<fs::path, std::string> snapshot(const fs::path& base) {
  std::map<fs::path, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    const fs::path& path = entry.path();
    if (entry.is_symlink()) {
      found[path] = "link to " + fs::read_symlink(path).string();
    } else if (entry.is_regular_file()) {
      found[path] = file_bytes(path);
    } else {
      found[path] = entry.is_directory() ? "folder" : "other";
    }
  }
  return found;
}

// The folders of one case: `shared` as /tmp is (mode 1777, root's), `theirs` another user's
// (mode 0755), and root's files `kept` and `folder/kept`.
class Folders {
 public:
  Folders() {
    fs::create_directory(shared());
    fs::permissions(shared(), fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(theirs());
    give_to_nobody(theirs());
    fs::create_directory(base() / "folder");
    folder_.write("kept", KEPT);
    folder_.write("folder/kept", KEPT);
  }
  const fs::path& base() const { return folder_.path(); }
  fs::path shared() const { return base() / "shared"; }
  fs::path theirs() const { return base() / "theirs"; }

 private:
  TempDirectory folder_;
};

class GuardedFile : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the links of another user";
  }
};

struct Case {
  const char* name;
  std::function<void(const fs::path& base)> prepare;
  const char* path;          // what the setting names, under the base folder
  const char* refused;       // what the refusal says; "" when the file is written
  const char* written;       // the file written, under the base folder
  bool record_only = false;  // refused for a file written in place, written when renamed
};

TEST_P(GuardedFile, NeverWritesAFileButTheOneNamed) {
  const Kind kind = GetParam();
  const char* const THEIR_LINK = "a symbolic link on the way belongs to user 65534";
  const Case cases[] = {
      {"their link in a shared folder",
       [](const fs::path& b) { their_link(b / "kept", b / "shared/t"); }, "shared/t", THEIR_LINK,
       ""},
      {"their link in their folder",
       [](const fs::path& b) { their_link(b / "kept", b / "theirs/t"); }, "theirs/t", THEIR_LINK,
       ""},
      {"their link to no file yet",
       [](const fs::path& b) { their_link(b / "folder/new", b / "shared/t"); }, "shared/t",
       THEIR_LINK, ""},
      {"their link as a folder on the way",
       [](const fs::path& b) { their_link(b / "folder", b / "shared/d"); }, "shared/d/kept",
       THEIR_LINK, ""},
      {"their link further on, behind root's",
       [](const fs::path& b) {
         their_link(b / "kept", b / "theirs/t");
         fs::create_symlink(b / "theirs/t", b / "shared/mine");
       },
       "shared/mine", THEIR_LINK, ""},
      {"root's link in a shared folder",
       [](const fs::path& b) { fs::create_symlink(b / "folder/new", b / "shared/mine"); },
       "shared/mine", "", "folder/new"},
      {"root's link to a folder, then a name",
       [](const fs::path& b) { fs::create_symlink("../folder", b / "shared/d"); }, "shared/d/new",
       "", "folder/new"},
      {"their file in a shared folder",
       [](const fs::path& b) {
         std::ofstream(b / "shared/t") << "theirs";
         give_to_nobody(b / "shared/t");
       },
       "shared/t", "it belongs to user 65534 in a folder that everyone may write", ""},
      {"their file in their folder",
       [](const fs::path& b) {
         std::ofstream(b / "theirs/t") << "theirs";
         give_to_nobody(b / "theirs/t");
       },
       "theirs/t", "", "theirs/t"},
      {"a hard link to root's file",
       [](const fs::path& b) { fs::create_hard_link(b / "kept", b / "shared/t"); }, "shared/t",
       "it has 2 names (hard links)", "shared/t", true},
      {"a FIFO that nobody reads",
       [](const fs::path& b) { ::mkfifo((b / "shared/t").c_str(), 0666); }, "shared/t",
       "a FIFO is not a file for a record", ""},
      {"a name under a file", [](const fs::path&) {}, "kept/t", "Not a directory", ""},
      {"a folder", [](const fs::path&) {}, "shared/", "Is a directory", ""},
      {"a new file", [](const fs::path&) {}, "shared/new", "", "shared/new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Folders folders;
    const fs::path& base = folders.base();
    c.prepare(base);
    std::map<fs::path, std::string> expected = snapshot(base);
    ProtectedFiles protect;
    const std::string said = write(kind, protect, base / c.path);
    if (*c.refused != '\0' && (kind == Kind::record || !c.record_only)) {
      EXPECT_NE(said, "");
      EXPECT_NE(said.find(c.refused), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
      expected[base / c.written] = "new";
    }
    EXPECT_EQ(snapshot(base), expected) << "only the file named is written, or none";
  }
}

// A record put in place by a rename goes into the folder resolved when the run started, by its
// name there: a name or a folder on the way that turns into another user's link meanwhile
// redirects nothing, and the link's target is never written.
TEST(ReplacedFile, GoesWhereItWasResolvedWhateverTheNamesBecomeMeanwhile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make the links of another user";
  for (const bool folder_swapped : {false, true}) {
    SCOPED_TRACE(folder_swapped ? "the folder on the way" : "the name itself");
    const Folders folders;
    const fs::path& base = folders.base();
    fs::create_directory(folders.shared() / "d");
    std::ofstream(folders.shared() / "d/results") << "the previous record";
    ProtectedFiles protect;
    host::ReplacedFile file(protect, folders.shared() / "d/results", "the results");
    fs::path moved;
    if (folder_swapped) {
      moved = folders.shared() / "d.moved";
      fs::rename(folders.shared() / "d", moved);
      their_link(base / "folder", folders.shared() / "d");
      fs::copy_file(base / "folder/kept", base / "folder/results");
    } else {
      moved = folders.shared() / "d";
      fs::remove(moved / "results");
      their_link(base / "kept", moved / "results");
    }
    const std::map<fs::path, std::string> before = snapshot(base);
    file.replace("new");
    std::map<fs::path, std::string> expected = before;
    expected[moved / "results"] = "new";
    EXPECT_EQ(snapshot(base), expected);
  }
}

// A program's text is read the same guarded way: never through another user's link, never a
// protected file, and never a file that another user may have given a second name.
TEST(GuardedReading, ReadsNoFileThatAnotherUserPointedItAt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make the files of another user";
  const char* const THEIR_LINK = "a symbolic link on the way belongs to user 65534";
  const char* const NAMES = "names (hard links) in a folder that another user may write";
  struct ReadCase {
    const char* name;
    std::function<void(const fs::path& base)> prepare;
    const char* path;     // under the base folder
    const char* refused;  // what the refusal says; "" when the file is read
    const char* read;     // what is read, when it is; nullptr when nothing is there
  };
  const auto their_file = [](const fs::path& at) {
    std::ofstream(at) << "theirs";
    give_to_nobody(at);
  };
  const ReadCase cases[] = {
      {"their link in their folder",
       [](const fs::path& b) { their_link(b / "kept", b / "theirs/LAN.TXT"); }, "theirs/LAN.TXT",
       THEIR_LINK, ""},
      {"their link in a shared folder",
       [](const fs::path& b) { their_link("/proc/self/environ", b / "shared/LAN.TXT"); },
       "shared/LAN.TXT", THEIR_LINK, ""},
      {"root's link", [](const fs::path& b) { fs::create_symlink(b / "kept", b / "LAN.TXT"); },
       "LAN.TXT", "", KEPT},
      {"root's file named again in their folder",
       [](const fs::path& b) { fs::create_hard_link(b / "kept", b / "theirs/LAN.TXT"); },
       "theirs/LAN.TXT", NAMES, ""},
      {"root's file named again in a shared folder",
       [](const fs::path& b) { fs::create_hard_link(b / "kept", b / "shared/LAN.TXT"); },
       "shared/LAN.TXT", NAMES, ""},
      {"root's file named again in root's folder",
       [](const fs::path& b) { fs::create_hard_link(b / "kept", b / "folder/LAN.TXT"); },
       "folder/LAN.TXT", "", KEPT},
      {"their file named again in their folder",
       [&](const fs::path& b) {
         their_file(b / "theirs/t");
         fs::create_hard_link(b / "theirs/t", b / "theirs/LAN.TXT");
       },
       "theirs/LAN.TXT", "", "theirs"},
      {"their file in their folder", [&](const fs::path& b) { their_file(b / "theirs/LAN.TXT"); },
       "theirs/LAN.TXT", "", "theirs"},
      {"their file in a shared folder",
       [&](const fs::path& b) { their_file(b / "shared/LAN.TXT"); }, "shared/LAN.TXT",
       "it belongs to user 65534 in a folder that everyone may write", ""},
      {"the key through root's link",
       [](const fs::path& b) { fs::create_symlink(b / "key", b / "LAN.TXT"); }, "LAN.TXT",
       "it is the key file, which is never read as text", ""},
      {"a text file protected as text", [](const fs::path&) {}, "text", "", "the text"},
      {"a FIFO that nobody writes",
       [](const fs::path& b) { ::mkfifo((b / "LAN.TXT").c_str(), 0666); }, "LAN.TXT",
       "a FIFO is not a file to read", ""},
      {"nothing there", [](const fs::path&) {}, "LAN.TXT", "", nullptr},
      {"no folder there", [](const fs::path&) {}, "none/LAN.TXT", "", nullptr},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Folders folders;
    const fs::path& base = folders.base();
    std::ofstream(base / "key") << "the key";
    std::ofstream(base / "text") << "the text";
    ProtectedFiles protect;
    protect.add(base / "key", "the key file");
    protect.add(base / "text", "the text", ProtectedFiles::Names::exact,
                ProtectedFiles::Role::text);
    c.prepare(base);
    std::string said;
    std::optional<host::FileToRead> file;
    try {
      file = host::open_to_read(base / c.path, host::Reading::text, &protect);
    } catch (const host::FileRefused& error) {
      said = error.what();
    }
    if (*c.refused != '\0') {
      EXPECT_NE(said.find(c.refused), std::string::npos) << said;
    } else if (c.read == nullptr) {
      EXPECT_EQ(said, "");
      EXPECT_FALSE(file);
    } else {
      ASSERT_TRUE(file) << said;
      std::string bytes(64, '\0');
      bytes.resize(static_cast<std::size_t>(
          std::max<ssize_t>(0, ::read(file->file.get(), bytes.data(), bytes.size()))));
      EXPECT_EQ(bytes, c.read);
    }
  }
}

// Records wait to be made until the run may start, and are made all or none: when one cannot
// be, every file made for the others is removed again and none that was there is emptied.
TEST(RecordOutputs, AreMadeAllOrNoneWhenTheRunStarts) {
  const TempDirectory folder;
  const fs::path& base = folder.path();
  folder.write("there", "an earlier record");
  ProtectedFiles protect;
  protect.hold_outputs();
  int made = 0;
  host::RecordOutput fresh(protect, "LANBOARD_TRACE", base / "fresh", "the trace");
  host::RecordOutput there(protect, "LANBOARD_CAPTURE", base / "there", "the capture");
  host::RecordOutput late(protect, "LANBOARD_RECORD", base / "late", "the recording");
  for (host::RecordOutput* output : {&fresh, &there, &late}) {
    protect.make_when_run_starts(*output, [&made] { ++made; });
  }
  EXPECT_FALSE(fs::exists(base / "fresh")) << "nothing is made before the run starts";
  ASSERT_EQ(::mkfifo((base / "late").c_str(), 0600), 0);  // in its place meanwhile
  try {
    protect.make_outputs();
    ADD_FAILURE() << "made over a FIFO";
  } catch (const host::OutputRefused& refused) {
    EXPECT_EQ(refused.setting(), "LANBOARD_RECORD");
    EXPECT_EQ(std::string(refused.what()), "a FIFO is not a file for a record");
  }
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(fs::exists(base / "fresh"));
  EXPECT_EQ(file_bytes(base / "there"), "an earlier record");

  // Without the FIFO the same outputs are made, the earlier record emptied, each made private.
  ProtectedFiles again;
  again.hold_outputs();
  fs::remove(base / "late");
  host::RecordOutput fresh_again(again, "LANBOARD_TRACE", base / "fresh", "the trace");
  host::RecordOutput there_again(again, "LANBOARD_CAPTURE", base / "there", "the capture");
  again.make_when_run_starts(fresh_again, [&made] { ++made; });
  again.make_when_run_starts(there_again, [&made] { ++made; });
  again.make_outputs();
  EXPECT_EQ(made, 2);
  EXPECT_EQ(file_bytes(base / "fresh"), "");
  EXPECT_EQ(file_bytes(base / "there"), "");
  EXPECT_GE(fresh_again.descriptor(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GuardedFile, ::testing::Values(Kind::record, Kind::replaced),
                         [](const auto& kind) {
                           return kind.param == Kind::record ? "InPlace" : "Renamed";
                         });

}  // namespace
