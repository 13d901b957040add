// What a device has to tell the user of a run besides the screen, which shows only what the
// program prints: a device posts a notice from any thread while the machine runs; start-up tells
// each on standard error after the program's last output and keeps it in the run's record under
// its kind.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace machine {

// Frames that keep failing their code from the address of the station they claim: that station
// has another key.
inline constexpr const char* KEY_MISMATCH = "key_mismatch";
// A file that the program asked for and that was not read: it counts as missing.
inline constexpr const char* FILE_NOT_READ = "file_not_read";

struct Notice {
  std::string kind;  // what it is about, as the record names it ("key_mismatch")
  std::string text;  // one line for the user, without the program's name or a line feed

  bool operator==(const Notice&) const = default;
};

// The notices of one run, in the order they were posted; a device posts each thing it has to
// tell once. The first MAX_NOTICES are kept, the rest dropped.
class Notices {
 public:
  static constexpr std::size_t MAX_NOTICES = 64;

  void post(Notice notice);
  std::vector<Notice> posted() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
};

}  // namespace machine
