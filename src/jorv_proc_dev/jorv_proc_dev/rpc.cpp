/*
 * Turns one JSON-RPC request body into the text of its response by running the named method on the
 * Supervisor. The body is checked and split into its members first, with the params kept as raw
 * text, because the record to read them as depends on the method. A table then maps the method
 * name to a handler that decodes the params, calls the supervisor and encodes the result. Refusals
 * travel back as values and become error responses with a numeric code in one place, so handlers
 * never build responses themselves.
 */
#include "jorv_proc_dev/rpc.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "jorv_proc_dev/shown_members.hpp"
#include "jorv_proc_sdk/supervisor_records.hpp"
#include "openrpc/json.hpp"
#include "openrpc/json_reader.hpp"
#include "openrpc/jsonrpc.hpp"

namespace jorv_proc_dev {
namespace {

namespace json = openrpc::json;
using jorv_proc_sdk::ActionSetOutput;
using jorv_proc_sdk::ActionSetParams;
using jorv_proc_sdk::DevRestartActionParams;
using jorv_proc_sdk::DevStatusOutput;
using jorv_proc_sdk::DevStatusParams;
using jorv_proc_sdk::ServiceNameParams;
using jorv_proc_sdk::ServiceRestartOutput;
using jorv_proc_sdk::ServiceSetOutput;
using jorv_proc_sdk::ServiceSetParams;
using jorv_proc_sdk::ServiceStopOutput;
using jorv_proc_sdk::ServiceStopParams;
using openrpc::encode_error_response;

// What a method answers: its result as JSON text, or why it refuses.
using Handler = Outcome<std::string> (*)(std::string_view params, Supervisor& supervisor);

// The handler that reads the params as `Params` and gives them to `Call`, a lambda without
// captures from (Supervisor&, Params) to an Outcome of the method's result record.
template <class Params, class Call>
constexpr Handler serve(Call) {
  // Without captures this lambda converts to the plain function pointer that Handler is. Call
  // therefore cannot be carried along as a value; it is created anew from its type below, which is
  // why it may not capture either.
  return [](std::string_view text, Supervisor& supervisor) -> Outcome<std::string> {
    auto params = jorv_proc_sdk::decode_params<Params>(text);
    if (!params) {
      return Refusal{RefusalKind::invalid_params, "Invalid params: " + params.error().message};
    }
    auto output = Call{}(supervisor, std::move(*params));
    // The supervisor's refusal is passed on with its kind intact, since call() derives the error
    // code from that kind.
    if (!output) return output.error();
    return jorv_proc_sdk::encode_output(*output);
  };
}

struct Method {
  std::string_view name;
  Handler handler;
};

// Every method served, with what it calls.
constexpr Method methods[] = {
    {"action.set",
     serve<ActionSetParams>([](Supervisor& s, ActionSetParams p) -> Outcome<ActionSetOutput> {
       if (auto set = s.action_set(std::move(p.spec), std::move(p.context)); !set) {
         return set.error();
       }
       return ActionSetOutput{.ok = true};
     })},
    {"service.set",
     serve<ServiceSetParams>([](Supervisor& s, ServiceSetParams p) -> Outcome<ServiceSetOutput> {
       if (auto set = s.service_set(std::move(p.config)); !set) return set.error();
       return ServiceSetOutput{.ok = true};
     })},
    {"service.restart",
     serve<ServiceNameParams>(
         [](Supervisor& s, ServiceNameParams p) -> Outcome<ServiceRestartOutput> {
           auto job = s.restart(p.name, p.context);
           if (!job) return job.error();
           return ServiceRestartOutput{.job_id = *job, .ok = true};
         })},
    {"service.status",
     serve<ServiceNameParams>(
         [](Supervisor& s, ServiceNameParams p) { return s.status(p.name, p.context); })},
    {"service.stop",
     serve<ServiceStopParams>([](Supervisor& s, ServiceStopParams p) -> Outcome<ServiceStopOutput> {
       auto cancelled = s.stop(p.name, p.context);
       if (!cancelled) return cancelled.error();
       // Reached only after the stop went through, so a refused stop logs no note. The note goes
       // to the log alone and leaves the answer unchanged.
       if (auto note = remove_jobs_note(p.name, p.remove_jobs)) {
         spdlog::log(note->level, "{}", note->line);
       }
       return ServiceStopOutput{.cancelled = *cancelled, .ok = true};
     })},
    // This supervisor's own extension, for `jorv_proc_dev status`.
    {"jorv_proc_dev.status",
     serve<DevStatusParams>([](Supervisor& s, DevStatusParams p) -> Outcome<DevStatusOutput> {
       auto services = s.snapshot(p.name);
       if (!services) return services.error();
       return DevStatusOutput{.services = std::move(*services)};
     })},
    // And for `jorv_proc_dev restart SERVICE/ACTION`.
    {"jorv_proc_dev.restart_action",
     serve<DevRestartActionParams>(
         [](Supervisor& s, DevRestartActionParams p) -> Outcome<ServiceRestartOutput> {
           auto job = s.restart_action(p.service, p.action);
           if (!job) return job.error();
           return ServiceRestartOutput{.job_id = *job, .ok = true};
         })},
};

// The answer to a well-formed request for `method`.
std::string call(const std::string& method, std::string_view params, const json::Value& id,
                 Supervisor& supervisor) {
  // Names are compared whole and case-sensitively, so "Service.stop" is not found.
  const auto served = std::find_if(std::begin(methods), std::end(methods),
                                   [&](const Method& m) { return m.name == method; });
  if (served == std::end(methods)) {
    return encode_error_response(openrpc::method_not_found,
                                 fmt::format("Method not found: {}", method), id);
  }
  const auto answer = served->handler(params, supervisor);
  if (!answer) {
    return encode_error_response(error_code(answer.error().kind), answer.error().message, id);
  }
  return openrpc::encode_result_response(*answer, id);
}

// The request's members, read straight from the body; a repeated name's last value counts.
// "params" is kept as its text, to be read once the method says as what.
struct Request {
  // An empty optional means the member was absent, which differs from a JSON null: without "id"
  // the request is a notification, while "id": null still gets a response. The params default lets
  // a request that omits them be decoded as an empty object. When present they are a view into the
  // body, so the body must outlive this record.
  std::optional<json::Value> jsonrpc, method, id;
  std::string_view params = "{}";
};

// The whole body is checked as one JSON value before anything in it is judged; the error
// says why it is none. Anything but an object is answered as a batch.
json::ReadResult<std::optional<Request>> read_request(std::string_view body) {
  json::Reader r(body);
  if (r.peek_token() != '{') {
    // Even a body that will be turned down is parsed to its end, so a malformed array such as [1,
    // is a parse error, whereas a well-formed [1] yields the empty optional and becomes an invalid
    // request.
    if (auto checked = r.check_value(0); !checked) return checked.error();
    if (auto end = r.end_of_text(); !end) return end.error();
    return std::optional<Request>();
  }
  Request request;
  auto walked = r.for_each_member(0, [&](const std::string& key) -> json::ReadResult<void> {
    if (auto colon = r.read_colon(); !colon) return colon;
    // Null for "params" and for unknown names, which are checked as JSON but not stored; unknown
    // members are thus ignored rather than refused.
    std::optional<json::Value>* kept = key == "jsonrpc" ? &request.jsonrpc
                                       : key == "method" ? &request.method
                                       : key == "id"     ? &request.id
                                                         : nullptr;
    if (kept) {
      auto v = r.read_value(1);
      if (!v) return v.error();
      kept->emplace(std::move(*v));
      return {};
    }
    // The offsets before and after the check delimit the value's text, so the start has to be
    // taken before check_value() moves the reader on.
    const std::size_t start = r.offset();
    if (auto checked = r.check_value(1); !checked) return checked;
    if (key == "params") request.params = body.substr(start, r.offset() - start);
    return {};
  });
  if (!walked) return walked.error();
  // Text left over after the closing brace makes the whole body a parse error, even though the
  // object itself was read.
  if (auto end = r.end_of_text(); !end) return end.error();
  return std::optional<Request>(std::move(request));
}

}  // namespace

// Maps a refusal to the code sent to the client. The explicit numbers lie in the range JSON-RPC
// leaves to servers for their own errors, and clients may tell refusals apart by them, so existing
// ones should stay put. A kind without a case of its own would also be reported as invalid params.
std::int64_t error_code(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::unknown_service: return -32000;
    case RefusalKind::unknown_action: return -32001;
    case RefusalKind::shutting_down: return -32002;
    case RefusalKind::limit_reached: return -32003;
    case RefusalKind::dependency_cycle: return -32004;
    case RefusalKind::not_running: return -32005;
    case RefusalKind::ambiguous_service:  // the params do not say which service
    case RefusalKind::invalid_params: break;
  }
  return openrpc::invalid_params;
}

