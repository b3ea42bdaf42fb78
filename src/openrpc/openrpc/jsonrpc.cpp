#include "openrpc/jsonrpc.hpp"

#include <limits>

#include <fmt/format.h>

#include "openrpc/json_reader.hpp"
#include "openrpc/json_writer.hpp"

namespace openrpc {
namespace {

using json::ReadError;
using json::ReadResult;
using json::Reader;
using json::Value;

// The envelope is read straight from the text so that its errors carry positions and its
// unknown members are only skipped, never built.

// A scalar member's value; arrays and objects are refused at their opening bracket.
ReadResult<Value> read_scalar(Reader& r, std::string_view expected) {
  const auto c = r.peek_token();
  if (c == '[') return r.error_at_cursor(json::invalid_type_message(json::Array{}, expected));
  if (c == '{') return r.error_at_cursor(json::invalid_type_message(json::Object{}, expected));
  return r.read_value(0);
}

ReadResult<std::string> read_string_member(Reader& r) {
  if (r.peek_token() == '"') {
    std::string s;
    if (auto read = r.read_string(s); !read) return read.error();
    return s;
  }
  auto v = read_scalar(r, "a string");
  if (!v) return v.error();
  if (auto* s = v->get_if<std::string>()) return std::move(*s);
  return r.error_at_cursor(json::invalid_type_message(*v, "a string"));
}

ReadResult<std::uint64_t> read_u64_member(Reader& r) {
  auto v = read_scalar(r, "u64");
  if (!v) return v.error();
  if (auto* n = v->get_if<std::uint64_t>()) return *n;
  if (v->get_if<std::int64_t>()) return r.error_at_cursor(json::invalid_value_message(*v, "u64"));
  return r.error_at_cursor(json::invalid_type_message(*v, "u64"));
}

ReadResult<std::int64_t> read_i64_member(Reader& r) {
  auto v = read_scalar(r, "i64");
  if (!v) return v.error();
  if (auto* n = v->get_if<std::int64_t>()) return *n;
  if (auto* n = v->get_if<std::uint64_t>()) {
    if (*n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*n);
    }
    return r.error_at_cursor(json::invalid_value_message(*v, "i64"));
  }
  return r.error_at_cursor(json::invalid_type_message(*v, "i64"));
}

// "result" and "data": any value, null meaning absent.
ReadResult<void> read_any_member(Reader& r, int depth, std::optional<Value>& out) {
  auto v = r.read_value(depth);
  if (!v) return v.error();
  if (v->is_null()) {
    out.reset();
  } else {
    out.emplace(std::move(*v));
  }
  return {};
}

// Where "result" goes: built as a generic value, or, when the caller has a reader of its own,
// handed to it with the cursor on the value.
struct ResultSlot {
  const ResultReader* reader = nullptr;
  bool handed = false;  // a result other than null went to `reader`
};

// "result": null means absent whoever reads it.
ReadResult<void> read_result_member(Reader& r, int depth, std::optional<Value>& out,
                                    ResultSlot& slot) {
  if (!slot.reader || r.peek_token() == 'n') return read_any_member(r, depth, out);
  slot.handed = true;
  return (*slot.reader)(r, depth);
}

// A repeated known member is reported where its colon is due.
ReadResult<void> check_first(Reader& r, bool& seen, std::string_view name) {
  if (seen) {
    r.peek_token();
    return r.error_at_cursor(fmt::format("duplicate field `{}`", name));
  }
  seen = true;
  return r.read_colon();
}

ReadResult<void> skip_member(Reader& r) {
  if (auto c = r.read_colon(); !c) return c.error();
  return r.skip_value();
}

// Sequence form: before each position, whether an element is there (the cursor is then on
// it); when there is none, the closing bracket was taken.
struct Positions {
  Reader& r;
  bool first = true;

  ReadResult<bool> next() {
    if (!first) return r.next_element();
    first = false;
    return r.begin_array();
  }

