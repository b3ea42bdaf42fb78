#include "jorv_proc_dev/rpc.hpp"

#include <optional>

#include <fmt/format.h>

#include "jorv_proc_sdk/supervisor_records.hpp"
#include "openrpc/json.hpp"
#include "openrpc/json_reader.hpp"
#include "openrpc/json_writer.hpp"
#include "openrpc/jsonrpc.hpp"

namespace jorv_proc_dev {
namespace {

namespace json = openrpc::json;
using namespace jorv_proc_sdk;

std::string respond(const json::Value& id, std::string_view member, std::string_view value) {
  std::string out = R"({"jsonrpc":"2.0",")";
  out += member;
  out += "\":";
  out += value;
  out += ",\"id\":";
  json::write_value(out, id);
  out += '}';
  return out;
}

std::string error_response(const json::Value& id, std::int64_t code, std::string_view message) {
  std::string error = "{\"code\":";
  json::write_integer(error, code);
  error += ",\"message\":";
  json::write_string(error, message);
  error += '}';
  return respond(id, "error", error);
}

// The result record's JSON, or the refusal as an error object.
template <class Output>
std::string answer(const json::Value& id, const Outcome<Output>& outcome) {
  if (!outcome) return error_response(id, outcome.error().code, outcome.error().message);
  return respond(id, "result", encode_output(*outcome));
}

template <class Params>
std::optional<Params> params_of(const json::Value& params, std::string& fault) {
  auto decoded = decode_params<Params>(params);
  if (!decoded) {
    fault = "Invalid params: " + decoded.error().message;
    return std::nullopt;
  }
  return std::move(*decoded);
}

// The answer to a well-formed request for `method`.
std::string call(const std::string& method, const json::Value& params, const json::Value& id,
                 Supervisor& supervisor) {
  std::string fault;
  const auto refused = [&] { return error_response(id, invalid_params, fault); };
  if (method == "action.set") {
    auto p = params_of<ActionSetParams>(params, fault);
    if (!p) return refused();
    auto r = supervisor.action_set(std::move(p->spec));
    if (!r) return error_response(id, r.error().code, r.error().message);
    return answer(id, Outcome<ActionSetOutput>(ActionSetOutput{.ok = true}));
  }
  if (method == "service.set") {
    auto p = params_of<ServiceSetParams>(params, fault);
    if (!p) return refused();
    supervisor.service_set(std::move(p->config));
    return answer(id, Outcome<ServiceSetOutput>(ServiceSetOutput{.ok = true}));
  }
  if (method == "service.restart") {
    auto p = params_of<ServiceNameParams>(params, fault);
    if (!p) return refused();
    auto job = supervisor.restart(p->name);
    if (!job) return error_response(id, job.error().code, job.error().message);
    return answer(id, Outcome<ServiceRestartOutput>(ServiceRestartOutput{.job_id = *job, .ok = true}));
  }
  if (method == "service.status") {
    auto p = params_of<ServiceNameParams>(params, fault);
    if (!p) return refused();
    return answer(id, supervisor.status(p->name));
  }
  if (method == "service.stop") {
    auto p = params_of<ServiceStopParams>(params, fault);
    if (!p) return refused();
    auto cancelled = supervisor.stop(p->name);
    if (!cancelled) return error_response(id, cancelled.error().code, cancelled.error().message);
    return answer(id, Outcome<ServiceStopOutput>(ServiceStopOutput{.cancelled = *cancelled, .ok = true}));
  }
  return error_response(id, method_not_found, fmt::format("Method not found: {}", method));
}

}  // namespace

std::string handle_request(std::string_view body, Supervisor& supervisor) {
  const json::Value no_id;
  if (auto utf8 = openrpc::check_body_utf8(body); !utf8) {
    return error_response(no_id, parse_error, "Parse error: request body is not valid UTF-8");
  }
  auto parsed = json::read(body);
  if (!parsed) return error_response(no_id, parse_error, "Parse error: " + parsed.error().text());

  const auto* request = parsed->get_if<json::Object>();
  if (!request) {
    return error_response(no_id, invalid_request,
                          "Invalid Request: expected one request object (batches are not served)");
  }
  const auto member = [&](std::string_view name) -> const json::Value* {
    auto it = request->find(name);
    return it == request->end() ? nullptr : &it->second;
  };
  const json::Value* id = member("id");
  if (id && !id->is_null() && !id->get_if<std::string>() && !id->get_if<std::uint64_t>() &&
      !id->get_if<std::int64_t>()) {
    return error_response(no_id, invalid_request, "Invalid Request: \"id\" must be a number or a string");
  }
  const json::Value& reply_id = id ? *id : no_id;
  const json::Value* version = member("jsonrpc");
  if (!version || version->get_if<std::string>() == nullptr ||
      *version->get_if<std::string>() != "2.0") {
    return error_response(reply_id, invalid_request, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }
  const json::Value* method = member("method");
  if (!method || !method->get_if<std::string>()) {
    return error_response(reply_id, invalid_request, "Invalid Request: \"method\" must be a string");
  }
  const json::Value empty_params = json::Object{};
  const json::Value* params = member("params");
  std::string response =
      call(*method->get_if<std::string>(), params ? *params : empty_params, reply_id, supervisor);
  // A notification is carried out but not answered.
  if (!id) return {};
  return response;
}

}  // namespace jorv_proc_dev
