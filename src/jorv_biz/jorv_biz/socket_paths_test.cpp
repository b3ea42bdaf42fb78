/*
 * Checks path derivation and quoting against literal results, without touching real sockets.
 * Variables come from a map wrapped as a lookup function, so the test's own environment plays no
 * part. Fatal stops end the process, so they are checked in child processes by signal and message.
 */
#include "jorv_biz/socket_paths.hpp"

#include <sys/resource.h>

#include <csignal>
#include <map>

#include <gtest/gtest.h>

namespace jorv_biz {
namespace {

using Vars = std::map<std::string, std::string>;

// The map is copied into the returned function, so a temporary map may be passed and later changes
// to the original have no effect.
EnvLookup lookup(const Vars& vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SocketPaths, FollowEnvironment) {
  struct Case {
    std::string name;
    Vars vars;
    std::string dir, rpc;
  };
  // An empty JORV_SOCKET_DIR still counts as set and yields the relative path jorv_biz, while one
  // that is not UTF-8 is skipped in favour of HOME. A trailing slash is absorbed after
  // JORV_SOCKET_DIR but doubled after HOME, whose suffix begins with a slash of its own.
  const std::vector<Case> cases = {
      {"socket dir", {{"JORV_SOCKET_DIR", "/run/biz"}}, "/run/biz/jorv_biz",
       "/run/biz/jorv_biz/rpc.sock"},
      {"socket dir with trailing slash", {{"JORV_SOCKET_DIR", "/run/biz/"}}, "/run/biz/jorv_biz",
       "/run/biz/jorv_biz/rpc.sock"},
      {"socket dir wins over home", {{"JORV_SOCKET_DIR", "/run/biz"}, {"HOME", "/home/ann"}},
       "/run/biz/jorv_biz", "/run/biz/jorv_biz/rpc.sock"},
      {"empty socket dir", {{"JORV_SOCKET_DIR", ""}}, "jorv_biz", "jorv_biz/rpc.sock"},
      {"relative socket dir", {{"JORV_SOCKET_DIR", "socks"}}, "socks/jorv_biz",
       "socks/jorv_biz/rpc.sock"},
      {"dots and doubled slashes kept", {{"JORV_SOCKET_DIR", "a//./../b"}}, "a//./../b/jorv_biz",
       "a//./../b/jorv_biz/rpc.sock"},
      {"home", {{"HOME", "/home/ann"}}, "/home/ann/jorv/var/sockets/jorv_biz",
       "/home/ann/jorv/var/sockets/jorv_biz/rpc.sock"},
      {"home with trailing slash", {{"HOME", "/home/ann/"}},
       "/home/ann//jorv/var/sockets/jorv_biz", "/home/ann//jorv/var/sockets/jorv_biz/rpc.sock"},
      {"empty home", {{"HOME", ""}}, "/jorv/var/sockets/jorv_biz",
       "/jorv/var/sockets/jorv_biz/rpc.sock"},
      {"socket dir not UTF-8 falls back to home",
       {{"JORV_SOCKET_DIR", "/run/\xFF"}, {"HOME", "/home/ann"}},
       "/home/ann/jorv/var/sockets/jorv_biz", "/home/ann/jorv/var/sockets/jorv_biz/rpc.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = lookup(c.vars);
    EXPECT_EQ(socket_dir(env), c.dir);
    EXPECT_EQ(socket_path("rpc", env), c.rpc);
  }
  EXPECT_EQ(socket_path("ui", lookup({{"HOME", "/home/ann"}})),
            "/home/ann/jorv/var/sockets/jorv_biz/ui.sock");
}

TEST(SocketPaths, ReadEnvironmentAtEveryCall) {
  Vars vars{{"JORV_SOCKET_DIR", "/one"}};
  // Captures the map by reference, unlike lookup(), so the change to /two below is visible through
  // the same function and a cached path would fail.
  const EnvLookup env = [&vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(socket_path("rpc", env), "/one/jorv_biz/rpc.sock");
  vars["JORV_SOCKET_DIR"] = "/two";
  EXPECT_EQ(socket_path("rpc", env), "/two/jorv_biz/rpc.sock");
}

TEST(SocketPaths, QuoteRaw) {
  struct Case {
    std::string_view raw, want;
  };
  // In the case \xE2\x80x a three-byte sequence breaks off after two bytes: both are written in
  // hex, and the x is taken as ordinary text again.
  constexpr Case cases[] = {
      {"/home/ann", R"("/home/ann")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"/home/\xFF\xFE", R"("/home/\xFF\xFE")"},
      {"caf\xC3\xA9\xC3", R"("café\xC3")"},
      {"\xE2\x80x", R"("\xE2\x80x")"},
      {"tab\there\n", R"("tab\there\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote_raw(c.raw), c.want);
  }
}

TEST(SocketPathsDeathTest, StopsWithoutHome) {
  // This style runs the test binary afresh for each death test instead of continuing in a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The aborts are intended, so a core size limit of zero, which the children inherit, keeps them
  // from leaving core files.
  const struct rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  EXPECT_EXIT(socket_dir(lookup({})), ::testing::KilledBySignal(SIGABRT),
              "^thread 'main' panicked at src/jorv_biz/jorv_biz/socket_paths\\.cpp:[0-9]+:[0-9]+:\n"
              "HOME must be set: NotPresent\n$");
  // A JORV_SOCKET_DIR that is not UTF-8 does not stop the process by itself; the message names
  // HOME, the fallback that is missing.
  EXPECT_EXIT(socket_path("rpc", lookup({{"JORV_SOCKET_DIR", "\xFF"}})),
              ::testing::KilledBySignal(SIGABRT), "HOME must be set: NotPresent\n$");
  // Undoing the C++ and regex escapes, the expected message holds "/home/\"a\xFF", so the quote
  // and the bad byte both appear escaped.
  EXPECT_EXIT(socket_dir(lookup({{"HOME", "/home/\"a\xFF"}})), ::testing::KilledBySignal(SIGABRT),
              "\nHOME must be set: NotUnicode\\(\"/home/\\\\\"a\\\\xFF\"\\)\n$");
}

}  // namespace
}  // namespace jorv_biz
