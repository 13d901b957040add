// The shared key file: made once on first use, private and atomically, so stations started
// together agree; read back as it is; refused, with the reason, when anyone else could read
// or change it or it is not a key at all.
#include "emuboard/assembly/key_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/settings.h"
#include "support/named_case.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using emuboard::FRAME_KEY_SIZE;
using emuboard::FrameKey;
using host::SettingError;
using testing_support::names_in;
using testing_support::PrintTo;
using KeyBytes = std::array<std::uint8_t, FRAME_KEY_SIZE>;

// 32 bytes from a random source, as a key nearly always is.
std::string sample_key() {
  // The string is built from a C string, which ends at the first zero byte, so a replacement key
  // must not contain one. The scattered cases below also count on 0x99 not being in it.
  return "\x29\x07\xf6\x34\xbe\xe8\x45\x8c\xc1\x2e\x6b\x70\x1d\x4d\x57\xdd"
         "\xbe\x5f\x31\xf8\xc4\x88\x80\xa8\xd9\xcb\x48\x93\x7c\xe7\x3b\x33";
}

// The copy has no length check: text longer than FRAME_KEY_SIZE would run past the array, and
// shorter text leaves zeros at the end.
KeyBytes key_bytes(std::string_view text) {
  KeyBytes bytes{};
  std::copy(text.begin(), text.end(), bytes.begin());
  return bytes;
}

// Copies the bytes into an array of their own, which can be compared with == and stays valid after
// a temporary key passed in is gone.
KeyBytes bytes_of(const FrameKey& key) {
  KeyBytes bytes{};
  std::copy(key.bytes().begin(), key.bytes().end(), bytes.begin());
  return bytes;
}

// lstat reports on a link itself and not on its target. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

void write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode changes.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The umask limits the mode of a newly created file; chmod sets exactly the mode that a case
  // asks for.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Sets or clears environment variables for one test and puts them back after it.
class ScopedEnvironment {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    // Only the first call for a name saves its value. A test may set XDG_CONFIG_HOME several
    // times, and a later save would keep the test's own value instead of the one from before.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // The text is copied because the setenv below may invalidate the pointer from getenv.
      // nullopt records that the name was unset, which differs from set but empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class emuboard_frame_key : public ::testing::Test {
 protected:
  fs::path path(const char* name) const { return folder_.path() / name; }

  // Turns the outcome into text, so that success compares like a message. Only SettingError is
  // caught; another exception escapes and fails the test.
  static std::string error_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const SettingError& error) {
      return error.what();
    }
    return "(no error)";
  }

  // Members are destroyed in reverse order, so the environment is put back while the folder object
  // still exists.
  testing_support::TempDirectory folder_;
  ScopedEnvironment environment_;
};

TEST_F(emuboard_frame_key, TheUsersKeyIsMadeOnFirstUsePrivateAndKept) {
  const fs::path config = path("config");
  // A key file named in the developer's own environment would otherwise be used, and nothing would
  // be made under config.
  environment_.set("LANBOARD_KEY_FILE", std::nullopt);
  environment_.set("XDG_CONFIG_HOME", config.string());
  const KeyBytes first = bytes_of(emuboard::key_from_environment());

  const fs::path key = config / "lanboard" / "key";
  // The mask 0077 picks out the bits of group and others, which have to be clear; the owner's bits
  // are left open for folders, whereas the key's mode is compared exactly.
  EXPECT_EQ(mode_of(config) & 0077u, 0u) << "the configuration folder, made for the key";
  EXPECT_EQ(mode_of(config / "lanboard") & 0077u, 0u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(fs::file_size(key), FRAME_KEY_SIZE);
  EXPECT_EQ(names_in(config / "lanboard"), std::vector<std::string>{"key"}) << "nothing left over";

  // Now the file exists, so this call has to read it; a key made anew would differ from the first.
  EXPECT_EQ(bytes_of(emuboard::key_from_environment()), first);
  EXPECT_EQ(bytes_of(emuboard::read_key_file(key.string())), first);
  EXPECT_NE(first, KeyBytes{});
}

TEST_F(emuboard_frame_key, StationsStartedTogetherAgreeOnOneKey) {
  constexpr int ROUNDS = 20;
  constexpr int STATIONS = 12;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path key = path(("key" + std::to_string(round)).c_str());
    // The latch lets the threads go once all 12 have arrived, so that they race to create the same
    // file. It is declared before the futures and so destroyed after them; their destructors wait
    // for threads that still use it.
    std::latch start(STATIONS);
    std::vector<std::future<KeyBytes>> keys;
    for (int station = 0; station < STATIONS; ++station) {
      // launch::async is needed: a deferred task would run inside get() and wait at the latch for
      // others that had not started.
      keys.push_back(std::async(std::launch::async, [&start, &key] {
        start.arrive_and_wait();
        return bytes_of(emuboard::read_or_make_key_file(key.string()));
      }));
    }
    // A future gives its value once, so the first is taken here and the loop begins at 1. Which
    // station really won does not matter, as long as all hold the same key.
    const KeyBytes winner = keys.front().get();
    for (std::size_t station = 1; station < keys.size(); ++station) {
      EXPECT_EQ(keys[station].get(), winner) << "round " << round << ", station " << station;
    }
  }
  // One file per round may remain, 20 in all; a leftover temporary file would raise the count.
  EXPECT_EQ(names_in(folder_.path()).size(), static_cast<std::size_t>(ROUNDS))
      << "every candidate key that lost was removed";
}

