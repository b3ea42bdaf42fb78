/*
 * Turns one JSON-RPC request body into one response body. handle_request checks the encoding, has
 * read_request pick the members out of the body, then judges id, version and method in that order
 * before handing over to call. There the params text is decoded into the record the method takes,
 * the supervisor is run, and its result or refusal is encoded. Nothing is kept here between
 * requests; what carries over lives in the Supervisor passed in. The params text is a view into
 * the body, so the body must stay alive until the answer is built.
 */
#include "jorv_proc_dev/rpc.hpp"

#include <optional>

#include <fmt/format.h>

#include "jorv_proc_sdk/supervisor_records.hpp"
#include "openrpc/json.hpp"
#include "openrpc/json_reader.hpp"
#include "openrpc/jsonrpc.hpp"

namespace jorv_proc_dev {
namespace {

namespace json = openrpc::json;
using namespace jorv_proc_sdk;
using openrpc::encode_error_response;
using openrpc::encode_result_response;

// The supervisor's own code and message go out unchanged, so an unknown service reaches the client
// as -32000 and not as a code chosen here.
std::string refusal(const Refusal& refused, const json::Value& id) {
  return encode_error_response(refused.code, refused.message, id);
}

// The result record's JSON, or the refusal as an error object.
template <class Output>
std::string answer(const json::Value& id, const Outcome<Output>& outcome) {
  if (!outcome) return refusal(outcome.error(), id);
  return encode_result_response(encode_output(*outcome), id);
}

// `fault` is written only when the result is empty, so callers may read it only then.
template <class Params>
std::optional<Params> params_of(std::string_view params, std::string& fault) {
  auto decoded = decode_params<Params>(params);
  if (!decoded) {
    fault = "Invalid params: " + decoded.error().message;
    return std::nullopt;
  }
  return std::move(*decoded);
}

// The answer to a well-formed request for `method`.
std::string call(const std::string& method, std::string_view params, const json::Value& id,
                 Supervisor& supervisor) {
  std::string fault;
  // Captures by reference, so it sees the text params_of has put into `fault` by the time it is
  // called.
  const auto refused = [&] { return encode_error_response(invalid_params, fault, id); };
  if (method == "action.set") {
    auto p = params_of<ActionSetParams>(params, fault);
    if (!p) return refused();
    auto r = supervisor.action_set(std::move(p->spec));
    if (!r) return refusal(r.error(), id);
    return answer(id, Outcome<ActionSetOutput>(ActionSetOutput{.ok = true}));
  }
  if (method == "service.set") {
    auto p = params_of<ServiceSetParams>(params, fault);
    if (!p) return refused();
    auto r = supervisor.service_set(std::move(p->config));
    if (!r) return refusal(r.error(), id);
    return answer(id, Outcome<ServiceSetOutput>(ServiceSetOutput{.ok = true}));
  }
  if (method == "service.restart") {
    auto p = params_of<ServiceNameParams>(params, fault);
    if (!p) return refused();
    auto job = supervisor.restart(p->name);
    if (!job) return refusal(job.error(), id);
    return answer(id, Outcome<ServiceRestartOutput>(ServiceRestartOutput{.job_id = *job, .ok = true}));
  }
  if (method == "service.status") {
    auto p = params_of<ServiceNameParams>(params, fault);
    if (!p) return refused();
    // The supervisor already returns the output record here, so its outcome is passed on whole,
    // refusal included.
    return answer(id, supervisor.status(p->name));
  }
  if (method == "service.stop") {
    auto p = params_of<ServiceStopParams>(params, fault);
    if (!p) return refused();
    auto cancelled = supervisor.stop(p->name);
    if (!cancelled) return refusal(cancelled.error(), id);
    return answer(id, Outcome<ServiceStopOutput>(ServiceStopOutput{.cancelled = *cancelled, .ok = true}));
  }
  // This supervisor's own extension, for `jorv_proc_dev status`.
  if (method == "jorv_proc_dev.status") {
    auto p = params_of<DevStatusParams>(params, fault);
    if (!p) return refused();
    auto services = supervisor.snapshot(p->name);
    if (!services) return refusal(services.error(), id);
    return answer(id, Outcome<DevStatusOutput>(DevStatusOutput{.services = std::move(*services)}));
  }
  // Params are not decoded on this path, so an unknown method with unusable params is still
  // reported as method not found.
  return encode_error_response(method_not_found, fmt::format("Method not found: {}", method), id);
}

// The request's members, read straight from the body; a repeated name's last value counts.
// "params" is kept as its text, to be read once the method says as what.
struct Request {
  // An empty optional means the member was absent, which differs from a present null: `"id":null`
  // is answered, while no id makes a notification.
  std::optional<json::Value> jsonrpc, method, id;
  // The default lets a request without params decode like an empty object, so service.stop then
  // reports the missing `name`.
  std::string_view params = "{}";
};

// The whole body is checked as one JSON value before anything in it is judged; the error
// says why it is none. Anything but an object is answered as a batch.
json::ReadResult<std::optional<Request>> read_request(std::string_view body) {
  json::Reader r(body);
  if (r.peek_token() != '{') {
    // `hello` fails here as a parse error, while `[]` passes both checks and yields the empty
    // optional, which the caller answers as an invalid request.
    if (auto checked = r.check_value(0); !checked) return checked.error();
    if (auto end = r.end_of_text(); !end) return end.error();
    return std::optional<Request>();
  }
  Request request;
  auto walked = r.for_each_member(0, [&](const std::string& key) -> json::ReadResult<void> {
    if (auto colon = r.read_colon(); !colon) return colon;
    std::optional<json::Value>* kept = key == "jsonrpc" ? &request.jsonrpc
                                       : key == "method" ? &request.method
                                       : key == "id"     ? &request.id
                                                         : nullptr;
    if (kept) {
      auto v = r.read_value(1);
      if (!v) return v.error();
      // emplace replaces an earlier value, so `{"id":1,"id":2}` is answered with id 2.
      kept->emplace(std::move(*v));
      return {};
    }
    // The offsets around the check delimit the value's text. In `{"params":{"name":"svc"}}` the
    // value starts at 10 and ends at 24, so 14 characters are kept. Members with other names are
    // checked the same way and then dropped.
    const std::size_t start = r.offset();
    if (auto checked = r.check_value(1); !checked) return checked;
    if (key == "params") request.params = body.substr(start, r.offset() - start);
    return {};
  });
  if (!walked) return walked.error();
  if (auto end = r.end_of_text(); !end) return end.error();
  return std::optional<Request>(std::move(request));
}

}  // namespace

std::string handle_request(std::string_view body, Supervisor& supervisor) {
  // Stands in for the id, as null, in answers given before a usable one is known.
  const json::Value no_id;
  if (auto utf8 = openrpc::check_body_utf8(body); !utf8) {
    return encode_error_response(parse_error, "Parse error: request body is not valid UTF-8",
                                 no_id);
  }
  auto parsed = read_request(body);
  if (!parsed) {
    return encode_error_response(parse_error, "Parse error: " + parsed.error().text(), no_id);
  }
  // The outer result fails on text that is not JSON; the inner optional is empty for valid JSON
  // that is not an object. The two get different error codes.
  if (!*parsed) {
    return encode_error_response(
        invalid_request, "Invalid Request: expected one request object (batches are not served)",
        no_id);
  }
  const Request& request = **parsed;
  const auto& id = request.id;
  // Judged before version and method so that their errors can carry the caller's id. An explicit
  // null passes; `[1]` is refused and answered with a null id.
  if (id && !id->is_null() && !id->get_if<std::string>() && !id->get_if<std::uint64_t>() &&
      !id->get_if<std::int64_t>()) {
    return encode_error_response(invalid_request,
                                 "Invalid Request: \"id\" must be a number or a string", no_id);
  }
  const json::Value& reply_id = id ? *id : no_id;
  const auto& version = request.jsonrpc;
  // This error and the next are answered even without an id, since only requests that reach call
  // are treated as notifications.
  if (!version || version->get_if<std::string>() == nullptr ||
      *version->get_if<std::string>() != "2.0") {
    return encode_error_response(invalid_request, "Invalid Request: \"jsonrpc\" must be \"2.0\"",
                                 reply_id);
  }
  const auto& method = request.method;
  if (!method || !method->get_if<std::string>()) {
    return encode_error_response(invalid_request, "Invalid Request: \"method\" must be a string",
                                 reply_id);
  }
  // Runs before the id is looked at, so a notification takes effect; its errors are dropped along
  // with its result.
  std::string response = call(*method->get_if<std::string>(), request.params, reply_id, supervisor);
  // A notification is carried out but not answered.
  if (!id) return {};
  return response;
}

}  // namespace jorv_proc_dev
