/*
 * Checks the trust rule and the peer lookup, first with both socket ends in this process, then
 * with a listener run by another user.
 */
#include "posix/trust.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "jorv_testing/files.hpp"
#include "jorv_testing/foreign_listener.hpp"
#include "posix/fd.hpp"

namespace posix {
namespace {

TEST(Trust, RootAndThisUserOnly) {
  EXPECT_TRUE(is_root_or_this_user(0));
  EXPECT_TRUE(is_root_or_this_user(::geteuid()));
  // Picks an id that is not the running user's, even when the tests run as 65534.
  EXPECT_FALSE(is_root_or_this_user(::geteuid() == 65534 ? 4001 : 65534));
}

TEST(PeerUid, NamesTheUserAtTheOtherEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const Fd a(pair[0]), b(pair[1]);
  auto uid = peer_uid(a.get());
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, ::geteuid());

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const Fd r(pipe_fds[0]), w(pipe_fds[1]);
  // A pipe is a valid descriptor but no socket, hence ENOTSOCK.
  auto not_socket = peer_uid(r.get());
  ASSERT_FALSE(not_socket);
  EXPECT_EQ(not_socket.error(), (Error{.failure = Failure::peer_credentials, .err = ENOTSOCK}));
}

TEST(PeerUid, NamesAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  jorv_testing::TempDir dir;
  const std::string socket_file = dir.file("s.sock");
  // The constructor returns once the child listens, so the connect below needs no retry. It also
  // throws if the path does not fit `sun_path`, which the copy below relies on.
  jorv_testing::ForeignListener listener(socket_file, 4001, "");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_file.c_str(), socket_file.size() + 1);
  const Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto uid = peer_uid(client.get());
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, 4001u);
}

}  // namespace
}  // namespace posix
