// The JSON-RPC 2.0 envelope: encoding a request, decoding a response down to its "result" value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "openrpc/error.hpp"
#include "openrpc/json.hpp"
#include "openrpc/json_reader.hpp"
#include "openrpc/utf8.hpp"

namespace openrpc {

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // absent or null: no data

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<json::Value> result;  // absent or null: no result
  std::optional<JsonRpcError> error;  // absent or null: no error
  std::uint64_t id = 0;

  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};

// The compact body {"jsonrpc":"2.0","method":…,"params":<params_json>,"id":…}; `params_json`
// must already be compact JSON text. The records hold nothing JSON cannot write, so there is
// no failure to report.
std::string encode_request(std::string_view method, std::string_view params_json,
                           std::uint64_t id);

// Parses `body` as one response envelope, straight from the text; fails with Deserialization
// "Failed to parse response: {message} at line L column C".
Result<JsonRpcResponse> parse_response(std::string_view body);

// Parses `body` and picks its outcome: the "result" value; Rpc when "error" is present (it wins);
// InvalidResponse when there is neither; Deserialization when the text is no valid envelope.
// The body is expected to have passed the UTF-8 check already.
Result<json::Value> decode_response_result(std::string_view body);

// Reads a "result" value straight from the text, the cursor of `reader` on it; `depth` is the
// number of brackets open around it. What it reads it keeps itself; a syntax error it returns
// ends the parse like any other.
using ResultReader = std::function<json::ReadResult<void>(json::Reader& reader, int depth)>;

// As decode_response_result, but a result other than null is handed to `read_result` instead
// of being built, and success says only that it was there. The outcome is the same in every
// other respect: the whole envelope is parsed, and an "error" member wins.
Result<void> decode_response_with(std::string_view body, const ResultReader& read_result);

// The first check on a response body: Deserialization "Response is not valid UTF-8: {}" when
// the bytes are not UTF-8.
Result<void> check_body_utf8(std::string_view body);

}  // namespace openrpc
