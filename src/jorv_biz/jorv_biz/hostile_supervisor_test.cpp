// Supervisors that misbehave on the wire, met by the built program: what reaches the user and
// the exit status. How the transport answers each kind of misbehaviour is tested beside it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_testing/foreign_listener.hpp"
#include "jorv_testing/process.hpp"
#include "jorv_testing/scripted_peer.hpp"
#include "openrpc/transport.hpp"
#include "posix/fd.hpp"

namespace jorv_biz {
namespace {

using namespace std::chrono_literals;
using jorv_testing::Reply;
using jorv_testing::ScriptedPeer;

const std::string binary = JORV_BIZ_BINARY;

// A JSON-RPC answer to the first request of a run (id 1), as one response.
std::string answer(std::string_view result_json) {
  const std::string body = fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":1}})", result_json);
  return fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n{}", body.size(), body);
}

// Everything after the first action.set, answered by the book.
void script_the_rest(ScriptedPeer& peer) {
  peer.on("action.set", {Reply::result(R"({"ok":true})")});
  peer.on("service.set", {Reply::result(R"({"ok":true})")});
  peer.on("service.restart", {Reply::result(R"({"job_id":1,"ok":true})")});
  peer.on("service.status", {Reply::result(R"({"state":"running"})")});
}

jorv_testing::ProcessResult run_start(const ScriptedPeer& peer,
                                    std::chrono::milliseconds limit = 20s) {
  return jorv_testing::run_process(
      jorv_testing::Command{binary,
                          {binary, "--start"},
                          {"JORV_PROC_SOCKET=" + peer.socket_file(), "JORV_SOCKET_DIR=/run/s"},
                          ""},
      limit);
}

jorv_testing::ProcessResult run_stop(const ScriptedPeer& peer) {
  return jorv_testing::run_process(jorv_testing::Command{
      binary, {binary, "--stop"}, {"JORV_PROC_SOCKET=" + peer.socket_file()}, ""});
}

const std::string started = "jorv_biz started (pid: None)\njorv_biz started successfully\n";

TEST(HostileSupervisor, StartEndsWithTheRightErrorOrSucceeds) {
  struct Case {
    std::string name;
    Reply reply;    // to the first action.set
    bool succeeds;  // the whole start completes
    std::string err;
  };
  const Case cases[] = {
      // The transport's line for the broken connection comes first, then the mode's error.
      {"resets the connection", Reply::reset(), false,
       "OpenRPC transport: connection error: Connection reset by peer (os error 104)\n"
       "Error: action_set failed for jorv_biz: Transport error: Request failed: "
       "Connection reset by peer (os error 104)\n"},
      {"answers before reading the request", Reply::before_request(answer(R"({"ok":true})")),
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.push(c.reply);
    script_the_rest(peer);

    const auto r = run_start(peer);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, std::nullopt);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.succeeds ? started : "");
    EXPECT_EQ(r.exit_status, c.succeeds ? 0 : 1);
    // The probe, then one connection per call: nothing retried, nothing reused.
    EXPECT_EQ(peer.received().size(), c.succeeds ? 6u : 2u);
  }
}

TEST(HostileSupervisor, StopEndsWithTheRightError) {
  ScriptedPeer peer;
  peer.push(Reply::reset());
  const auto r = run_stop(peer);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "OpenRPC transport: connection error: Connection reset by peer (os error 104)\n"
            "Error: service_status failed for jorv_biz: Transport error: Request failed: "
            "Connection reset by peer (os error 104)\n");
  EXPECT_EQ(r.exit_status, 1);
}

// Checks and records the high-water mark of the resident memory of this test's children: the
// largest of them stays below `plain_mib`, or `sanitized_mib` in a sanitizer build, which
// also keeps freed blocks in quarantine, the outgrown ones among them.
void expect_children_peak_below(long plain_mib, long sanitized_mib) {
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  const long peak_mib = usage.ru_maxrss / 1024;
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool sanitized = true;
#else
  constexpr bool sanitized = false;
#endif
  EXPECT_LT(peak_mib, sanitized ? sanitized_mib : plain_mib) << "peak RSS " << peak_mib << " MiB";
  ::testing::Test::RecordProperty("peak_rss_mib", static_cast<int>(peak_mib));
}