TEST_F(emuboard_frame_key, AKeyFileThatIsNotPrivateOrNotAKeyIsRefused) {
  const std::string key = sample_key();
  // The target of the symbolic link case is itself a good key, so that case can fail only because
  // of the link.
  write_file(path("good"), key, 0600);
  struct Case {
    const char* name;
    // A function and not just bytes and a mode, since some cases make a link, a folder, a FIFO or
    // nothing at all.
    std::function<void(const fs::path&)> make;
    const char* expected;  // after "LANBOARD_KEY_FILE: PATH: "; empty: the key is taken
  };
  // The four "may" cases each add one bit to 0600 (040, 04, 020, 02), so that a check which misses
  // one of them shows. Mode 0400 is taken: the owner need not be able to write. The sizes 31 and
  // 33 sit on both sides of 32, the longer one by a single line feed.
  const Case cases[] = {
      {"mode 0600", [&](const fs::path& p) { write_file(p, key, 0600); }, ""},
      {"mode 0400", [&](const fs::path& p) { write_file(p, key, 0400); }, ""},
      {"mode 0644", [&](const fs::path& p) { write_file(p, key, 0644); },
       "the key file is open to group or others (mode 0644); a key must be private: chmod 600 "
       "the file"},
      {"group may read", [&](const fs::path& p) { write_file(p, key, 0640); }, "(mode 0640)"},
      {"others may read", [&](const fs::path& p) { write_file(p, key, 0604); }, "(mode 0604)"},
      {"group may write", [&](const fs::path& p) { write_file(p, key, 0620); }, "(mode 0620)"},
      {"others may write", [&](const fs::path& p) { write_file(p, key, 0602); }, "(mode 0602)"},
      {"empty", [&](const fs::path& p) { write_file(p, "", 0600); },
       "the key file holds 0 bytes, not the 32 of a key"},
      {"a byte short", [&](const fs::path& p) { write_file(p, key.substr(1), 0600); },
       "holds 31 bytes"},
      {"a byte over", [&](const fs::path& p) { write_file(p, key + "\n", 0600); },
       "holds 33 bytes"},
      {"a symbolic link to a good key",
       [&](const fs::path& p) { fs::create_symlink(path("good"), p); },
       "the key file is a symbolic link; use the file itself"},
      {"a folder", [&](const fs::path& p) { fs::create_directory(p); },
       "the key file is not a regular file"},
      {"a FIFO, which nobody writes",
       [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "the key file is not a regular file"},
      {"missing", [](const fs::path&) {},
       "there is no key file; copy the key file of the other stations here (mode 0600)"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, so that a link or folder left by one is not in the way of the
    // next.
    const fs::path file = path(("case" + std::to_string(++number)).c_str());
    c.make(file);
    // Opening a FIFO for reading can block until somebody opens it for writing, so the read runs
    // in a thread of its own and is given ten seconds.
    auto refused = std::async(std::launch::async, [&] {
      return error_of([&] { emuboard::read_key_file(file.string()); });
    });
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string message = refused.get();
    if (*c.expected == '\0') {
      EXPECT_EQ(message, "(no error)");
    } else {
      const std::string prefix = "LANBOARD_KEY_FILE: " + file.string() + ": ";
      EXPECT_TRUE(message.starts_with(prefix)) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
  }
}

// A key whose bytes are plainly not random is refused, with the rule it breaks: all zero, few
// values, all text, a run of bytes that go up or down by one step, a block repeated, one value
// too often. Each case at a rule's limit is taken one byte short of it.
TEST_F(emuboard_frame_key, AKeyThatIsPlainlyNotRandomIsRefused) {
  // The key's length so far is the index into the pattern: "secret" gives five whole copies and
  // then "se", 32 bytes with 5 different values, as e comes twice.
  const auto cycle = [](std::string_view values) {
    std::string key;
    while (key.size() < FRAME_KEY_SIZE) key += values[key.size() % values.size()];
    return key;
  };
  // The sample key with `bytes` written over it from `at`.
  const auto over = [](std::size_t at, std::string_view bytes) {
    // As many bytes are replaced as are put in, so the key keeps its 32 bytes while at +
    // bytes.size() is at most 32; the longest case is 20 + 12.
    return sample_key().replace(at, bytes.size(), bytes);
  };
  const auto counting = [](std::size_t count, int first, int step) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
      // The cast keeps the low 8 bits, so values above 127 work as well: 7 bytes from 0xF0 by -3
      // run 0xF0, 0xED, 0xEA and on to 0xDE.
      bytes += static_cast<char>(first + step * static_cast<int>(i));
    }
    return bytes;
  };
  // The sample key with one value in `count` of its places, none of them side by side.
  const auto scattered = [](std::size_t count) {
    std::string key = sample_key();
    // The places are 0, 4, 8 and so on; a count of 8 ends at 28, the last that fits. The gaps keep
    // the run rule from speaking before the rule under test.
    for (std::size_t i = 0; i < count; ++i) key[i * 4] = '\x99';
    return key;
  };
  struct Case {
    const char* name;
    std::string key;
    const char* expected;  // after "LANBOARD_KEY_FILE: PATH: "; empty: the key is taken
  };
  // A key may break several rules, so the expected text also fixes which one is reported. Sixteen
  // hex digits in turn are text too, yet the message is about their 16 values; with seventeen
  // values the key gets past that rule and is refused as text. Keys with zero bytes are built by
  // count, since a literal would end at the first zero.
  const Case cases[] = {
      {"all zero", std::string(FRAME_KEY_SIZE, '\0'),
       "the key file holds 32 zero bytes, not a key; make one of random bytes: head -c 32 "
       "/dev/urandom"},
      {"one byte repeated", std::string(FRAME_KEY_SIZE, '\xFF'),
       "the key file's 32 bytes are all one value, not a random key; make one of random bytes: "
       "head -c 32 /dev/urandom"},
      {"zeros but one", std::string(FRAME_KEY_SIZE - 1, '\0') + "\x01",
       "the key file's 32 bytes take only 2 values, not a random key"},
      {"two bytes in turn", cycle("\xAA\x55"),
       "the key file's 32 bytes take only 2 values, not a random key"},
      {"a word repeated", cycle("secret"), "take only 5 values"},
      {"hex digits as text", cycle("0123456789abcdef"), "take only 16 values"},
      {"seventeen letters", cycle("0123456789abcdefg"),
       "the key file's 32 bytes are all printable text, not a random key; make one of random "
       "bytes: head -c 32 /dev/urandom"},
      {"typed text", "abcdefghijklmnopqrstuvwxyz012345", "are all printable text"},
      {"a line of text", "The key of the lab's LAN, 2026.\n", "are all printable text"},
      {"text but one byte", "The key of the lab's LAN, 2026.\x80", ""},
      {"counting, then zeros", counting(17, 0, 1) + std::string(15, '\0'),
       "the key file's 32 bytes hold 17 bytes in a row from byte 0 that go up by 1 each, not a "
       "random key"},
      {"a run of seven zeros", over(9, std::string(7, '\0')),
       "hold 7 bytes in a row from byte 9 that are all 0x00"},
      {"a run of six zeros", over(9, std::string(6, '\0')), ""},
      {"seven counting down by 3", over(20, counting(7, 0xF0, -3)),
       "hold 7 bytes in a row from byte 20 that go down by 3 each"},
      {"six counting up by 40", over(20, counting(6, 0x10, 40)), ""},
      {"a phrase four times", cycle("lab-key "), "take only 8 values"},
      {"twenty bytes, then their start again", over(20, sample_key().substr(0, 12)),
       "repeat the 6 bytes from byte 0 at byte 20"},
      {"six bytes twice", over(20, sample_key().substr(3, 6)),
       "repeat the 6 bytes from byte 3 at byte 20"},
      {"five bytes twice", over(20, sample_key().substr(3, 5)), ""},
      {"one value eight times", scattered(8), "hold 0x99 8 times"},
      {"one value seven times", scattered(7), ""},
      {"32 random bytes", sample_key(), ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the table itself: a key typed with the wrong length would be refused for its size and
    // never reach the rule it is meant for.
    ASSERT_EQ(c.key.size(), FRAME_KEY_SIZE);
    const fs::path file = path(("weak" + std::to_string(++number)).c_str());
    write_file(file, c.key, 0600);
    const std::string message = error_of([&] { emuboard::read_key_file(file.string()); });
    if (*c.expected == '\0') {
      EXPECT_EQ(message, "(no error)");
    } else {
      EXPECT_TRUE(message.starts_with("LANBOARD_KEY_FILE: " + file.string() + ": ")) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
      // read_or_make_key_file may make a key only where none exists. Giving the same message here
      // shows that it took the refused file as present.
      EXPECT_EQ(error_of([&] { emuboard::read_or_make_key_file(file.string()); }), message)
          << "a refused key is not replaced by a new one";
    }
  }
  // Keys of random bytes, as the programs and the key maker make them, are all taken.
  for (int key = 0; key < 200; ++key) {
    const FrameKey random = FrameKey::generate();
    // The bytes go through a string with explicit bounds, so a zero byte in a random key does not
    // cut it short.
    const std::string bytes(random.bytes().begin(), random.bytes().end());
    write_file(path("random"), bytes, 0600);
    ASSERT_EQ(bytes_of(emuboard::read_key_file(path("random").string())), key_bytes(bytes));
  }
}

// The chance that the rules refuse a key of 32 random bytes, bounded rule by rule from their
// limits (each a union over the places where the rule could be broken), stays below 10^-9.
TEST(emuboard_key_rules, RefuseFewerThanOneRandomKeyInABillion) {
  // The number of ways to choose k of n, in doubles because choose(256, 16) is about 10^25, far
  // beyond a 64-bit integer. For example, choose(27, 2) is 27 / 1 * 26 / 2 = 351.
  const auto choose = [](double n, std::size_t k) {
    double ways = 1;
    for (std::size_t i = 0; i < k; ++i)
      ways = ways * (n - static_cast<double>(i)) / static_cast<double>(i + 1);
    return ways;
  };
  const double n = FRAME_KEY_SIZE;
  const double value = 1.0 / 256;
  // The largest number of different values that is still refused. The bound picks that many of the
  // 256 values and asks all 32 bytes to fall among them.
  const std::size_t few = emuboard::KEY_FEWEST_VALUES - 1;
  // With blocks of 6 bytes there are 32 - 6 + 1 = 27 starting places and 351 pairs of them. Each
  // pair agrees with chance 256^-6, which gives about 1.2e-12.
  const std::size_t block = emuboard::KEY_REPEATED_BLOCK;
  // The shortest run that is refused. Its first two bytes are free, as they set the start and the
  // step, so only run - 2 bytes have to fit: for 7 bytes, 26 places times 256^-5, about 2.4e-11.
  const std::size_t run = emuboard::KEY_LONGEST_RUN + 1;
  // The smallest count that is refused. For 8 it is 256 values times choose(32, 8) sets of places
  // times 256^-8, about 1.5e-10, the largest share of the total.
  const std::size_t often = emuboard::KEY_MOST_REPEATS + 1;
  const struct {
    const char* rule;
    double chance;
  } bounds[] = {
      {"few values", choose(256, few) * std::pow(few * value, n)},
      {"all text", std::pow(98 * value, n)},
      {"a block twice", choose(n - block + 1, 2) * std::pow(value, block)},
      {"a run", (n - run + 1) * std::pow(value, run - 2)},
      {"one value often", 256 * choose(n, often) * std::pow(value, often)},
  };
  double total = 0;
  for (const auto& bound : bounds) {
    std::printf("%-16s %.2g\n", bound.rule, bound.chance);
    // Adding the chances counts a key that breaks two rules twice, so the sum can only be too
    // high, which is the side a bound may err on.
    total += bound.chance;
  }
  std::printf("%-16s %.2g\n", "any", total);
  EXPECT_LT(total, 1e-9);
}

TEST_F(emuboard_frame_key, AKeyFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  constexpr uid_t NOBODY = 65534;
  write_file(path("theirs"), sample_key(), 0600);
  // A group of -1 leaves the group as it is. Root could still read the file whoever owns it, so
  // the refusal has to come from a check of the owner.
  ASSERT_EQ(::chown(path("theirs").c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(error_of([&] { emuboard::read_key_file(path("theirs").string()); }),
            "LANBOARD_KEY_FILE: " + path("theirs").string() +
                ": the key file belongs to user 65534, not to this user (0)");
  EXPECT_EQ(error_of([&] { emuboard::read_or_make_key_file(path("theirs").string()); }),
            error_of([&] { emuboard::read_key_file(path("theirs").string()); }))
      << "a refused key is not replaced by a new one";
}

// A key whose folder another user could swap is refused as one that user could replace: a
// folder on its way that is another user's link, or one that everyone may write without the
// sticky bit; the user's own key is then neither read nor made there.
TEST_F(emuboard_frame_key, AKeyInAFolderAnotherUserCouldSwapIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make the links of another user";
  constexpr uid_t NOBODY = 65534;
  // One good key in a private folder is reached through two links that differ in their owner
  // alone, so the owner decides the outcome.
  fs::create_directory(path("private"));
  write_file(path("private/key"), sample_key(), 0600);
  fs::create_symlink(path("private"), path("theirs"));
  // lchown changes the link itself; chown would follow it and give away the private folder
  // instead.
  ASSERT_EQ(::lchown(path("theirs").c_str(), NOBODY, NOBODY), 0);
  fs::create_symlink(path("private"), path("roots"));
  fs::create_directory(path("open"));
  // Set explicitly because the umask cuts the mode of a new folder. perms::all is 0777, without
  // the sticky bit.
  fs::permissions(path("open"), fs::perms::all);
  fs::create_directory(path("open/lanboard"));
  write_file(path("open/lanboard/key"), sample_key(), 0600);
  // The link made by root is followed, which shows that a link on the way is not in itself a
  // reason to refuse.
  EXPECT_EQ(error_of([&] { emuboard::read_key_file(path("roots/key").string()); }), "(no error)");
  EXPECT_EQ(error_of([&] { emuboard::read_key_file(path("theirs/key").string()); }),
            "LANBOARD_KEY_FILE: " + path("theirs/key").string() +
                ": the key file cannot be trusted: a symbolic link on the way belongs to user "
                "65534; only the links of root and of this user are followed");
  environment_.set("XDG_CONFIG_HOME", path("open").string());
  EXPECT_EQ(error_of([] { emuboard::key_from_environment(); }),
            "LANBOARD_KEY_FILE: " + path("open/lanboard/key").string() +
                ": the key file cannot be trusted: a folder on its way may be written by every "
                "user and lacks the sticky bit, so anyone may put another file in its place");
  // With the key gone, the same call takes the path of first use, which has to refuse the folder
  // as well before it makes anything.
  fs::remove(path("open/lanboard/key"));
  EXPECT_NE(error_of([] { emuboard::key_from_environment(); }).find("cannot be trusted"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(path("open/lanboard/key"))) << "no key is made there";
}

TEST_F(emuboard_frame_key, ANamedKeyFileIsUsedAsItIsAndNeverMade) {
  write_file(path("shared"), sample_key(), 0600);
  environment_.set("LANBOARD_KEY_FILE", path("shared").string());
  EXPECT_EQ(bytes_of(emuboard::key_from_environment()), key_bytes(sample_key()));

  // Unlike the user's own key, a named file that is missing is not made: a mistyped name would
  // otherwise give this station a key that no other one shares.
  environment_.set("LANBOARD_KEY_FILE", path("not-there").string());
  EXPECT_NE(error_of(emuboard::key_from_environment).find("there is no key file"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(path("not-there")));

  // The file without the blank exists, so the message has to be about the blank and not about a
  // missing file.
  environment_.set("LANBOARD_KEY_FILE", path("shared").string() + " ");
  EXPECT_NE(error_of(emuboard::key_from_environment).find("without blanks around it"),
            std::string::npos);
}

TEST_F(emuboard_frame_key, TheUsersKeyLivesInTheConfigurationFolder) {
  // default_key_path is only asked for a name here, so these folders need not exist.
  environment_.set("XDG_CONFIG_HOME", "/somewhere/config");
  environment_.set("HOME", "/home/someone");
  EXPECT_EQ(emuboard::default_key_path(), "/somewhere/config/lanboard/key");
  environment_.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(emuboard::default_key_path(), "/home/someone/.config/lanboard/key")
      << "a relative configuration folder is ignored";
  environment_.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(emuboard::default_key_path(), "/home/someone/.config/lanboard/key");
  // With both variables unset, the home folder depends on who runs the test, so only the two ends
  // of the path are checked.
  environment_.set("HOME", std::nullopt);
  const std::string from_user_database = emuboard::default_key_path();
  EXPECT_TRUE(from_user_database.starts_with("/")) << from_user_database;
  EXPECT_TRUE(from_user_database.ends_with("/.config/lanboard/key")) << from_user_database;
}

}  // namespace
