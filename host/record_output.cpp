#include "host/record_output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "host/resolved_path.h"

namespace host {
namespace {

using guarded::ATTEMPTS;
using guarded::describe_type;
using guarded::Place;
using guarded::Refused;
using guarded::SHARED_FOLDER;
using guarded::system_refusal;

constexpr int NEW_NAME_TRIES = 100;
constexpr std::size_t NEW_NAME_KEPT = 200;  // bytes of the name kept in a new file's name
// Every record is its owner's alone, whatever the umask: it holds the messages of the run.
constexpr mode_t RECORD_MODE = S_IRUSR | S_IWUSR;

// Why the file that is at a place now may not be written, if it may not.
void check_file(const ProtectedFiles& protect, const Place& place, const struct stat& status,
                bool in_place) {
  if (!S_ISREG(status.st_mode)) {
    throw Refused(describe_type(status.st_mode) + " is not a file for a record",
                  FileRefused::Cause::not_a_file);
  }
  if (const std::string* what = protect.find(status.st_dev, status.st_ino)) {
    throw Refused("it is " + *what + "; name a file of its own");
  }
  if (in_place && status.st_nlink > 1) {
    throw Refused("it has " + std::to_string(status.st_nlink) +
                  " names (hard links), which may be anywhere; name a file of its own");
  }
  const struct stat& folder = place.folder_status;
  if ((folder.st_mode & SHARED_FOLDER) == SHARED_FOLDER && status.st_uid != ::geteuid() &&
      status.st_uid != folder.st_uid) {
    throw Refused("it belongs to user " + std::to_string(status.st_uid) +
                  " in a folder that everyone may write; name a file of its own");
  }
}

void check_place(const ProtectedFiles& protect, const Place& place) {
  if (const std::string* what =
          protect.find_place(place.folder_status.st_dev, place.folder_status.st_ino, place.name)) {
    throw Refused("it is " + *what + "; name a file of its own");
  }
}

// Opens, for writing, the file that is at the place: as it is, not made and not emptied, never
// waiting on a FIFO nor taking a terminal. An invalid descriptor when it is gone or a link
// since it was looked at.
Descriptor open_there(const Place& place) {
  Descriptor file(::openat(place.folder.get(), place.name.c_str(),
                           O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0 && errno != ENOENT && errno != ELOOP) {
    if (errno == ENXIO) {
      throw Refused("a FIFO is not a file for a record", FileRefused::Cause::not_a_file);
    }
    throw system_refusal(errno);
  }
  return file;
}

// Why the open file may not be the record of its place, if it is mounted there on its own (a
// bind mount: a rename cannot replace it, and what is written goes wherever it came from) or
// lies on another file system than its folder.
void check_mount(const Place& place, int file) {
  struct statx folder {};
  struct statx found {};
  if (::statx(place.folder.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &folder) != 0 ||
      ::statx(file, "", AT_EMPTY_PATH, STATX_MNT_ID, &found) != 0) {
    throw system_refusal(errno);
  }
  const bool mount_root = (found.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                          (found.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  const bool other_mount = (folder.stx_mask & found.stx_mask & STATX_MNT_ID) != 0 &&
                           folder.stx_mnt_id != found.stx_mnt_id;
  const bool other_device =
      folder.stx_dev_major != found.stx_dev_major || folder.stx_dev_minor != found.stx_dev_minor;
  if (mount_root || other_mount || other_device) {
    throw Refused(
        "it is mounted there on its own (a bind mount) or lies on another file system than its "
        "folder; name a file of its own");
  }
}

// The process that holds a lock, as a refusal names it: "process 1234 (teststation)".
std::string lock_holder(pid_t pid) {
  if (pid <= 0) return "another process";  // one that this process cannot see
  std::string name;
  if (FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
    std::array<char, 64> text{};
    if (std::fgets(text.data(), static_cast<int>(text.size()), comm) != nullptr) {
      // Any process may name itself anything: nothing but plain text is shown of it.
      for (const char c : std::string_view(text.data())) {
        if (c == '\n') break;
        name += (c >= ' ' && c <= '~' && c != '\\') ? c : '?';
      }
    }
    std::fclose(comm);
  }
  return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

// Takes the lock of the whole open file for writing, or says who holds it. A file system that
// keeps no locks leaves the file unlocked.
void lock(int file) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(file, F_SETLK, &whole) == 0 || errno == ENOLCK) return;
  if (errno != EAGAIN && errno != EACCES) throw system_refusal(errno);
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  const pid_t holder =
      ::fcntl(file, F_GETLK, &held) == 0 && held.l_type != F_UNLCK ? held.l_pid : 0;
  throw Refused(lock_holder(holder) + " is writing it; name a file of its own");
}

// A name for a new file beside `name`, that no one is likely to have taken.
std::string new_name(const std::string& name) {
  std::array<unsigned char, 6> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    random.fill(static_cast<unsigned char>(::getpid()));
  }
  constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Appended piece by piece: g++ 12 at -O3 misreads a chain of + here as overlapping copies.
  std::string out = ".";
  out += name.substr(0, NEW_NAME_KEPT);
  out += '.';
  for (const unsigned char byte : random) out += LETTERS[byte % LETTERS.size()];
  return out;
}

// Makes a new, private, empty file in `folder` beside `name`; its name in `made`.
Descriptor make_new_file(int folder, const std::string& name, std::string& made) {
  for (int attempt = 0; attempt < NEW_NAME_TRIES; ++attempt) {
    made = new_name(name);
    Descriptor file(::openat(folder, made.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                             RECORD_MODE));
    if (file.get() >= 0 && ::fchmod(file.get(), RECORD_MODE) != 0) {
      const int error = errno;
      ::unlinkat(folder, made.c_str(), 0);
      errno = error;
      return Descriptor();
    }
    if (file.get() >= 0 || errno != EEXIST) return file;
  }
  errno = EEXIST;
  return Descriptor();
}

}  // namespace

RecordOutput::RecordOutput(ProtectedFiles& protect, std::string setting, const std::string& path,
                           const std::string& what)
    : protect_(protect), setting_(std::move(setting)), path_(path), what_(what) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    Place place = guarded::resolve(path);
    // What is there is looked at before it is opened: opening a device may do something.
    struct stat status {};
    was_there_ =
        ::fstatat(place.folder.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (was_there_) {
      if (S_ISLNK(status.st_mode)) continue;  // a link since it was resolved: again
      check_file(protect, place, status, true);
    }
    check_place(protect, place);
    if (was_there_) {
      file_ = open_there(place);
      if (file_.get() < 0) continue;  // gone or a link since it was looked at: again
      if (::fstat(file_.get(), &status) != 0) throw system_refusal(errno);
      check_file(protect, place, status, true);
      check_mount(place, file_.get());
      lock(file_.get());
      protect.add_identity(status.st_dev, status.st_ino, what);
    } else if (::faccessat(place.folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
      throw system_refusal(errno);
    }
    protect.add_place(place.folder_status.st_dev, place.folder_status.st_ino, place.name, what);
    folder_ = std::move(place.folder);
    name_ = std::move(place.name);
    return;
  }
  throw Refused("it kept turning into a symbolic link while it was opened");
}

RecordOutput::~RecordOutput() { protect_.forget(*this); }

void RecordOutput::take() {
  if (file_.get() >= 0) return;  // there before, and held since
  file_ = Descriptor(::openat(
      folder_.get(), name_.c_str(),
      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, RECORD_MODE));
  if (file_.get() >= 0) {
    made_ = true;
  } else if (errno == EEXIST) {
    // Made by someone else since it was checked: taken as a file that was there.
    Place place{Descriptor(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0)), {}, name_, false};
    if (place.folder.get() < 0 || ::fstat(place.folder.get(), &place.folder_status) != 0) {
      throw system_refusal(errno);
    }
    file_ = open_there(place);
    if (file_.get() < 0) throw system_refusal(errno);
    was_there_ = true;
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0) throw system_refusal(errno);
    check_file(protect_, place, status, true);
    check_mount(place, file_.get());
  } else {
    throw system_refusal(errno);
  }
  lock(file_.get());
  struct stat status {};
  if (::fstat(file_.get(), &status) != 0) throw system_refusal(errno);
  protect_.add_identity(status.st_dev, status.st_ino, what_);
}

