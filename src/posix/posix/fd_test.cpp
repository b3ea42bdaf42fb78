#include "posix/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace posix {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two ends of a pipe, each owned.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = Fd(fds[0]);
    write = Fd(fds[1]);
  }
  Fd read, write;
};

TEST(Fd, ClosesItsDescriptorOnceWhereverItWent) {
  Pipe p;
  const int r = p.read.get(), w = p.write.get();
  {
    Fd moved(std::move(p.read));
    EXPECT_FALSE(p.read.valid());
    EXPECT_EQ(moved.get(), r);
    Fd other = std::move(p.write);
    other = std::move(moved);  // closes the write end first
    EXPECT_FALSE(is_open(w));
    EXPECT_TRUE(is_open(r));
    other = std::move(other);  // to itself: keeps it
    EXPECT_TRUE(is_open(r));
  }
  EXPECT_FALSE(is_open(r));
}

TEST(Fd, ReleaseHandsTheDescriptorOver) {
  Pipe p;
  const int r = p.read.release();
  EXPECT_FALSE(p.read.valid());
  EXPECT_EQ(p.read.get(), -1);
  p.read.close();  // holds nothing: closes nothing
  EXPECT_TRUE(is_open(r));
  ::close(r);

  const int w = p.write.get();
  p.write.close();
  EXPECT_FALSE(is_open(w));
  EXPECT_FALSE(p.write.valid());
}

}  // namespace
}  // namespace posix
