// The services' key maker (systemd/make-key): a key the stations accept, made once however
// many services start together, and never a key that is already there replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "emuboard/assembly/key_file.h"
#include "host/settings.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::file_bytes;
using testing_support::names_in;
using testing_support::Process;
using testing_support::TempDirectory;

constexpr std::chrono::milliseconds PATIENCE{10000};

// make-key started with `environment`, in `folder`, the caller's umask left open to everyone
// so that the mode of the key is make-key's own doing.
std::unique_ptr<Process> start_make_key(const std::vector<std::string>& environment,
                                        const fs::path& folder) {
  return std::make_unique<Process>(
      "/bin/sh", std::vector<std::string>{"-c", "umask 000 && exec \"$0\"", MAKE_KEY_SCRIPT},
      environment, folder);
}

TEST(MakeKey, MakesAPrivateKeyTheStationsAccept) {
  const TempDirectory folder;
  const fs::path key = folder.path() / "key";
  auto run = start_make_key({"LANBOARD_KEY_FILE=" + key.string()}, folder.path());
  ASSERT_EQ(run->wait(PATIENCE), 0) << run->errors();

  struct stat status {};
  ASSERT_EQ(::lstat(key.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_NO_THROW(emuboard::read_key_file(key.string()));
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"key"});
}

TEST(MakeKey, LeavesAKeyThatIsThereAsItIs) {
  const TempDirectory folder;
  const fs::path key = folder.path() / "key";
  const std::string lab_key(emuboard::FRAME_KEY_SIZE, '\x5A');
  folder.write("key", lab_key);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);

  auto run = start_make_key({"LANBOARD_KEY_FILE=" + key.string()}, folder.path());
  ASSERT_EQ(run->wait(PATIENCE), 0) << run->errors();
  EXPECT_EQ(file_bytes(key), lab_key);
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"key"});
}

// Services started together each find no key and make one: exactly one is put in place, every
// one of them ends well, and no candidate is left behind.
TEST(MakeKey, ServicesStartedTogetherMakeOneKey) {
  constexpr int SERVICES = 12;
  const TempDirectory folder;
  const fs::path key = folder.path() / "key";
  std::vector<std::unique_ptr<Process>> runs;
  for (int run = 0; run < SERVICES; ++run) {
    runs.push_back(start_make_key({"LANBOARD_KEY_FILE=" + key.string()}, folder.path()));
  }
  for (auto& run : runs) EXPECT_EQ(run->wait(PATIENCE), 0) << run->errors();
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"key"});
  EXPECT_NO_THROW(emuboard::read_key_file(key.string()));
}

// Without a name there is nothing to make: the run fails and says why, and makes no file.
TEST(MakeKey, RefusesToRunWithoutTheSetting) {
  for (const std::vector<std::string>& environment :
       {std::vector<std::string>{}, std::vector<std::string>{"LANBOARD_KEY_FILE="}}) {
    const TempDirectory folder;
    auto run = start_make_key(environment, folder.path());
    EXPECT_NE(run->wait(PATIENCE), 0);
    EXPECT_NE(run->errors().find("LANBOARD_KEY_FILE"), std::string::npos) << run->errors();
    EXPECT_TRUE(names_in(folder.path()).empty());
  }
}

}  // namespace
