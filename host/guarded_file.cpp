/*
 * Decides which files may be read, and keeps the lists by which files for writing are refused.
 * open_to_read() resolves a path to an open folder, checks what is there, opens it relative to
 * that folder and checks again what it got. ProtectedFiles knows a file by device and inode and a
 * name by its folder's identity, and record outputs both consult and extend these lists. After
 * hold_outputs() it also queues the outputs, until make_outputs() makes them together.
 */
#include "host/guarded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <array>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "host/record_output.h"
#include "host/resolved_path.h"

namespace host {
namespace {

using guarded::ATTEMPTS;
using guarded::describe_type;
using guarded::Place;
using guarded::Refused;
using guarded::SHARED_FOLDER;
using guarded::system_refusal;

std::string octal_mode(mode_t mode) {
  // The mask leaves at most four octal digits, so 8 bytes are enough: a regular file's mode
  // 0100664 gives "0664".
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

// Why no private file may be read at the place, if none may.
void check_private_folders(const Place& place) {
  if (place.open_folder_on_the_way || guarded::open_folder_above(place.folder)) {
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
    // Every bit of SHARED_FOLDER must be set for this rule; a folder with only some of them is
    // left to the hard-link check below.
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
    // With two names, root's file in root's folder of mode 0755 passes, but in one of mode 0775 it
    // is refused, because the group may write there.
    if (status.st_nlink > 1 && !folder_kept) {
      throw Refused("it has " + std::to_string(status.st_nlink) +
                    " names (hard links) in a folder that another user may write, who may have "
                    "named another user's file so");
    }
    return;
  }
  // Reading::private_folders skips this test and the mode test, and is held only to the folder
  // check at the end.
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

}  // namespace

void ProtectedFiles::add(const std::string& path, const std::string& what, Names names, Role role) {
  if (path.empty()) return;
  struct stat status {};
  // stat() follows links, so the identity is that of a link's target, while the place added below
  // is the link's own folder and name. A missing file gets a place only.
  if (::stat(path.c_str(), &status) == 0) add_identity(status.st_dev, status.st_ino, what, role);
  const std::size_t slash = path.rfind('/');
  // "LAN.TXT" gives "." and "LAN.TXT", "/key" gives "/" and "key", "etc/key" gives "etc" and
  // "key". A trailing slash leaves an empty name, and then no place is added.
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
    // A text entry is passed over rather than ending the search, so a file listed both as text and
    // otherwise is still found.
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
    // The comparison is bounded by name.size() because a string_view need not end in a null byte.
    // The size test then rejects longer names: "LAN" agrees with the first three letters of
    // "LAN.TXT", but 7 is not 3.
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
    // Only a pointer is queued, so the output must outlive the wait or be taken out by forget(),
    // as its destructor does.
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
  // Holding ends before the callbacks run, so an output that one of them sets up is made at once
  // instead of joining a queue that nobody empties.
  holding_ = false;
  RecordOutput* failed = nullptr;
  try {
    for (Waiting& next : waiting) {
      failed = next.output;
      next.output->take();
    }
    // begin() empties a file that was there, which give_back() cannot undo. It therefore starts
    // only when take() has succeeded for every output.
    for (Waiting& next : waiting) {
      failed = next.output;
      next.output->begin();
    }
  } catch (const FileRefused& refused) {
    // This includes outputs that take() never reached; give_back() returns at once for those, as
    // it acts only on a file that take() made.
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

std::optional<FileToRead> open_to_read(const std::string& path, Reading reading,
                                       const ProtectedFiles* protect) {
  try {
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
      const Place place = guarded::resolve(path, reading != Reading::private_folders);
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
        // O_NOFOLLOW fails with ELOOP when the name became a link after fstatat(); another round
        // resolves that link under the usual rules.
        if (errno == ELOOP) continue;
        throw system_refusal(errno);
      }
      if (::fstat(opened.file.get(), &opened.status) != 0) throw system_refusal(errno);
      // Another file may have taken the name between fstatat() and openat(). Only the status read
      // from the descriptor surely describes what was opened, so it is checked too and is the one
      // returned.
      check_read(protect, place, opened.status, reading);
      const int flags = ::fcntl(opened.file.get(), F_GETFL);
      // O_NONBLOCK was needed for the opening alone; clearing it gives the caller ordinary
      // blocking reads.
      if (flags < 0 || ::fcntl(opened.file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw system_refusal(errno);
      }
      return opened;
    }
  } catch (const FileRefused& refused) {
    // A file removed between the check and the opening also counts as absent, since the ENOENT of
    // openat() ends here too.
    if (refused.error() == ENOENT) return std::nullopt;
    if (refused.error() == EISDIR) {
      throw FileRefused("a folder is not a file to read", FileRefused::Cause::not_a_file, EISDIR);
    }
    throw;
  }
  throw Refused("it kept turning into a symbolic link while it was opened");
}

}  // namespace host