TEST(HostileSupervisor, ABodyOfTheLargestSizeCompletesInProportionateMemory) {
  std::string body = R"({"jsonrpc":"2.0","result":{"ok":true,"padding":")";
  const std::string end = R"("},"id":1})";
  body.append(openrpc::response_body_limit - body.size() - end.size(), 'p');
  body += end;
  ScriptedPeer peer;
  peer.push(Reply::http(200, std::move(body)));
  script_the_rest(peer);

  const auto r = run_start(peer, 60s);

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, started);
  EXPECT_EQ(r.exit_status, 0);
  // The only child of this test: the body, the buffer it was read through and a copy while
  // decoding.
  expect_children_peak_below(120, 300);
}

// A body without end, or announced past the limit, ends the call with one clear error long
// before the memory is spent. Each peer gives up after 64 MiB, so that a client without the
// limit fails here too instead of taking the machine's memory.
TEST(HostileSupervisor, RefusesABodyPastTheLimit) {
  const std::string filler(65536, 'f');
  constexpr std::size_t at_most = std::size_t{64} << 20;
  const std::pair<std::string, Reply> cases[] = {
      {"chunked without end",
       Reply::endless("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n",
                      fmt::format("{:x}\r\n{}\r\n", filler.size(), filler), at_most)},
      {"until close without end",
       Reply::endless("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n", filler, at_most)},
      {"announces 1 GiB",
       Reply::endless("HTTP/1.1 200 OK\r\ncontent-length: 1073741824\r\n\r\n", filler, at_most)},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    ScriptedPeer peer;
    peer.push(reply);
    const auto r = run_stop(peer);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "OpenRPC transport: connection error: body limit of 16 MiB exceeded\n"
              "Error: service_status failed for jorv_biz: Transport error: Failed to read "
              "response body: body limit of 16 MiB exceeded\n");
    EXPECT_EQ(r.exit_status, 1);
  }
  // No run held more than the limit's worth of body.
  expect_children_peak_below(48, 200);
}

TEST(HostileSupervisor, PeerTextReachesTheTerminalEscaped) {
  ScriptedPeer peer;
  // The message as JSON text: ESC, line feed, DEL and a right-to-left override escaped, the
  // C1 control CSI and a first strong isolate as they are.
  peer.on("service.status",
          {Reply::error(-32000, R"(x\u001b[31mred\nline2\u007f)" "\xC2\x9b"
                                R"( \u202etxt.exe)" "\xE2\x81\xA8")});
  const auto r = run_stop(peer);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: service_status failed for jorv_biz: RPC error -32000: x\\u{1b}[31mred\n"
            "line2\\u{7f}\\u{9b} \\u{202e}txt.exe\\u{2068}\n");
  EXPECT_EQ(r.exit_status, 1);
}

TEST(HostileSupervisor, ControlCharactersOfTheSocketVariableAreEscaped) {
  const auto r = jorv_testing::run_process(jorv_testing::Command{
      binary,
      {binary, "--stop"},
      {"JORV_PROC_SOCKET=/nonexistent/\x1b]0;owned\x07\xE2\x80\xAEkcos.sock"},
      ""});
  EXPECT_EQ(r.err,
            "Error: failed to connect to default socket "
            "/nonexistent/\\u{1b}]0;owned\\u{7}\\u{202e}kcos.sock: Connection error: Failed to "
            "connect to /nonexistent/\\u{1b}]0;owned\\u{7}\\u{202e}kcos.sock: No such file or "
            "directory (os error 2)\n");
  EXPECT_EQ(r.exit_status, 1);
}

// What the program printed and what the listener of another user got.
struct AtTheFallback {
  jorv_testing::ProcessResult run;
  long connections = 0;
  long bytes = 0;
};

// One run of `jorv_biz --stop`: its environment, and how many connections it opens.
struct FallbackRun {
  std::vector<std::string> env;
  long connections;
};

