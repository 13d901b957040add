#include "host/resolved_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace host::guarded {
namespace {

constexpr int LINKS_MAX = 40;  // as the kernel follows at most, then ELOOP

std::string error_text(int error) { return std::generic_category().message(error); }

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

Descriptor open_folder(int at, const char* name) {
  Descriptor folder(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) throw system_refusal(errno);
  return folder;
}

bool open_to_all(const struct stat& folder) {
  return (folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) == 0;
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

}  // namespace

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

Place resolve(const std::string& path, bool last_link) {
  return Resolver(path, last_link).resolve();
}

}  // namespace host::guarded
