#include "openrpc/error.hpp"

#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace openrpc {

RpcClientError RpcClientError::connection(std::string text) {
  return {ErrorKind::connection, std::move(text)};
}
RpcClientError RpcClientError::serialization(std::string text) {
  return {ErrorKind::serialization, std::move(text)};
}
RpcClientError RpcClientError::deserialization(std::string text) {
  return {ErrorKind::deserialization, std::move(text)};
}
RpcClientError RpcClientError::transport(std::string text) {
  return {ErrorKind::transport, std::move(text)};
}
RpcClientError RpcClientError::timeout(std::string text) {
  return {ErrorKind::timeout, std::move(text)};
}
RpcClientError RpcClientError::invalid_response(std::string text) {
  return {ErrorKind::invalid_response, std::move(text)};
}
RpcClientError RpcClientError::rpc(std::int64_t code, std::string message,
                                   std::optional<std::string> data_json) {
  // The constructor takes just kind and text, so code and data are filled in afterwards; for the
  // other kinds they stay 0 and absent.
  RpcClientError e{ErrorKind::rpc, std::move(message)};
  e.code_ = code;
  e.data_json_ = std::move(data_json);
  return e;
}

std::string RpcClientError::display() const {
  // There is no default case, so compilers that check enum switches can warn when a new kind is
  // left out; the return after the switch covers a value outside the enum.
  switch (kind_) {
    case ErrorKind::connection: return fmt::format("Connection error: {}", text_);
    case ErrorKind::serialization: return fmt::format("Serialization error: {}", text_);
    case ErrorKind::deserialization: return fmt::format("Deserialization error: {}", text_);
    case ErrorKind::transport: return fmt::format("Transport error: {}", text_);
    case ErrorKind::timeout: return fmt::format("Timeout: {}", text_);
    case ErrorKind::invalid_response: return fmt::format("Invalid response: {}", text_);
    case ErrorKind::rpc:
      // Presence decides, not content: data that is the JSON text null is still shown, as "(data:
      // null)".
      if (data_json_) return fmt::format("RPC error {}: {} (data: {})", code_, text_, *data_json_);
      return fmt::format("RPC error {}: {}", code_, text_);
  }
  return text_;
}

void throw_exception_from_error(const RpcClientError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.display()), loc);
}

}  // namespace openrpc
