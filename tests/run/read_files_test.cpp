// The files a program reads, as root in a folder of another user's: a LAN.TXT that that user
// pointed at a file of root's (the key, /etc/shadow, the process's environment) is not read.
// The program takes it for a missing file, its screen byte for byte as without one, and says
// why in one line on standard error after the screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/named_case.h"
#include "support/port_range.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing_support::Finished;
using testing_support::PrintTo;
using testing_support::Process;
using testing_support::TempDirectory;

constexpr uid_t NOBODY = 65534;
constexpr auto RUN_LIMIT = seconds(60);
const std::string NOT_READ = " was not read, and counts as missing: ";
const char* const THEIR_LINK =
    "a symbolic link on the way belongs to user 65534; only the links of root and of this user "
    "are followed";

// 32 bytes from a random source.
std::string key_bytes() {
  return "\x29\x07\xf6\x34\xbe\xe8\x45\x8c\xc1\x2e\x6b\x70\x1d\x4d\x57\xdd"
         "\xbe\x5f\x31\xf8\xc4\x88\x80\xa8\xd9\xcb\x48\x93\x7c\xe7\x3b\x33";
}

// A folder of root's with the lab's key and a secret of root's, and in it the folder of another
// user, where the programs run.
class Lab {
 public:
  Lab() {
    folder_.write("lab.key", key_bytes());
    fs::permissions(key(), fs::perms::owner_read | fs::perms::owner_write);
    folder_.write("secret", "root's secret");
    fs::permissions(secret(), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(theirs());
    give_to_nobody(theirs());
  }
  fs::path key() const { return folder_.path() / "lab.key"; }
  fs::path secret() const { return folder_.path() / "secret"; }
  fs::path theirs() const { return folder_.path() / "theirs"; }
  fs::path empty() const {
    fs::create_directories(folder_.path() / "empty");
    return folder_.path() / "empty";
  }
  static void give_to_nobody(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), NOBODY, NOBODY), 0) << path;
  }

 private:
  TempDirectory folder_;
};

struct PointedText {
  const char* name;
  std::function<void(const Lab& lab)> point;  // makes theirs/LAN.TXT, in some letter case
  std::string found;                          // the name it made
  std::string why;
};

class ReadFiles : public ::testing::TestWithParam<PointedText> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the files of another user";
  }
  std::vector<std::string> settings(const Lab& lab) const {
    return {"LANBOARD_PORT_BASE=" + std::to_string(ports_.base()), "LANBOARD_TICK_HZ=500",
            "LANBOARD_KEY_FILE=" + lab.key().string()};
  }
  testing_support::PortRange ports_;
};

TEST_P(ReadFiles, TestStationTakesItForAMissingFileAndSaysWhy) {
  const Lab lab;
  GetParam().point(lab);
  const Finished missing =
      testing_support::run_program(TESTSTATION_BINARY, settings(lab), lab.empty(), RUN_LIMIT);
  ASSERT_EQ(missing.errors, "");
  ASSERT_TRUE(missing.output.ends_with("Test file not found on looged on disk\n"))
      << missing.output;
  const Finished run =
      testing_support::run_program(TESTSTATION_BINARY, settings(lab), lab.theirs(), RUN_LIMIT);
  EXPECT_EQ(run.status, missing.status);
  EXPECT_EQ(run.output, missing.output);
  EXPECT_EQ(run.errors, "teststation: " + GetParam().found + NOT_READ + GetParam().why + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Pointed, ReadFiles,
    ::testing::Values(
        PointedText{"their_link_to_the_key",
                    [](const Lab& lab) {
                      fs::create_symlink(lab.key(), lab.theirs() / "LAN.TXT");
                      Lab::give_to_nobody(lab.theirs() / "LAN.TXT");
                    },
                    "LAN.TXT", THEIR_LINK},
        PointedText{"their_link_to_the_environment",
                    [](const Lab& lab) {
                      fs::create_symlink("/proc/self/environ", lab.theirs() / "lan.txt");
                      Lab::give_to_nobody(lab.theirs() / "lan.txt");
                    },
                    "lan.txt", THEIR_LINK},
        // As another user can where hard links to others' files are allowed.
        PointedText{
            "a_second_name_of_roots_secret",
            [](const Lab& lab) { fs::create_hard_link(lab.secret(), lab.theirs() / "LAN.TXT"); },
            "LAN.TXT",
            "it has 2 names (hard links) in a folder that another user may write, who "
            "may have named another user's file so"},
        PointedText{"roots_link_to_the_key",
                    [](const Lab& lab) { fs::create_symlink(lab.key(), lab.theirs() / "LAN.TXT"); },
                    "LAN.TXT", "it is the key file, which is never read as text"}),
    [](const auto& test_case) { return test_case.param.name; });

// The worst of them: the Good Station, answering with its LAN.TXT, answers nothing at all.
TEST(ReadFilesGoodStation, AnswersNothingWithTheKeyAnotherUserPointedItsTextAt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make the files of another user";
  const Lab lab;
  fs::create_symlink(lab.key(), lab.theirs() / "LAN.TXT");
  Lab::give_to_nobody(lab.theirs() / "LAN.TXT");
  const TempDirectory test_folder;
  test_folder.write("LAN.TXT", "Test Station calling.");
  const testing_support::PortRange ports;
  const auto settings = [&](const char* ticks) {
    return std::vector<std::string>{"LANBOARD_PORT_BASE=" + std::to_string(ports.base()), ticks,
                                    "LANBOARD_KEY_FILE=" + lab.key().string()};
  };
  Process good(GOODSTATION_BINARY, {}, settings("LANBOARD_TICK_HZ=40"), lab.theirs());
  ASSERT_TRUE(good.wait_for_output("Waiting for a message from another station", RUN_LIMIT))
      << good.output();
  Process test(TESTSTATION_BINARY, {}, settings("LANBOARD_TICK_HZ=500"), test_folder.path());
  ASSERT_EQ(good.wait(RUN_LIMIT), 0) << good.output();
  EXPECT_TRUE(good.output().ends_with("Test Station calling." + std::string(235, ' ') +
                                      "\nEnd of message\nTest file not found \n"))
      << good.output();
  EXPECT_EQ(good.errors(), "goodstation: LAN.TXT" + NOT_READ + THEIR_LINK + "\n");
  ASSERT_EQ(test.wait(RUN_LIMIT), 0);
  EXPECT_NE(test.output().find("Failed during receive transporter return code FD"),
            std::string::npos)
      << test.output();
}

}  // namespace