void RecordOutput::give_back() noexcept {
  if (!made_) return;
  struct stat made {};
  struct stat there {};
  // Only the file made here, never one that has taken its name since.
  if (::fstat(file_.get(), &made) == 0 &&
      ::fstatat(folder_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      made.st_dev == there.st_dev && made.st_ino == there.st_ino) {
    ::unlinkat(folder_.get(), name_.c_str(), 0);
  }
  file_ = Descriptor();
  made_ = false;
}

void RecordOutput::begin() {
  // Another user's file that this one may write keeps the mode its owner gave it.
  if (::fchmod(file_.get(), RECORD_MODE) != 0 && errno != EPERM) throw system_refusal(errno);
  const int flags = ::fcntl(file_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      (was_there_ && ::ftruncate(file_.get(), 0) != 0)) {
    throw system_refusal(errno);
  }
}

Descriptor open_record_file(ProtectedFiles& protect, const std::string& path,
                            const std::string& what) {
  RecordOutput output(protect, "", path, what);
  output.take();
  output.begin();
  return output.release();
}

ReplacedFile::ReplacedFile(ProtectedFiles& protect, const std::string& path,
                           const std::string& what) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    Place place = guarded::resolve(path);
    struct stat status {};
    const bool there =
        ::fstatat(place.folder.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && S_ISLNK(status.st_mode)) continue;  // a link since it was resolved: again
    if (there) check_file(protect, place, status, false);
    check_place(protect, place);
    if (::faccessat(place.folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
      throw system_refusal(errno);
    }
    if (there) {
      held_ = open_there(place);
      if (held_.get() < 0 && errno != EACCES) continue;  // gone or a link since: again
      if (held_.get() >= 0) {
        struct stat opened {};
        if (::fstat(held_.get(), &opened) != 0) throw system_refusal(errno);
        check_file(protect, place, opened, false);
        check_mount(place, held_.get());
        lock(held_.get());
      }
      protect.add_identity(status.st_dev, status.st_ino, what);
    }
    protect.add_place(place.folder_status.st_dev, place.folder_status.st_ino, place.name, what);
    folder_ = std::move(place.folder);
    name_ = std::move(place.name);
    return;
  }
  throw Refused("it kept turning into a symbolic link while it was opened");
}

void ReplacedFile::replace(std::string_view bytes) {
  std::string made;
  Descriptor file = make_new_file(folder_.get(), name_, made);
  if (file.get() < 0) throw std::system_error(errno, std::generic_category());
  int error = 0;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // Locked before it takes the name, so that no program starting meanwhile takes it for its own.
  static_cast<void>(::fcntl(file.get(), F_SETLK, &whole));
  if (!host::write_all(file.get(), bytes) || ::fsync(file.get()) != 0) error = errno;
  if (error == 0 && ::renameat(folder_.get(), made.c_str(), folder_.get(), name_.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(folder_.get(), made.c_str(), 0);
    throw std::system_error(error, std::generic_category());
  }
  held_ = std::move(file);
}

}  // namespace host
