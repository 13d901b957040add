// The shared key file: made once on first use, private and atomically, so stations started
// together agree; read back as it is; refused, with the reason, when anyone else could read
// or change it or it is not a key at all.
#include "emuboard/assembly/key_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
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

#include "machine/settings.h"
#include "support/named_case.h"
#include "support/process.h"

namespace {

// A key whose 32 bytes take 32 different values, as random bytes almost always do.
std::string varied_key(char seed) {
  std::string key;
  for (std::size_t i = 0; i < emuboard::FRAME_KEY_SIZE; ++i) {
    key += static_cast<char>(static_cast<unsigned char>(seed) + 37 * i);
  }
  return key;
}

namespace fs = std::filesystem;
using emuboard::FRAME_KEY_SIZE;
using emuboard::FrameKey;
using machine::SettingError;
using testing_support::PrintTo;
using KeyBytes = std::array<std::uint8_t, FRAME_KEY_SIZE>;

KeyBytes bytes_of(const FrameKey& key) {
  KeyBytes bytes{};
  std::copy(key.bytes().begin(), key.bytes().end(), bytes.begin());
  return bytes;
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

void write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Sets or clears environment variables for one test and puts them back after it.
class ScopedEnvironment {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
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

  static std::string error_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const SettingError& error) {
      return error.what();
    }
    return "(no error)";
  }

  testing_support::TempDirectory folder_;
  ScopedEnvironment environment_;
};

TEST_F(emuboard_frame_key, TheUsersKeyIsMadeOnFirstUsePrivateAndKept) {
  const fs::path config = path("config");
  environment_.set("LANBOARD_KEY_FILE", std::nullopt);
  environment_.set("XDG_CONFIG_HOME", config.string());
  const KeyBytes first = bytes_of(emuboard::key_from_environment());

  const fs::path key = config / "lanboard" / "key";
  EXPECT_EQ(mode_of(config) & 0077u, 0u) << "the configuration folder, made for the key";
  EXPECT_EQ(mode_of(config / "lanboard") & 0077u, 0u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(fs::file_size(key), FRAME_KEY_SIZE);
  EXPECT_EQ(names_in(config / "lanboard"), std::vector<std::string>{"key"}) << "nothing left over";

  EXPECT_EQ(bytes_of(emuboard::key_from_environment()), first);
  EXPECT_EQ(bytes_of(emuboard::read_key_file(key.string())), first);
  EXPECT_NE(first, KeyBytes{});
}

TEST_F(emuboard_frame_key, StationsStartedTogetherAgreeOnOneKey) {
  constexpr int ROUNDS = 20;
  constexpr int STATIONS = 12;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path key = path(("key" + std::to_string(round)).c_str());
    std::latch start(STATIONS);
    std::vector<std::future<KeyBytes>> keys;
    for (int station = 0; station < STATIONS; ++station) {
      keys.push_back(std::async(std::launch::async, [&start, &key] {
        start.arrive_and_wait();
        return bytes_of(emuboard::read_or_make_key_file(key.string()));
      }));
    }
    const KeyBytes winner = keys.front().get();
    for (std::size_t station = 1; station < keys.size(); ++station) {
      EXPECT_EQ(keys[station].get(), winner) << "round " << round << ", station " << station;
    }
  }
  EXPECT_EQ(names_in(folder_.path()).size(), static_cast<std::size_t>(ROUNDS))
      << "every candidate key that lost was removed";
}

TEST_F(emuboard_frame_key, AKeyFileThatIsNotPrivateOrNotAKeyIsRefused) {
  const std::string key = varied_key('k');
  write_file(path("good"), key, 0600);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* expected;  // after "LANBOARD_KEY_FILE: PATH: "; empty: the key is taken
  };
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
      {"all zero",
       [&](const fs::path& p) { write_file(p, std::string(FRAME_KEY_SIZE, '\0'), 0600); },
       "the key file's 32 bytes take only 1 different values, not random bytes"},
      {"a pattern",
       [&](const fs::path& p) {
         write_file(p, std::string(16, '\x5A') + std::string(16, '\xA5'), 0600);
       },
       "take only 2 different values"},
      {"hexadecimal digits",
       [&](const fs::path& p) { write_file(p, "0123456789abcdef0123456789abcdef", 0600); },
       "take only 16 different values"},
      {"a word",
       [&](const fs::path& p) { write_file(p, "correct horse battery staple!!!\n", 0600); },
       "different values, not random bytes"},
      {"missing", [](const fs::path&) {},
       "there is no key file; copy the key file of the other stations here (mode 0600)"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = path(("case" + std::to_string(++number)).c_str());
    c.make(file);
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

TEST_F(emuboard_frame_key, AKeyFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  constexpr uid_t NOBODY = 65534;
  write_file(path("theirs"), varied_key('k'), 0600);
  ASSERT_EQ(::chown(path("theirs").c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(error_of([&] { emuboard::read_key_file(path("theirs").string()); }),
            "LANBOARD_KEY_FILE: " + path("theirs").string() +
                ": the key file belongs to user 65534, not to this user (0)");
  EXPECT_EQ(error_of([&] { emuboard::read_or_make_key_file(path("theirs").string()); }),
            error_of([&] { emuboard::read_key_file(path("theirs").string()); }))
      << "a refused key is not replaced by a new one";
}

TEST_F(emuboard_frame_key, ANamedKeyFileIsUsedAsItIsAndNeverMade) {
  write_file(path("shared"), varied_key('s'), 0600);
  environment_.set("LANBOARD_KEY_FILE", path("shared").string());
  KeyBytes shared;
  const std::string shared_text = varied_key('s');
  std::copy(shared_text.begin(), shared_text.end(), shared.begin());
  EXPECT_EQ(bytes_of(emuboard::key_from_environment()), shared);

  environment_.set("LANBOARD_KEY_FILE", path("not-there").string());
  EXPECT_NE(error_of(emuboard::key_from_environment).find("there is no key file"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(path("not-there")));

  environment_.set("LANBOARD_KEY_FILE", path("shared").string() + " ");
  EXPECT_NE(error_of(emuboard::key_from_environment).find("without blanks around it"),
            std::string::npos);
}

TEST_F(emuboard_frame_key, TheUsersKeyLivesInTheConfigurationFolder) {
  environment_.set("XDG_CONFIG_HOME", "/somewhere/config");
  environment_.set("HOME", "/home/someone");
  EXPECT_EQ(emuboard::default_key_path(), "/somewhere/config/lanboard/key");
  environment_.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(emuboard::default_key_path(), "/home/someone/.config/lanboard/key")
      << "a relative configuration folder is ignored";
  environment_.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(emuboard::default_key_path(), "/home/someone/.config/lanboard/key");
  environment_.set("HOME", std::nullopt);
  const std::string from_user_database = emuboard::default_key_path();
  EXPECT_TRUE(from_user_database.starts_with("/")) << from_user_database;
  EXPECT_TRUE(from_user_database.ends_with("/.config/lanboard/key")) << from_user_database;
}

}  // namespace
