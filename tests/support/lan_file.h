// LAN.TXT as a program finds it in its current directory: a text, or something that is not one.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

enum class LanFile {
  text,       // a regular file with the given bytes
  missing,    // nothing of that name
  directory,  // a directory of that name
  fifo,       // a FIFO of that name, with no writer
};

// Puts LAN.TXT of the given kind into `directory`, in place of whatever was there.
void make_lan_file(const std::filesystem::path& directory, LanFile kind,
                   const std::string& text = "");

// Makes a directory the current one for as long as it lives, and then the earlier one again.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path& directory);
  ~CurrentDirectory();
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace testing_support
