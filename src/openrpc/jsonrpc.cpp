/*
 * Assembles a JSON-RPC 2.0 request by joining text, while both response functions return a
 * deserialization error for any body.
 */
#include "openrpc/jsonrpc.hpp"

namespace openrpc {

// params_json is inserted as it stands, so it must already be one complete JSON value.
Result<std::string> encode_request(std::string_view method, std::string_view params_json,
                                   std::uint64_t id) {
  return std::string("{\"jsonrpc\":\"2.0\",\"method\":\"") + std::string(method) +
         "\",\"params\":" + std::string(params_json) + ",\"id\":" + std::to_string(id) + "}";
}

Result<JsonRpcResponse> parse_response(std::string_view) {
  return RpcClientError::deserialization("not yet");
}

Result<json::Value> decode_response_result(std::string_view) {
  return RpcClientError::deserialization("not yet");
}

}  // namespace openrpc
