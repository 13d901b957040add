#include "host/guarded_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <array>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <system_error>
#include <utility>

#include "host/descriptor.h"

namespace host {
namespace {

constexpr int LINKS_MAX = 40;  // as the kernel follows at most, then ELOOP
constexpr int ATTEMPTS = 3;    // resolutions of a name that turns into a link meanwhile
constexpr int NEW_NAME_TRIES = 100;
constexpr std::size_t NEW_NAME_KEPT = 200;  // bytes of the name kept in a new file's name
constexpr mode_t SHARED_FOLDER = S_ISVTX | S_IWOTH;
// Every record is its owner's alone, whatever the umask: it holds the messages of the run.
constexpr mode_t RECORD_MODE = S_IRUSR | S_IWUSR;

std::string error_text(int error) { return std::generic_category().message(error); }

// A refusal for what the system said of the file.
FileRefused system_refusal(int error) {
  return FileRefused(error_text(error), FileRefused::Cause::system, error);
}

std::string describe_type(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A path resolved to its folder, held open, and its last name in it.
struct Place {
  Descriptor folder;
  struct stat folder_status {};
  std::string name;
  // Whether a folder on the way, or one above the last, is one that every user may write and
  // that lacks the sticky bit: anyone may swap what is in it.
  bool open_folder_on_the_way = false;
};

using Refused = FileRefused;

Descriptor open_folder(int at, const char* name) {
  Descriptor folder(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) throw system_refusal(errno);
  return folder;
}

bool open_to_all(const struct stat& folder) {
  return (folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) == 0;
}

// Whether a folder above `folder` (a descriptor of the folder itself), up to the root, is open to
// all: a relative path's folders above the current one are on its way too.
bool open_folder_above(const Descriptor& folder) {
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) throw system_refusal(errno);
  Descriptor at(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; at.get() >= 0 && depth < PATH_MAX; ++depth) {
    struct stat above {};
    if (::fstat(at.get(), &above) != 0) throw system_refusal(errno);
    if (above.st_dev == status.st_dev && above.st_ino == status.st_ino) return false;  // the root
    if (open_to_all(above)) return true;
    status = above;
    at = Descriptor(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (at.get() < 0) throw system_refusal(errno);
  return false;
}

class Resolver {
 public:
  // With `last_link` false, a link at the last name is refused (ELOOP), whoever owns it.
  explicit Resolver(const std::string& path, bool last_link = true)
      : path_(path), last_link_(last_link) {}

  Place resolve() {
    if (path_.empty()) throw system_refusal(ENOENT);
    std::deque<std::string> parts;
    start(path_, parts);
    while (!parts.empty()) {
      std::string part = std::move(parts.front());
      parts.pop_front();
      const bool last = parts.empty();
      if (part == "." || part == "..") {
        if (last) throw system_refusal(EISDIR);
        enter(open_folder(folder_.get(), part.c_str()));
        continue;
      }
      Descriptor entry(::openat(folder_.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (entry.get() < 0) {
        const int error = errno;
        if (last && error == ENOENT) return place(std::move(part));  // to be made
        throw system_refusal(error);
      }
      struct stat status {};
      if (::fstat(entry.get(), &status) != 0) throw system_refusal(errno);
      if (S_ISLNK(status.st_mode)) {
        if (last && !last_link_)
          throw FileRefused("it is a symbolic link", FileRefused::Cause::system, ELOOP);
        follow(entry, status, parts);
      } else if (last) {
        if (S_ISDIR(status.st_mode)) throw system_refusal(EISDIR);
        return place(std::move(part));
      } else if (S_ISDIR(status.st_mode)) {
        enter(std::move(entry), &status);
      } else {
        throw system_refusal(ENOTDIR);
      }
    }
    throw system_refusal(EISDIR);  // the path ends in a folder: "/", "a/"
  }

 private:
  void start(std::string_view path, std::deque<std::string>& parts) {
    enter(open_folder(AT_FDCWD, path.front() == '/' ? "/" : "."));
    const std::vector<std::string> more = components(path);
    parts.insert(parts.begin(), more.begin(), more.end());
    // "a/" names a folder: it may not end as a file's name.
    if (path.back() == '/') parts.emplace_back(".");
  }

  // Goes on along the link's text instead of the link, if the link may be followed.
  void follow(const Descriptor& link, const struct stat& status, std::deque<std::string>& parts) {
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
      throw Refused("a symbolic link on the way belongs to user " + std::to_string(status.st_uid) +
                    "; only the links of root and of this user are followed");
    }
    if (++links_ > LINKS_MAX) throw system_refusal(ELOOP);
    std::array<char, PATH_MAX> text{};
    const ssize_t size = ::readlinkat(link.get(), "", text.data(), text.size());
    if (size < 0) throw system_refusal(errno);
    if (size == 0 || static_cast<std::size_t>(size) == text.size()) {
      throw system_refusal(size == 0 ? ENOENT : ENAMETOOLONG);
    }
    const std::string_view target(text.data(), static_cast<std::size_t>(size));
    if (target.front() == '/') enter(open_folder(AT_FDCWD, "/"));
    const std::vector<std::string> more = components(target);
    parts.insert(parts.begin(), more.begin(), more.end());
    if (target.back() == '/') parts.insert(parts.begin() + static_cast<long>(more.size()), ".");
  }

  // Goes on from `folder` (whose status is given, if known).
  void enter(Descriptor folder, const struct stat* known = nullptr) {
    struct stat status {};
    if (known != nullptr) {
      status = *known;
    } else if (::fstat(folder.get(), &status) != 0) {
      throw system_refusal(errno);
    }
    open_folder_passed_ = open_folder_passed_ || open_to_all(status);
    folder_ = std::move(folder);
  }

  Place place(std::string name) {
    Place found;
    if (::fstat(folder_.get(), &found.folder_status) != 0) throw system_refusal(errno);
    found.folder = std::move(folder_);
    found.name = std::move(name);
    found.open_folder_on_the_way = open_folder_passed_;
    return found;
  }

  const std::string& path_;
  const bool last_link_;
  Descriptor folder_;
  int links_ = 0;
  bool open_folder_passed_ = false;
};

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

std::string octal_mode(mode_t mode) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

// Why no private file may be read at the place, if none may.
void check_private_folders(const Place& place) {
  if (place.open_folder_on_the_way || open_folder_above(place.folder)) {
    throw Refused(
        "a folder on its way may be written by every user and lacks the sticky bit, so anyone "
        "may put another file in its place");
  }
}

// Why the file that is at a place now may not be read as `reading` says, if it may not.
void check_read(const ProtectedFiles* protect, const Place& place, const struct stat& status,
                Reading reading) {
  if (!S_ISREG(status.st_mode)) {
    throw Refused(describe_type(status.st_mode) + " is not a file to read",
                  FileRefused::Cause::not_a_file);
  }
  const uid_t user = ::geteuid();
  const struct stat& folder = place.folder_status;
  if (reading == Reading::text) {
    if (protect != nullptr) {
      if (const std::string* what = protect->find_not_text(status.st_dev, status.st_ino)) {
        throw Refused("it is " + *what + ", which is never read as text");
      }
    }
    if ((folder.st_mode & SHARED_FOLDER) == SHARED_FOLDER && status.st_uid != user &&
        status.st_uid != folder.st_uid) {
      throw Refused("it belongs to user " + std::to_string(status.st_uid) +
                    " in a folder that everyone may write");
    }
    // Whoever may write the folder may have given it this name: another user's file, root's
    // even, where hard links to files of others are allowed (fs.protected_hardlinks=0).
    const bool folder_kept =
        (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
        (folder.st_uid == 0 || folder.st_uid == user || folder.st_uid == status.st_uid);
    if (status.st_nlink > 1 && !folder_kept) {
      throw Refused("it has " + std::to_string(status.st_nlink) +
                    " names (hard links) in a folder that another user may write, who may have "
                    "named another user's file so");
    }
    return;
  }
  if (reading == Reading::private_file && status.st_uid != 0 && status.st_uid != user) {
    throw Refused("it belongs to user " + std::to_string(status.st_uid) +
                  "; only a file of root or of this user is read");
  }
  if (reading == Reading::private_file && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw Refused("group or others may write it (mode " + octal_mode(status.st_mode) +
                  "); chmod go-w the file");
  }
  check_private_folders(place);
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

void ProtectedFiles::add(const std::string& path, const std::string& what, Names names, Role role) {
  if (path.empty()) return;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) add_identity(status.st_dev, status.st_ino, what, role);
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!name.empty() && ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    add_place(status.st_dev, status.st_ino, name, what, names);
  }
}

void ProtectedFiles::add_identity(dev_t device, ino_t inode, const std::string& what, Role role) {
  files_.push_back(File{device, inode, what, role});
}

void ProtectedFiles::add_place(dev_t device, ino_t folder, const std::string& name,
                               const std::string& what, Names names) {
  places_.push_back(Place{device, folder, name, what, names});
}

const std::string* ProtectedFiles::find(dev_t device, ino_t inode) const {
  for (const File& file : files_) {
    if (file.device == device && file.inode == inode) return &file.what;
  }
  return nullptr;
}

const std::string* ProtectedFiles::find_not_text(dev_t device, ino_t inode) const {
  for (const File& file : files_) {
    if (file.device == device && file.inode == inode && file.role != Role::text) {
      return &file.what;
    }
  }
  return nullptr;
}

const std::string* ProtectedFiles::find_place(dev_t device, ino_t folder,
                                              std::string_view name) const {
  for (const Place& place : places_) {
    if (place.device != device || place.folder != folder) continue;
    if (place.names == Names::exact
            ? place.name == name
            : ::strncasecmp(place.name.c_str(), name.data(), name.size()) == 0 &&
                  place.name.size() == name.size()) {
      return &place.what;
    }
  }
  return nullptr;
}

void ProtectedFiles::make_when_run_starts(RecordOutput& output, std::function<void()> made) {
  if (holding_) {
    waiting_.push_back(Waiting{&output, std::move(made)});
    return;
  }
  try {
    output.take();
    output.begin();
  } catch (const FileRefused& refused) {
    output.give_back();
    throw OutputRefused(refused, output);
  }
  if (made) made();
}

void ProtectedFiles::make_outputs() {
  std::vector<Waiting> waiting = std::move(waiting_);
  waiting_.clear();
  holding_ = false;
  RecordOutput* failed = nullptr;
  try {
    for (Waiting& next : waiting) {
      failed = next.output;
      next.output->take();
    }
    for (Waiting& next : waiting) {
      failed = next.output;
      next.output->begin();
    }
  } catch (const FileRefused& refused) {
    for (Waiting& next : waiting) next.output->give_back();
    throw OutputRefused(refused, *failed);
  }
  for (Waiting& next : waiting) {
    if (next.made) next.made();
  }
}

void ProtectedFiles::forget(const RecordOutput& output) {
  std::erase_if(waiting_, [&](const Waiting& next) { return next.output == &output; });
}

RecordOutput::RecordOutput(ProtectedFiles& protect, std::string setting, const std::string& path,
                           const std::string& what)
    : protect_(protect), setting_(std::move(setting)), path_(path), what_(what) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    Place place = Resolver(path).resolve();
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

std::optional<FileToRead> open_to_read(const std::string& path, Reading reading,
                                       const ProtectedFiles* protect) {
  try {
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
      const Place place = Resolver(path, reading != Reading::private_folders).resolve();
      // What is there is looked at before it is opened: opening a device may do something.
      struct stat status {};
      if (::fstatat(place.folder.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // A private file that is not there may be made there: only in folders of trust.
        if (errno == ENOENT && reading != Reading::text) check_private_folders(place);
        throw system_refusal(errno);
      }
      if (S_ISLNK(status.st_mode)) continue;  // a link since it was resolved: again
      check_read(protect, place, status, reading);
      // Never waits on a FIFO and never takes a terminal.
      FileToRead opened{
          Descriptor(::openat(place.folder.get(), place.name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
          {}};
      if (opened.file.get() < 0) {
        if (errno == ELOOP) continue;
        throw system_refusal(errno);
      }
      if (::fstat(opened.file.get(), &opened.status) != 0) throw system_refusal(errno);
      check_read(protect, place, opened.status, reading);
      const int flags = ::fcntl(opened.file.get(), F_GETFL);
      if (flags < 0 || ::fcntl(opened.file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw system_refusal(errno);
      }
      return opened;
    }
  } catch (const FileRefused& refused) {
    if (refused.error() == ENOENT) return std::nullopt;
    if (refused.error() == EISDIR) {
      throw FileRefused("a folder is not a file to read", FileRefused::Cause::not_a_file, EISDIR);
    }
    throw;
  }
  throw Refused("it kept turning into a symbolic link while it was opened");
}

ReplacedFile::ReplacedFile(ProtectedFiles& protect, const std::string& path,
                           const std::string& what) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    Place place = Resolver(path).resolve();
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
