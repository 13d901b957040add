// A file descriptor with one owner, closed when the owner goes.
#pragma once

#include <unistd.h>

namespace emuboard {

class FileDescriptor {
 public:
  // Takes `fd`; a negative one owns nothing.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace emuboard
