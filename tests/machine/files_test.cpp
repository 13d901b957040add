/*
 * Checks the DOS file calls that programs use to read a text file, run against real files on the
 * host. A test puts a file, link or other object into its own temporary directory, opens it by a
 * relative name with dos::open_text, and reads through the handle with dos::lseek and dos::read.
 * The expected results cover line ends, the end-of-text byte 0x1A, names in another case, things
 * that are not regular files, and files the host protects. The fixture changes the current
 * directory of the whole process, so these tests cannot share a process with others running at the
 * same time.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "host/guarded_file.h"
#include "machine/dos.h"
#include "machine/files.h"
#include "machine/machine.h"
#include "support/named_case.h"
#include "support/test_machine.h"

namespace {

using testing_support::PrintTo;

namespace fs = std::filesystem;

// Runs each test in a directory of its own, removed afterwards.
class DosFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lanboard-files-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, which then holds the directory's name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(directory_);
  }
  void TearDown() override {
    // Leaves the directory before removing it, so that the process is not left in one that no
    // longer exists.
    fs::current_path(previous_);
    fs::remove_all(directory_);
  }
  static void write_file(const std::string& name, const std::string& bytes) {
    // Binary mode keeps the line ends as given. The temporary stream is closed at the end of the
    // statement, so the bytes are in the file before the test opens it.
    std::ofstream(name, std::ios::binary) << bytes;
  }
  // One read of up to `count` bytes of the named file, as the programs make it.
  static std::string read_once(const char* name, std::uint16_t count = 256) {
    const int handle = dos::open_text(name);
    EXPECT_NE(handle, -1);
    EXPECT_EQ(dos::lseek(handle, 0, dos::SEEK_FROM_START), 0);
    std::string buffer(count, '\0');
    const int got = dos::read(handle, reinterpret_cast<std::uint8_t*>(buffer.data()), count);
    EXPECT_GE(got, 0);
    dos::close(handle);
    // A failed read returns -1, and EXPECT_GE does not stop the function, so the length is brought
    // up to 0 before substr uses it.
    return buffer.substr(0, static_cast<std::size_t>(got < 0 ? 0 : got));
  }

  testing_support::TestMachine test;
  fs::path directory_;
  fs::path previous_;
};

struct TextRead {
  const char* name;
  std::string file;
  std::string delivered;
};

class DosTextReading : public DosFiles, public ::testing::WithParamInterface<TextRead> {};

TEST_P(DosTextReading, DeliversTheTextAsDosReadsIt) {
  write_file("LAN.TXT", GetParam().file);
  // A single read with room for 256 bytes: what does not fit is not delivered, as the long cases
  // show.
  EXPECT_EQ(read_once("LAN.TXT"), GetParam().delivered);
}

// The limit of 256 applies to the bytes in the file, before line ends are shortened. In
// long_with_line_ends the read takes 100 CR, 100 LF and 56 y, and the one CR that stands directly
// before an LF is dropped, which leaves 99 + 1 + 99 + 56 = 255. In pair_on_the_boundary the 256th
// byte is a CR, so the byte after it has to be looked at: an LF turns it into a line feed, while
// the Q of the last case leaves it a CR. In cr_cr_lf just the second CR belongs to the pair.
INSTANTIATE_TEST_SUITE_P(
    Files, DosTextReading,
    ::testing::Values(
        TextRead{"crlf", "AB\r\nCD\r\n", "AB\nCD\n"}, TextRead{"lone_cr", "A\rB\r", "A\rB\r"},
        TextRead{"cr_cr_lf", "A\r\r\nB", "A\r\nB"},
        TextRead{"end_of_text",
                 "0123456789\x1a"
                 "after",
                 "0123456789"},
        TextRead{"starts_with_end_of_text",
                 "\x1a"
                 "text",
                 ""},
        TextRead{"empty", "", ""},
        TextRead{"zero_bytes_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        TextRead{"long", std::string(1000, 'x'), std::string(256, 'x')},
        // Line ends within the first 256 bytes make the delivery shorter than 256.
        TextRead{"long_with_line_ends",
                 std::string(100, '\r') + std::string(100, '\n') + std::string(100, 'y'),
                 std::string(99, '\r') + "\n" + std::string(99, '\n') + std::string(56, 'y')},
        // A pair that straddles the end of the read still becomes one line feed.
        TextRead{"pair_on_the_boundary", std::string(255, 'z') + "\r\nrest",
                 std::string(255, 'z') + "\n"},
        TextRead{"lone_cr_on_the_boundary", std::string(255, 'z') + "\rQ",
                 std::string(255, 'z') + "\r"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST_F(DosFiles, NameThatDiffersOnlyInCaseIsFound) {
  write_file("lan.txt", "lower");
  EXPECT_EQ(read_once("LAN.TXT"), "lower");
}

struct NotAFile {
  const char* name;
  std::function<void()> make;  // puts something that is not a regular file in place
};

class DosFilesNotText : public DosFiles, public ::testing::WithParamInterface<NotAFile> {
 protected:
  // open_text, failing the test instead of hanging it when the open blocks.
  static int open_without_blocking(const char* name) {
    // The async policy forces a thread of its own. A deferred call would not start until get, and
    // would then block the test itself.
    auto opened = std::async(std::launch::async, [name] { return dos::open_text(name); });
    if (opened.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
      ADD_FAILURE() << "opening " << name << " blocks";
      // A writer releases an open that waits on a FIFO.
      const int writer = ::open(name, O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    // Waits for the thread to end, which is why a blocked open has to be released first.
    return opened.get();
  }
};

TEST_P(DosFilesNotText, IsNotFoundAndDoesNotBlock) {
  // A failed ASSERT inside make leaves only that function, so the open below is still tried.
  GetParam().make();
  EXPECT_EQ(open_without_blocking("LAN.TXT"), -1);
}

// The device case goes through a link, so the kind that counts is that of the link's target. Both
// FIFO cases would hang a plain open for reading, since no writer ever comes; the second is
// reached through the search that ignores case.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DosFilesNotText,
    ::testing::Values(
        NotAFile{"missing", [] {}}, NotAFile{"directory", [] { fs::create_directory("LAN.TXT"); }},
        NotAFile{"fifo", [] { ASSERT_EQ(::mkfifo("LAN.TXT", 0600), 0); }},
        NotAFile{"fifo_named_in_other_case", [] { ASSERT_EQ(::mkfifo("lan.txt", 0600), 0); }},
        NotAFile{"device", [] { fs::create_symlink("/dev/null", "LAN.TXT"); }},
        NotAFile{"socket",
                 [] {
                   const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                   sockaddr_un address{};
                   address.sun_family = AF_UNIX;
                   // The relative name fits the short sun_path array however long the path of the
                   // temporary directory is.
                   std::strcpy(address.sun_path, "LAN.TXT");
                   ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                   ::close(fd);  // the socket's name stays in the directory
                 }}),
    [](const auto& test_case) { return test_case.param.name; });

// A LAN.TXT that the guarded way refuses, by either name, is not found as a missing one is, and
// one notice says why; a missing one, or one that is no file, is not found without a word.
TEST_F(DosFiles, AProtectedFileIsNotFoundAndANoticeSaysWhy) {
  write_file("key", "the key");
  host::ProtectedFiles protect;
  protect.add("key", "the key file");
  machine::Machine& machine = test.machine();
  machine.files().keep_from(&protect);
  // Nothing is there yet, and next there is a directory. Neither was refused for protection, so no
  // notice may follow.
  EXPECT_EQ(dos::open_text("LAN.TXT"), -1);
  fs::create_directory("LAN.TXT");
  EXPECT_EQ(dos::open_text("LAN.TXT"), -1);
  EXPECT_EQ(machine.notices().posted().size(), 0U);
  fs::remove("LAN.TXT");
  // The first round reaches the key through the search that ignores case. In the second both links
  // exist, and the refusal of LAN.TXT adds one notice of its own, so two are expected, in this
  // order, each with the name as it stands in the directory.
  for (const char* name : {"lan.txt", "LAN.TXT"}) {
    fs::create_symlink("key", name);
    EXPECT_EQ(dos::open_text("LAN.TXT"), -1) << name;
  }
  const std::string why =
      " was not read, and counts as missing: it is the key file, which is "
      "never read as text";
  EXPECT_EQ(machine.notices().posted(),
            (std::vector<machine::Notice>{{machine::FILE_NOT_READ, "lan.txt" + why},
                                          {machine::FILE_NOT_READ, "LAN.TXT" + why}}));
}

TEST_F(DosFiles, LinkToARegularFileIsRead) {
  write_file("message", "linked");
  // The counterpart of the device case above: a link is accepted when its target is a regular
  // file.
  fs::create_symlink("message", "LAN.TXT");
  EXPECT_EQ(read_once("LAN.TXT"), "linked");
}

TEST_F(DosFiles, AfterTheEndOfTextReadsGiveZeroUntilASeekBack) {
  // The literal is split because c and d are hexadecimal digits and would extend the escape.
  write_file("LAN.TXT",
             "ab\x1a"
             "cd");
  const int handle = dos::open_text("LAN.TXT");
  std::uint8_t buffer[8] = {};
  EXPECT_EQ(dos::read(handle, buffer, 8), 2);
  // The bytes after 0x1A stay out of reach: the first read gives "ab", this one gives 0 and not
  // "cd", and after the seek the same 2 bytes come again.
  EXPECT_EQ(dos::read(handle, buffer, 8), 0);
  EXPECT_EQ(dos::lseek(handle, 0, dos::SEEK_FROM_START), 0);
  EXPECT_EQ(dos::read(handle, buffer, 8), 2);
  EXPECT_EQ(dos::close(handle), 0);
}

TEST_F(DosFiles, HandlesThatAreNotOpenFail) {
  std::uint8_t buffer[4];
  // None of the three numbers comes from an open. Each call must report -1, whether the number is
  // too high, negative or merely unused.
  EXPECT_EQ(dos::read(99, buffer, 4), -1);
  EXPECT_EQ(dos::lseek(-3, 0, dos::SEEK_FROM_START), -1);
  EXPECT_EQ(dos::close(5), -1);
}

}  // namespace
