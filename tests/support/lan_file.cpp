/*
 * Prepares the LAN.TXT that a program started in a given directory will meet, and moves the test
 * process itself into such a directory for a scope.
 */
#include "support/lan_file.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {

void make_lan_file(const std::filesystem::path& directory, LanFile kind, const std::string& text) {
  const std::filesystem::path path = directory / "LAN.TXT";
  // Goes first for each kind: mkfifo fails on a taken name, and a directory left there could not
  // be opened as a text.
  std::filesystem::remove_all(path);
  switch (kind) {
    case LanFile::text:
      std::ofstream(path, std::ios::binary)
          .write(text.data(), static_cast<std::streamsize>(text.size()));
      break;
    case LanFile::missing:
      break;
    case LanFile::directory:
      std::filesystem::create_directory(path);
      break;
    case LanFile::fifo:
      if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("no FIFO");
      break;
  }
}

CurrentDirectory::CurrentDirectory(const std::filesystem::path& directory)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(directory);
}

CurrentDirectory::~CurrentDirectory() {
  // A destructor must not throw, so a failed return is dropped.
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace testing_support
