// The files a program has open, read as DOS reads text files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/guarded_file.h"
#include "machine/notices.h"

namespace machine {

// The names in the current directory that equal `name` but for letter case, as DOS finds a
// file whatever case its name was written in; none for a name with a folder in it.
std::vector<std::string> names_ignoring_case(const std::string& name);

class DosFiles {
 public:
  static constexpr int FIRST_HANDLE = 5;  // 0-4 belong to the standard devices
  static constexpr int FAILED = -1;

  // A text file refused is told to `notices`, if given.
  explicit DosFiles(Notices* notices = nullptr) : notices_(notices) {}
  ~DosFiles();
  DosFiles(const DosFiles&) = delete;
  DosFiles& operator=(const DosFiles&) = delete;

  // The files never read as text (the key, the table, the records), which must outlive this;
  // none unless given.
  void keep_from(const host::ProtectedFiles* protect) { protect_ = protect; }

  // Opens for reading by the plain name; where no file has exactly that name, one whose name
  // differs only in letter case is used, as DOS would find it. The file is opened the guarded
  // way, as text (Reading::text): only a regular file is a text file, and a file refused (a
  // directory, FIFO, device or socket, another user's link, a protected file) is not found, at
  // once, with a notice that says why.
  int open_text(const std::string& name);
  std::int32_t seek(int handle, std::int32_t offset, int origin);
  // Up to `count` bytes delivered: each CR LF as one LF, a lone CR unchanged, and nothing from
  // the first 0x1A on. Returns the number delivered, 0 at the end of the text.
  int read_text(int handle, std::uint8_t* buffer, std::uint16_t count);
  int close(int handle);

  // A test seam: from now on the given step reports failure, as a disk error would.
  enum class Step { none, open, seek, read };
  void fail_at(Step step) { failing_ = step; }

 private:
  struct OpenFile {
    int fd;
    bool text_ended;
  };
  OpenFile* file(int handle);

  std::array<std::optional<OpenFile>, 15> files_;
  Step failing_ = Step::none;
  Notices* notices_;
  const host::ProtectedFiles* protect_ = nullptr;
};

}  // namespace machine
