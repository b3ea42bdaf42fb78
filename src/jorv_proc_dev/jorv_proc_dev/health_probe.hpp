// The probes of a health check: a JSON-RPC discover over a Unix socket or over HTTP, an HTTP
// GET, a TCP connect. Each runs on the caller's executor without blocking it, bounded by the
// check's timeout, and says in words why it failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_dev {

// One thing a check probes.
struct ProbeTarget {
  enum class Kind { openrpc_socket, openrpc_http_url, http_url, tcp_port };
  Kind kind{};
  std::string where;      // the socket path or the URL
  std::int64_t port = 0;  // tcp_port
  friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
};

// The targets a check names, in a fixed order; none for a check without a target.
std::vector<ProbeTarget> probe_targets(const jorv_proc_sdk::HealthCheck& check);

// How one check went: `reason` tells why it failed ("nothing listens at /x/rpc.sock
// (connection refused)"), empty when it passed.
struct ProbeOutcome {
  bool ok = false;
  std::string reason;
  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

// An http:// URL taken apart: a literal address or "localhost", a port, an origin-form target.
struct HttpUrl {
  std::string host;
  std::uint16_t port = 80;
  std::string target = "/";
  friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

// The URL's parts, or why it cannot be probed: "unsupported scheme \"https\" (only http://)",
// "host name lookup is not supported (an address or localhost)", "invalid URL".
boost::system::result<HttpUrl, std::string> parse_http_url(std::string_view url);

// "5 s", "0.25 s".
std::string describe_seconds(std::chrono::milliseconds d);

// Probes every target in turn within `timeout` in all; passes when all pass, and fails with
// the first failure's reason otherwise.
boost::asio::awaitable<ProbeOutcome> probe_all(std::vector<ProbeTarget> targets,
                                               std::chrono::milliseconds timeout);

}  // namespace jorv_proc_dev
