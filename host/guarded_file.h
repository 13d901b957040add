// Every file a program reads (LAN.TXT, the key, the station table) or writes (a trace, a
// capture, the results, the recording) is opened one way, here and in record_output.h (the
// records), so that a run as root never reads a file but the one meant, nor writes one but the
// one named.
//
// A path is resolved once, on file descriptors, a component at a time from the root or the
// current folder, each opened without following a link: a symbolic link on the way is followed
// only when root or the running user owns it (another user could point it anywhere, and change
// it at any moment), by reading it through the descriptor that was checked. A folder swapped
// for a link while the program starts is therefore either refused or never seen; the file is
// then made or opened in the folder that was resolved, by its name.
//
// What is refused for a file written (a FileRefused that says why; whoever named the file
// words the message), before anything in the file is lost:
// - a path through another user's link, or one that is not a folder on the way;
// - anything there that is not a regular file (a FIFO is refused at once, never waited on);
// - a protected file, by its identity (device and inode), whatever name or link leads to it:
//   the files the run depends on, which the board's assembly lists, and every other record
//   opened so far, which is also known by its place (folder and name) before it exists;
// - in a folder that everyone may write and only owners may delete from (mode 1777, /tmp), a
//   file that belongs to neither the running user nor the folder's owner;
// - for a file written in place, one with more than one name (hard links): its other names
//   may be anywhere.
// A file read is held to the rules of its kind (Reading).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/descriptor.h"

namespace host {

// Why a file may not be opened, in a few words ("it is the key file; name a file of its own"):
// never the file's name, which the caller shows as it names the file.
class FileRefused : public std::runtime_error {
 public:
  enum class Cause {
    rule,        // a rule of the guarded way: a link not followed, a protected file, an owner...
    not_a_file,  // not a regular file
    system,      // what the system said (error())
  };
  explicit FileRefused(const std::string& why, Cause cause = Cause::rule, int error = 0)
      : std::runtime_error(why), cause_(cause), error_(error) {}
  Cause cause() const { return cause_; }
  // The errno value when the system refused it (ENOENT: it is not there), else 0.
  int error() const { return error_; }

 private:
  Cause cause_;
  int error_;
};

class RecordOutput;

// The files of a run: those that nothing it writes may be, and the records it writes, which may
// wait to be made until the run may start.
class ProtectedFiles {
 public:
  enum class Names { exact, any_case };
  // A program's text (LAN.TXT) is read as text; every other file protected is never read so.
  enum class Role { other, text };
  // Adds the file at `path` (links followed) as `what` ("the key file"): the file, when there
  // is one, and its place, so that no file is made there either. With Names::any_case, every
  // name of that folder that differs from its own only in letter case is its place too (as DOS
  // finds LAN.TXT).
  void add(const std::string& path, const std::string& what, Names names = Names::exact,
           Role role = Role::other);
  // What the file of this identity is, or nullptr when it is not protected.
  const std::string* find(dev_t device, ino_t inode) const;
  // The same, for a file that is not a program's text.
  const std::string* find_not_text(dev_t device, ino_t inode) const;
  // What the file at this place (a folder's identity and a name in it) is, or nullptr.
  const std::string* find_place(dev_t device, ino_t folder, std::string_view name) const;

  void add_identity(dev_t device, ino_t inode, const std::string& what, Role role = Role::other);
  void add_place(dev_t device, ino_t folder, const std::string& name, const std::string& what,
                 Names names = Names::exact);

  // From now on a record is checked when it is set up, and made only by make_outputs(), once
  // every setting and output of the run has passed: a run refused before touches no file.
  void hold_outputs() { holding_ = true; }
  // Makes `output` now (see RecordOutput, record_output.h), and calls `made`, if any; with outputs
  // held, both wait for make_outputs(). An output that goes before is forgotten. Throws
  // OutputRefused.
  void make_when_run_starts(RecordOutput& output, std::function<void()> made = {});
  // Makes every output waiting: first each missing file is made and each locked, then each
  // that was there is emptied and each `made` called. Throws OutputRefused for the first that
  // cannot be made; every file made for the others is then removed again and none is emptied.
  void make_outputs();
  void forget(const RecordOutput& output);

 private:
  struct File {
    dev_t device;
    ino_t inode;
    std::string what;
    Role role;
  };
  struct Place {
    dev_t device;
    ino_t folder;
    std::string name;
    std::string what;
    Names names;
  };
  struct Waiting {
    RecordOutput* output;
    std::function<void()> made;
  };
  std::vector<File> files_;
  std::vector<Place> places_;
  bool holding_ = false;
  std::vector<Waiting> waiting_;
};

// What a file that is read is held to, beside what every file read is: resolved as above, a
// regular file (a FIFO is refused at once, never waited on).
enum class Reading {
  // A program's text (LAN.TXT): anyone's file, but never one that `protect` holds other than as
  // text (the key, the table, a record), whatever name or link leads to it; in a folder that
  // everyone may write and only owners may delete from, not a file of neither the running user
  // nor the folder's owner (as for a record); and a file of several names (hard links) only in
  // a folder that none but its owner may write, that owner root, the running user or the
  // file's: anyone else who may write the folder may have given that name to a file of
  // another user, even to root's /etc/shadow where hard links to others' files are allowed.
  text,
  // A file the run trusts (the station table): owned by root or the running user, that group
  // and others may not write, and no folder on its way (above the current folder too, for a
  // relative path) that every user may write without the sticky bit.
  private_file,
  // The folders of a private file alone, the file named by itself: a symbolic link at its last
  // name is refused (ELOOP), whoever owns it, and the file is left to its reader to check,
  // more strictly (the key file, as ssh takes a private key).
  private_folders,
};

struct FileToRead {
  Descriptor file;
  struct stat status {};
};

// Opens the file at `path` for reading, held to `reading`; nothing when no file is there (the
// last name, or a folder on the way, is missing). `protect`, if any, holds the files never read
// as text. Throws FileRefused.
std::optional<FileToRead> open_to_read(const std::string& path, Reading reading,
                                       const ProtectedFiles* protect = nullptr);

}  // namespace host
