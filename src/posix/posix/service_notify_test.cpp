/*
 * Exercises notify_service_manager over real datagram sockets, and notify_address at the limits of
 * sun_path. The sending test binds a NotifyListener first, so that each message waits in its queue
 * until the same thread reads it back. Failures are compared as returned errno values; 0 means the
 * message was sent, or that the name was empty.
 */
#include "posix/service_notify.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "jorv_testing/files.hpp"
#include "jorv_testing/notify_listener.hpp"

namespace posix {
namespace {

// The manager's socket at a path, and at an abstract name as systemd's user manager may use.
TEST(NotifyServiceManager, SendsOneDatagramToAPathOrAnAbstractName) {
  jorv_testing::TempDir dir;
  // The process id keeps test runs apart: abstract names have no directory of their own to
  // separate them.
  for (const std::string& name : {dir.file("notify"), "@jorv-notify-test-" + std::to_string(::getpid())}) {
    jorv_testing::NotifyListener manager(name);
    EXPECT_EQ(notify_service_manager(name, "READY=1"), 0) << name;
    EXPECT_EQ(manager.receive(), "READY=1") << name;
    EXPECT_EQ(notify_service_manager(name, "STOPPING=1\nSTATUS=stopping"), 0) << name;
    EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=stopping") << name;
  }
}

// The longest abstract name fills the whole path; the longest path leaves room for its zero.
TEST(NotifyAddress, FillsThePathAsFarAsItMay) {
  const size_t room = sizeof(sockaddr_un::sun_path);
  // With a sun_path of 108 bytes, as on Linux, '@' and 107 letters just fit, because '@' turns
  // into the leading zero byte. A path of 107 characters fits with its terminator and one of 108
  // does not.
  EXPECT_EQ(notify_address("@" + std::string(room - 1, 'a')).err, 0);
  EXPECT_EQ(notify_address("@" + std::string(room, 'a')).err, ENAMETOOLONG);
  EXPECT_EQ(notify_address("/" + std::string(room - 2, 'a')).err, 0);
  EXPECT_EQ(notify_address("/" + std::string(room - 1, 'a')).err, ENAMETOOLONG);
  const auto abstract = notify_address("@x");
  EXPECT_EQ(abstract.addr.sun_path[0], '\0');
  // The 2 counts the leading zero and 'x'. Every byte within the length is part of an abstract
  // name, so a longer length would name another socket.
  EXPECT_EQ(abstract.length, offsetof(sockaddr_un, sun_path) + 2);
}

TEST(NotifyServiceManager, NoSocketNoMessage) {
  EXPECT_EQ(notify_service_manager("", "READY=1"), 0);
}

TEST(NotifyServiceManager, ReportsWhatCannotBeReached) {
  jorv_testing::TempDir dir;
  struct Case {
    std::string name;
    int err;
  };
  const Case cases[] = {
      {"relative/notify", EAFNOSUPPORT},
      {"vsock:2:9", EAFNOSUPPORT},
      {"/" + std::string(200, 'x'), ENAMETOOLONG},
      {dir.file("nobody-listens"), ENOENT},
      {"@jorv-notify-test-nobody-" + std::to_string(::getpid()), ECONNREFUSED},
  };
  for (const auto& c : cases) EXPECT_EQ(notify_service_manager(c.name, "READY=1"), c.err) << c.name;
}

}  // namespace
}  // namespace posix
