// RpcClientError: the one error type of the RPC layer, and the Result alias built on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <fmt/format.h>

namespace openrpc {

enum class ErrorKind {
  connection,
  serialization,
  deserialization,
  transport,
  rpc,
  timeout,
  invalid_response,
};

class RpcClientError {
 public:
  // Result<T>::error() default-constructs one when there is no error.
  RpcClientError() : RpcClientError(ErrorKind::connection, {}) {}
  static RpcClientError connection(std::string text);
  static RpcClientError serialization(std::string text);
  static RpcClientError deserialization(std::string text);
  static RpcClientError transport(std::string text);
  static RpcClientError timeout(std::string text);
  static RpcClientError invalid_response(std::string text);
  // data_json is the peer's "data" value written as compact JSON, when present.
  static RpcClientError rpc(std::int64_t code, std::string message,
                            std::optional<std::string> data_json);

  ErrorKind kind() const { return kind_; }
  // The payload text; for `rpc` the peer's message.
  const std::string& text() const { return text_; }
  // For `rpc`, the peer's error code; 0 otherwise.
  std::int64_t code() const { return code_; }

  // The fixed display text of the kind, e.g. "Connection error: {}".
  std::string display() const;

  friend bool operator==(const RpcClientError&, const RpcClientError&) = default;

 private:
  RpcClientError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
  std::int64_t code_ = 0;
  std::optional<std::string> data_json_;
};

// Lets Result<T>::value() throw; reaching it is a bug.
[[noreturn]] void throw_exception_from_error(const RpcClientError& e,
                                             const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, RpcClientError>;

}  // namespace openrpc

template <>
struct fmt::formatter<openrpc::RpcClientError> : fmt::formatter<std::string> {
  auto format(const openrpc::RpcClientError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