// Runs `jorv_biz --stop` with each of `runs` against a listener of uid 65534 at the shared
// fallback path, which answers every request with "exited". In a child with a mount
// namespace of its own and a fresh /tmp, so the machine's /tmp/jorv is never touched.
// Nothing when such a namespace cannot be had.
std::optional<std::vector<AtTheFallback>> stop_at_the_fallback(
    const std::vector<FallbackRun>& runs) {
  const std::string dir = "/tmp/jorv/var/sockets/jorv_proc";
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  posix::Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    read_end.close();
    // The fresh /tmp hides the program when the build lies under /tmp: it is run through a
    // descriptor opened before.
    const int program_fd = ::open(binary.c_str(), O_PATH | O_CLOEXEC);
    if (program_fd < 0) ::_exit(3);
    const std::string program = "/proc/self/fd/" + std::to_string(program_fd);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      ::_exit(2);
    }
    // Shared, as the fallback directory is when its first user made it for everyone.
    std::filesystem::create_directories(dir);
    for (std::string d = dir; d != "/tmp"; d = std::filesystem::path(d).parent_path()) {
      ::chmod(d.c_str(), 01777);
    }
    std::string out;
    const auto put = [&out](const std::string& s) { out += std::to_string(s.size()) + ":" + s; };
    {
      jorv_testing::ForeignListener listener(dir + "/rpc.sock", 65534,
                                             answer(R"({"state":"exited"})"));
      for (const auto& run : runs) {
        const long before = listener.connections();
        const auto r = jorv_testing::run_process(
            jorv_testing::Command{program, {binary, "--stop"}, run.env, ""});
        // The program is gone, so every connection it opened ends now; the listener counts
        // each once it has seen its end.
        listener.wait_for_connections(before + run.connections);
        put(std::to_string(r.exit_status.value_or(-1)));
        put(r.out);
        put(r.err);
        put(std::to_string(listener.connections()));
        put(std::to_string(listener.bytes_received()));
      }
    }
    ::write(write_end.get(), out.data(), out.size());
    ::_exit(0);
  }
  write_end.close();
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  read_end.close();
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  std::size_t at = 0;
  const auto take = [&] {
    const std::size_t colon = got.find(':', at);
    const std::size_t size = std::stoul(got.substr(at, colon - at));
    at = colon + 1 + size;
    return got.substr(colon + 1, size);
  };
  std::vector<AtTheFallback> results;
  long previous_connections = 0, previous_bytes = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    AtTheFallback r;
    r.run.exit_status = std::stoi(take());
    r.run.out = take();
    r.run.err = take();
    const long connections = std::stol(take()), bytes = std::stol(take());
    r.connections = connections - previous_connections;
    r.bytes = bytes - previous_bytes;
    previous_connections = connections;
    previous_bytes = bytes;
    results.push_back(std::move(r));
  }
  return results;
}

// With nothing chosen, the socket lies where anyone may bind it: a listener of another user
// is refused before the program sends a byte. Named by the operator, the same one is used.
TEST(HostileSupervisor, RefusesAnotherUsersListenerAtTheSharedFallback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and another uid";
  const std::string path = "/tmp/jorv/var/sockets/jorv_proc/rpc.sock";
  const auto results = stop_at_the_fallback(
      {{{}, 1}, {{"HOME=/home/\xFF"}, 1}, {{"JORV_PROC_SOCKET=" + path}, 2}});
  if (!results) GTEST_SKIP() << "no private mount namespace here";
  const std::string refused = "Error: failed to connect to default socket " + path +
                              ": Connection error: Refusing " + path +
                              ": its peer runs as uid 65534, neither root nor this user\n";
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "no HOME" : "HOME not UTF-8");
    const auto& r = (*results)[i];
    EXPECT_EQ(r.run.err, refused);
    EXPECT_EQ(r.run.out, "");
    EXPECT_EQ(r.run.exit_status, 1);
    EXPECT_EQ(r.connections, 1);
    EXPECT_EQ(r.bytes, 0);
  }
  const auto& named = (*results)[2];
  EXPECT_EQ(named.run.err, "");
  EXPECT_EQ(named.run.out, "jorv_biz is already stopped\njorv_biz stopped successfully\n");
  EXPECT_EQ(named.run.exit_status, 0);
  EXPECT_EQ(named.connections, 2);
  EXPECT_GT(named.bytes, 0);
}

// Waits the program's own limit of 30 s for a supervisor that accepts and never answers.
TEST(HostileSupervisorSlow, StartGivesUpOnASilentSupervisor) {
  ScriptedPeer peer;
  peer.push(Reply::never());
  const auto began = std::chrono::steady_clock::now();

  const auto r = run_start(peer, 60s);

  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: action_set failed for jorv_biz: Timeout: Request to " +
                       peer.socket_file() + " timed out after 30s\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 40s);
}

}  // namespace
}  // namespace jorv_biz