// Answers one body, or returns an empty string when there is nothing to send back. The checks go
// from the outside in: encoding, JSON syntax, object, id, version, method. The id is settled
// before the version and method so that their errors can already carry it.
std::string handle_request(std::string_view body, Supervisor& supervisor) {
  const json::Value no_id;
  if (auto utf8 = openrpc::check_body_utf8(body); !utf8) {
    return encode_error_response(openrpc::parse_error,
                                 "Parse error: request body is not valid UTF-8", no_id);
  }
  auto parsed = read_request(body);
  if (!parsed) {
    return encode_error_response(openrpc::parse_error, "Parse error: " + parsed.error().text(),
                                 no_id);
  }
  if (!*parsed) {
    return encode_error_response(
        openrpc::invalid_request,
        "Invalid Request: expected one request object (batches are not served)", no_id);
  }
  const Request& request = **parsed;
  const auto& id = request.id;
  // A value of another type, such as true or an object, is refused and not echoed: that response
  // goes out with no_id.
  if (id && !id->is_null() && !id->get_if<std::string>() && !id->get_if<std::uint64_t>() &&
      !id->get_if<std::int64_t>()) {
    return encode_error_response(openrpc::invalid_request,
                                 "Invalid Request: \"id\" must be a number or a string", no_id);
  }
  // Stands in for an absent id too, so a request lacking both "id" and a valid "jsonrpc" is still
  // answered with an error; only well-formed notifications stay silent.
  const json::Value& reply_id = id ? *id : no_id;
  const auto& version = request.jsonrpc;
  if (!version || version->get_if<std::string>() == nullptr ||
      *version->get_if<std::string>() != "2.0") {
    return encode_error_response(openrpc::invalid_request,
                                 "Invalid Request: \"jsonrpc\" must be \"2.0\"", reply_id);
  }
  const auto& method = request.method;
  if (!method || !method->get_if<std::string>()) {
    return encode_error_response(openrpc::invalid_request,
                                 "Invalid Request: \"method\" must be a string", reply_id);
  }
  // Runs before the notification test because the method must take effect either way. For a
  // notification the errors are discarded along with the result, including an unknown method or
  // refused params.
  std::string response = call(*method->get_if<std::string>(), request.params, reply_id, supervisor);
  // A notification is carried out but not answered.
  if (!id) return {};
  return response;
}

}  // namespace jorv_proc_dev
