// The parts of the guarded way of opening files (guarded_file.h) that reading and writing
// share: a path resolved on file descriptors to the folder of its last name, held open, and
// the refusals that resolution words. For host's own files only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "host/descriptor.h"
#include "host/guarded_file.h"

namespace host::guarded {

inline constexpr int ATTEMPTS = 3;  // resolutions of a name that turns into a link meanwhile
inline constexpr mode_t SHARED_FOLDER = S_ISVTX | S_IWOTH;

using Refused = FileRefused;

// A refusal for what the system said of the file.
FileRefused system_refusal(int error);

// What a file that is not a regular file is, in a few words: "a FIFO", "a folder"...
std::string describe_type(mode_t mode);

// A path resolved to its folder, held open, and its last name in it.
struct Place {
  Descriptor folder;
  struct stat folder_status {};
  std::string name;
  // Whether a folder on the way, or one above the last, is one that every user may write and
  // that lacks the sticky bit: anyone may swap what is in it.
  bool open_folder_on_the_way = false;
};

// Resolves `path` a component at a time from the root or the current folder, following a link
// on the way only when root or the running user owns it; with `last_link` false, a link at the
// last name is refused (ELOOP), whoever owns it. The last name need not exist. Throws
// FileRefused.
Place resolve(const std::string& path, bool last_link = true);

// Whether a folder above `folder` (a descriptor of the folder itself), up to the root, is open to
// all: a relative path's folders above the current one are on its way too.
bool open_folder_above(const Descriptor& folder);

}  // namespace host::guarded
