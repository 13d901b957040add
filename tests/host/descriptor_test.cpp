// The one owning descriptor: each descriptor closed exactly once, by its last owner, and
// writing all of a buffer however little each write takes.
#include "host/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>

namespace {

using host::Descriptor;

// F_GETFD fails on a closed number, so this holds only while nothing else has reused that number.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  Descriptor read;
  Descriptor write;
};

Pipe make_pipe() {
  std::array<int, 2> ends{};
  EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  return {Descriptor(ends[0]), Descriptor(ends[1])};
}

TEST(Descriptor, IsClosedOnceByItsLastOwner) {
  int fd = -1;
  int other = -1;
  {
    Pipe pipe = make_pipe();
    fd = pipe.read.get();
    other = pipe.write.get();
    Descriptor moved(std::move(pipe.read));
    EXPECT_EQ(pipe.read.get(), -1);
    EXPECT_EQ(moved.get(), fd);
    // Taking another closes the one it held.
    moved = std::move(pipe.write);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(moved.get(), other);
    EXPECT_EQ(pipe.write.get(), -1);
    EXPECT_TRUE(is_open(other));
  }
  // By now both ends of `pipe` hold -1, so `moved` alone closed this one as the block ended.
  EXPECT_FALSE(is_open(other));
}

TEST(Descriptor, ReleasedIsLeftOpenAndNegativeOwnsNothing) {
  Pipe pipe = make_pipe();
  const int fd = pipe.read.release();
  EXPECT_EQ(pipe.read.get(), -1);
  { const Descriptor none(-1); }
  { const Descriptor empty; }
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

TEST(WriteAll, WritesEveryByteThroughAPipeThatTakesFewAtATime) {
  Pipe pipe = make_pipe();
  // The smallest pipe, so 300000 bytes cannot fit at once and write_all depends on the reader
  // draining it.
  ASSERT_GT(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);
  std::string bytes(300000, '\0');
  // The pattern repeats every 251 bytes, which divides neither 1000 nor 4096, so a lost or
  // repeated chunk shows in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  std::string read;
  // Reading needs its own thread, started first: a full pipe would otherwise block write_all for
  // good.
  std::thread reader([&] {
    std::array<char, 1000> buffer{};
    ssize_t got = 0;
    while ((got = ::read(pipe.read.get(), buffer.data(), buffer.size())) > 0) {
      read.append(buffer.data(), static_cast<std::size_t>(got));
    }
  });
  EXPECT_TRUE(host::write_all(pipe.write.get(), bytes));
  // Closing the only write end gives the reader its end of file; without this, join would never
  // return.
  pipe.write = Descriptor();
  reader.join();
  EXPECT_EQ(read, bytes);
}

TEST(WriteAll, TellsWhyAFileTakesNoMore) {
  const Descriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(full.get(), 0);
  // Cleared so that ENOSPC below can only come from write_all.
  errno = 0;
  EXPECT_FALSE(host::write_all(full.get(), std::string_view("bytes")));
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
