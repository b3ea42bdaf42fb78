/*
 * Builds JSON-RPC requests and responses by appending to one string, and decides which error, if
 * any, a response that was read stands for. Parameters and results arrive as finished JSON and are
 * copied verbatim; only names, messages, codes and ids are encoded here. For incoming bodies,
 * check_body_utf8 comes before decode_response, which calls response_fault once the envelope is
 * read.
 */
#include "openrpc/jsonrpc.hpp"

#include "openrpc/json_writer.hpp"
#include "text/utf8.hpp"

namespace openrpc {

std::string encode_request(std::string_view method, std::string_view params_json,
                           std::uint64_t id) {
  std::string out;
  // Fixed text and the method's quotes take 45 bytes, leaving 3 for the id; longer ids or escapes
  // just make the string grow.
  out.reserve(48 + method.size() + params_json.size());
  out += R"({"jsonrpc":"2.0","method":)";
  json::write_string(out, method);
  out += R"(,"params":)";
  out += params_json;
  out += R"(,"id":)";
  json::write_integer(out, id);
  out += '}';
  return out;
}

namespace {

// {"jsonrpc":"2.0","<member>":<value_json>,"id":<id>}
std::string encode_response(std::string_view member, std::string_view value_json,
                            const json::Value& id) {
  std::string out = R"({"jsonrpc":"2.0",")";
  // Not escaped: the callers pass only `result` and `error`.
  out += member;
  out += "\":";
  out += value_json;
  out += R"(,"id":)";
  json::write_value(out, id);
  out += '}';
  return out;
}

}  // namespace

std::string encode_result_response(std::string_view result_json, const json::Value& id) {
  return encode_response("result", result_json, id);
}

std::string encode_error_response(std::int64_t code, std::string_view message,
                                  const json::Value& id) {
  std::string error = R"({"code":)";
  json::write_integer(error, code);
  error += R"(,"message":)";
  json::write_string(error, message);
  error += '}';
  return encode_response("error", error, id);
}

std::optional<RpcClientError> response_fault(const std::optional<JsonRpcError>& error,
                                             const json::Failure* result_fault) {
  if (error) {
    std::optional<std::string> data;
    if (error->data) data = json::write(*error->data);
    return RpcClientError::rpc(error->code, error->message, std::move(data));
  }
  // A `"result":null` also ends up here, because null reads as an absent optional.
  if (!result_fault) {
    return RpcClientError::invalid_response("Response contains neither result nor error");
  }
  // The pointer says a result was there, the optional behind it whether it failed to fit. The
  // fault's path is not reported.
  if (*result_fault) {
    return RpcClientError::deserialization("Failed to deserialize result: " +
                                           (*result_fault)->message);
  }
  return std::nullopt;
}

Result<void> check_body_utf8(std::string_view body) {
  if (auto e = text::check_utf8(body)) {
    return RpcClientError::deserialization("Response is not valid UTF-8: " + e->message());
  }
  return {};
}

}  // namespace openrpc