  // Too few elements: the error comes after the closing bracket.
  ReadError invalid_length(std::size_t n, std::string_view expected) const {
    return r.error_at_cursor(json::invalid_length_message(n, expected));
  }
};

constexpr std::string_view error_struct = "struct JsonRpcError with 3 elements";
constexpr std::string_view response_struct = "struct JsonRpcResponse with 4 elements";

// The error object or array; depth 1 is the envelope around it.
ReadResult<std::optional<JsonRpcError>> read_error_member(Reader& r) {
  constexpr int depth = 2;
  const auto c = r.peek_token();
  JsonRpcError e;
  if (c == '{') {
    bool seen_code = false, seen_message = false, seen_data = false;
    auto walked = r.for_each_member([&](const std::string& key) -> ReadResult<void> {
      if (key == "code") {
        if (auto s = check_first(r, seen_code, key); !s) return s.error();
        auto v = read_i64_member(r);
        if (!v) return v.error();
        e.code = *v;
      } else if (key == "message") {
        if (auto s = check_first(r, seen_message, key); !s) return s.error();
        auto v = read_string_member(r);
        if (!v) return v.error();
        e.message = std::move(*v);
      } else if (key == "data") {
        if (auto s = check_first(r, seen_data, key); !s) return s.error();
        if (auto v = read_any_member(r, depth, e.data); !v) return v.error();
      } else {
        return skip_member(r);
      }
      return {};
    });
    if (!walked) return walked.error();
    if (!seen_code) return r.error_at_cursor(json::missing_field_message("code"));
    if (!seen_message) return r.error_at_cursor(json::missing_field_message("message"));
    return std::optional<JsonRpcError>(std::move(e));
  }
  if (c == '[') {
    Positions p{r};
    auto more = p.next();
    if (!more) return more.error();
    if (!*more) return p.invalid_length(0, error_struct);
    auto code = read_i64_member(r);
    if (!code) return code.error();
    e.code = *code;
    if (more = p.next(); !more) return more.error();
    if (!*more) return p.invalid_length(1, error_struct);
    auto message = read_string_member(r);
    if (!message) return message.error();
    e.message = std::move(*message);
    // "data", last, may be left out.
    if (more = p.next(); !more) return more.error();
    if (*more) {
      if (auto data = read_any_member(r, depth, e.data); !data) return data.error();
      if (auto end = r.end_array(); !end) return end.error();
    }
    return std::optional<JsonRpcError>(std::move(e));
  }
  auto v = r.read_value(depth);
  if (!v) return v.error();
  if (v->is_null()) return std::optional<JsonRpcError>();
  return r.error_at_cursor(json::invalid_type_message(*v, "struct JsonRpcError"));
}

ReadResult<JsonRpcResponse> read_response(Reader& r, ResultSlot& slot) {
  constexpr int depth = 1;
  const auto c = r.peek_token();
  JsonRpcResponse resp;
  if (c == '{') {
    bool seen_jsonrpc = false, seen_result = false, seen_error = false, seen_id = false;
    auto walked = r.for_each_member([&](const std::string& key) -> ReadResult<void> {
      if (key == "jsonrpc") {
        if (auto s = check_first(r, seen_jsonrpc, key); !s) return s.error();
        auto v = read_string_member(r);
        if (!v) return v.error();
        resp.jsonrpc = std::move(*v);
      } else if (key == "result") {
        if (auto s = check_first(r, seen_result, key); !s) return s.error();
        if (auto v = read_result_member(r, depth, resp.result, slot); !v) return v.error();
      } else if (key == "error") {
        if (auto s = check_first(r, seen_error, key); !s) return s.error();
        auto v = read_error_member(r);
        if (!v) return v.error();
        resp.error = std::move(*v);
      } else if (key == "id") {
        if (auto s = check_first(r, seen_id, key); !s) return s.error();
        auto v = read_u64_member(r);
        if (!v) return v.error();
        resp.id = *v;
      } else {
        return skip_member(r);
      }
      return {};
    });
    if (!walked) return walked.error();
    if (!seen_jsonrpc) return r.error_at_cursor(json::missing_field_message("jsonrpc"));
    if (!seen_id) return r.error_at_cursor(json::missing_field_message("id"));
    return resp;
  }
  if (c == '[') {
    Positions p{r};
    auto more = p.next();
    if (!more) return more.error();
    if (!*more) return p.invalid_length(0, response_struct);
    auto jsonrpc = read_string_member(r);
    if (!jsonrpc) return jsonrpc.error();
    resp.jsonrpc = std::move(*jsonrpc);
    // "result" and "error" may be left out; "id", last, may not.
    if (more = p.next(); !more) return more.error();
    if (*more) {
      if (auto result = read_result_member(r, depth, resp.result, slot); !result) {
        return result.error();
      }
      if (more = p.next(); !more) return more.error();
      if (*more) {
        auto error = read_error_member(r);
        if (!error) return error.error();
        resp.error = std::move(*error);
        if (more = p.next(); !more) return more.error();
      }
    }
    if (!*more) return p.invalid_length(3, response_struct);
    auto id = read_u64_member(r);
    if (!id) return id.error();
    resp.id = *id;
    if (auto end = r.end_array(); !end) return end.error();
    return resp;
  }
  auto v = r.read_value(0);
  if (!v) return v.error();
  return r.error_at_cursor(json::invalid_type_message(*v, "struct JsonRpcResponse"));
}

}  // namespace

std::string encode_request(std::string_view method, std::string_view params_json,
                           std::uint64_t id) {
  std::string out;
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

Result<JsonRpcResponse> read_envelope(std::string_view body, ResultSlot& slot) {
  Reader r(body);
  auto resp = read_response(r, slot);
  if (resp) {
    if (auto end = r.end_of_text(); !end) resp = end.error();
  }
  if (!resp) return RpcClientError::deserialization("Failed to parse response: " + resp.error().text());
  return std::move(*resp);
}

// An "error" member decides the outcome, whatever came with it.
std::optional<RpcClientError> error_outcome(JsonRpcResponse& resp) {
  if (!resp.error) return std::nullopt;
  std::optional<std::string> data;
  if (resp.error->data) data = json::write(*resp.error->data);
  return RpcClientError::rpc(resp.error->code, std::move(resp.error->message), std::move(data));
}

RpcClientError neither_result_nor_error() {
  return RpcClientError::invalid_response("Response contains neither result nor error");
}

}  // namespace

Result<JsonRpcResponse> parse_response(std::string_view body) {
  ResultSlot built;
  return read_envelope(body, built);
}

Result<json::Value> decode_response_result(std::string_view body) {
  ResultSlot built;
  auto resp = read_envelope(body, built);
  if (!resp) return resp.error();
  if (auto failed = error_outcome(*resp)) return std::move(*failed);
  if (!resp->result) return neither_result_nor_error();
  return std::move(*resp->result);
}

Result<void> decode_response_with(std::string_view body, const ResultReader& read_result) {
  ResultSlot handed{.reader = &read_result};
  auto resp = read_envelope(body, handed);
  if (!resp) return resp.error();
  if (auto failed = error_outcome(*resp)) return std::move(*failed);
  if (!handed.handed) return neither_result_nor_error();
  return {};
}

Result<void> check_body_utf8(std::string_view body) {
  if (auto e = check_utf8(body)) {
    return RpcClientError::deserialization("Response is not valid UTF-8: " + e->message());
  }
  return {};
}

}  // namespace openrpc
