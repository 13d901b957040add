/*
 * Lends a program DOS-style file handles backed by POSIX descriptors, and turns the raw bytes of a
 * file into DOS text. open_text stores a descriptor in the first free slot of files_; seek,
 * read_text and close find it again through file(), which maps a handle back to its slot. Each
 * slot also remembers that the end-of-text byte was met, so later reads deliver nothing until a
 * seek succeeds.
 */
#include "machine/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <utility>
#include <vector>

namespace machine {
namespace {

constexpr std::uint8_t CARRIAGE_RETURN = 0x0D;
constexpr std::uint8_t LINE_FEED = 0x0A;
constexpr std::uint8_t END_OF_TEXT = 0x1A;

// A name in the current directory that equals `name` but for letter case.
std::optional<std::string> find_ignoring_case(const std::string& name) {
  std::vector<std::string> names = names_ignoring_case(name);
  if (names.empty()) return std::nullopt;
  // With several matches the first in directory order is taken, an order the file system decides.
  return std::move(names.front());
}

// Repeats the read until `count` bytes are in, so a smaller result that is not -1 means the file
// ended.
ssize_t read_fully(int fd, std::uint8_t* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(fd, buffer + done, count - done);
    if (got < 0) {
      // A signal handler that ran during the read is no failure: the same read is tried again.
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

std::vector<std::string> names_ignoring_case(const std::string& name) {
  std::vector<std::string> names;
  if (name.find('/') != std::string::npos) return names;
  DIR* directory = ::opendir(".");
  if (directory == nullptr) return names;
  while (const dirent* entry = ::readdir(directory)) {
    // The name is copied because the next readdir may overwrite the entry.
    if (::strcasecmp(entry->d_name, name.c_str()) == 0) names.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  return names;
}

DosFiles::~DosFiles() {
  for (std::optional<OpenFile>& open : files_) {
    if (open) ::close(open->fd);
  }
}

DosFiles::OpenFile* DosFiles::file(int handle) {
  // Handle 5 is slot 0 and handle 19 is slot 14; handles 0 to 4 give a negative slot and are
  // turned down.
  const int slot = handle - FIRST_HANDLE;
  if (slot < 0 || slot >= static_cast<int>(files_.size())) return nullptr;
  std::optional<OpenFile>& open = files_[static_cast<std::size_t>(slot)];
  return open ? &*open : nullptr;
}

int DosFiles::open_text(const std::string& name) {
  if (failing_ == Step::open) return FAILED;
  // The name is the program's own, and one found in its place differs from it in letter case
  // alone: either is shown as it is.
  std::string found = name;
  std::optional<host::FileToRead> file;
  try {
    file = host::open_to_read(found, host::Reading::text, protect_);
    if (!file) {
      // Reached only when the exact name gave no file: a refusal throws past this, so a refused
      // name is not replaced by a variant.
      if (std::optional<std::string> other = find_ignoring_case(name)) {
        found = std::move(*other);
        file = host::open_to_read(found, host::Reading::text, protect_);
      }
    }
  } catch (const host::FileRefused& refused) {
    // What the system itself refuses (no permission), and anything but a regular file, is not
    // found as DOS would not find it; what the guarded way refuses is told too.
    if (notices_ != nullptr && refused.cause() == host::FileRefused::Cause::rule) {
      notices_->post({FILE_NOT_READ, found + " was not read, and counts as missing: " +
                                         std::string(refused.what())});
    }
    return FAILED;
  }
  if (!file) return FAILED;
  // The descriptor now has no owner, so it must end up in a slot or be closed below.
  const int fd = file->file.release();
  for (std::size_t slot = 0; slot < files_.size(); ++slot) {
    if (!files_[slot]) {
      files_[slot] = OpenFile{fd, false};
      return FIRST_HANDLE + static_cast<int>(slot);
    }
  }
  ::close(fd);
  return FAILED;
}

std::int32_t DosFiles::seek(int handle, std::int32_t offset, int origin) {
  OpenFile* open = file(handle);
  if (open == nullptr || failing_ == Step::seek) return FAILED;
  const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) return FAILED;
  const off_t position = ::lseek(open->fd, offset, whence);
  if (position < 0 || position > INT32_MAX) return FAILED;
  // Text can be read again after a successful seek, even one that does not move.
  open->text_ended = false;
  return static_cast<std::int32_t>(position);
}

// `count` limits the raw bytes read, so a short result need not be the end: 4 bytes holding A, CR,
// LF, B deliver 3.
int DosFiles::read_text(int handle, std::uint8_t* buffer, std::uint16_t count) {
  OpenFile* open = file(handle);
  if (open == nullptr || failing_ == Step::read) return FAILED;
  if (open->text_ended || count == 0) return 0;
  std::vector<std::uint8_t> raw(count);
  const ssize_t got = read_fully(open->fd, raw.data(), raw.size());
  if (got < 0) return FAILED;
  int delivered = 0;
  for (ssize_t i = 0; i < got; ++i) {
    std::uint8_t byte = raw[static_cast<std::size_t>(i)];
    if (byte == END_OF_TEXT) {
      open->text_ended = true;
      break;
    }
    if (byte == CARRIAGE_RETURN) {
      if (i + 1 < got) {
        if (raw[static_cast<std::size_t>(i + 1)] == LINE_FEED) {
          byte = LINE_FEED;
          ++i;
        }
      } else {
        // The pair may straddle the end of this read: look at the next byte of the file.
        std::uint8_t next = 0;
        // With `count` 3 and a file of A, B, CR, LF, this takes the LF and three bytes are
        // delivered; any other byte is stepped back over for the next read.
        const ssize_t peeked = read_fully(open->fd, &next, 1);
        if (peeked == 1 && next == LINE_FEED) {
          byte = LINE_FEED;
        } else if (peeked == 1) {
          ::lseek(open->fd, -1, SEEK_CUR);
        }
      }
    }
    buffer[delivered++] = byte;
  }
  return delivered;
}

int DosFiles::close(int handle) {
  OpenFile* open = file(handle);
  if (open == nullptr) return FAILED;
  ::close(open->fd);
  // An emptied slot makes a second close fail and lets open_text hand out the same number again.
  files_[static_cast<std::size_t>(handle - FIRST_HANDLE)].reset();
  return 0;
}

}  // namespace machine
