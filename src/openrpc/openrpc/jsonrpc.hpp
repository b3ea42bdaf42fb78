// The JSON-RPC 2.0 envelope: encoding requests and responses, decoding a response down to its
// typed "result".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "openrpc/error.hpp"
#include "openrpc/json.hpp"
#include "openrpc/struct_codec.hpp"

namespace openrpc {

// JSON-RPC 2.0's own error codes: the body is no JSON, or no request, or names no method the
// server has, or its params do not fit the method.
inline constexpr std::int64_t parse_error = -32700;
inline constexpr std::int64_t invalid_request = -32600;
inline constexpr std::int64_t method_not_found = -32601;
inline constexpr std::int64_t invalid_params = -32602;

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // absent or null: no data

  // In positional form "data", last, may be left out.
  static constexpr bool optional_tail = true;
  BOOST_DESCRIBE_CLASS(JsonRpcError, (), (code, message, data), (), ())
};

// A response whose "result" is read as `Output`: as from a generic value, so that its fault
// waits until the whole envelope is read and an "error" member wins over it.
template <class Output>
struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<json::Kept<Output>> result;  // absent or null: no result
  std::optional<JsonRpcError> error;         // absent or null: no error
  std::uint64_t id = 0;

  // In positional form "result" and "error" may be left out; "id", last, may not.
  static constexpr bool optional_tail = true;
  BOOST_DESCRIBE_CLASS(JsonRpcResponse, (), (jsonrpc, result, error, id), (), ())
};

// The compact body {"jsonrpc":"2.0","method":…,"params":<params_json>,"id":…}; `params_json`
// must already be compact JSON text. The records hold nothing JSON cannot write, so there is
// no failure to report.
std::string encode_request(std::string_view method, std::string_view params_json,
                           std::uint64_t id);

// The compact answers {"jsonrpc":"2.0","result":<result_json>,"id":<id>} and
// {"jsonrpc":"2.0","error":{"code":…,"message":…},"id":<id>}; `result_json` must already be
// compact JSON text.
std::string encode_result_response(std::string_view result_json, const json::Value& id);
std::string encode_error_response(std::int64_t code, std::string_view message,
                                  const json::Value& id);

// What fails a read envelope: Rpc when "error" is present (it wins), else InvalidResponse
// when there is no result (`result_fault` null), else Deserialization
// "Failed to deserialize result: {message}" when the result does not fit.
std::optional<RpcClientError> response_fault(const std::optional<JsonRpcError>& error,
                                             const json::Failure* result_fault);

// Parses `body` as one response envelope straight from the text, its result as `Output`
// (json::Value for any), and picks the outcome as response_fault does; Deserialization
// "Failed to parse response: {message} at line L column C" when the text is no valid envelope.
// The body is expected to have passed the UTF-8 check already.
template <class Output>
Result<Output> decode_response(std::string_view body) {
  auto resp = json::read_text<JsonRpcResponse<Output>>(body);
  if (!resp) {
    return RpcClientError::deserialization("Failed to parse response: " + resp.error().text());
  }
  const auto& result = resp->result;
  if (auto fault = response_fault(resp->error, result ? &result->fault : nullptr)) {
    return std::move(*fault);
  }
  return std::move(resp->result->value);
}

// The first check on a response body: Deserialization "Response is not valid UTF-8: {}" when
// the bytes are not UTF-8.
Result<void> check_body_utf8(std::string_view body);

}  // namespace openrpc
