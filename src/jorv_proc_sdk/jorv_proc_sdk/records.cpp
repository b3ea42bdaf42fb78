/*
 * Converts request parameters and result records to JSON text and back, driven by one table per
 * record that pairs each JSON name with a pointer to member. Encoding enters at encode_params or
 * encode_output and recurses through the write_json overloads by member type. Decoding enters at
 * decode_params or decode_response, where read_record fills a fresh record through the read_json
 * overloads. A failed read comes back as a Fault that gains a path on its way out; decode_params
 * puts that path in its message, decode_response does not. The templates are defined here, so the
 * explicit instantiations at the end are what other translation units link to.
 */
#include "jorv_proc_sdk/records.hpp"

#include <array>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include "openrpc/json.hpp"
#include "openrpc/json_writer.hpp"
#include "openrpc/jsonrpc.hpp"

namespace jorv_proc_sdk {
namespace {

namespace json = openrpc::json;

// One member of a record: its JSON name and where it lives.
template <class R, class T>
struct Member {
  // A view, not a copy: the tables pass string literals, which live as long as the program.
  std::string_view name;
  T R::*ptr;
};

// Deduces R and T from the pointer, so a table row need not spell out the member's type.
template <class R, class T>
constexpr Member<R, T> member(std::string_view name, T R::*ptr) {
  return {name, ptr};
}

// Each record's members, once, in wire order.
template <class R>
struct Record;

template <>
struct Record<ActionDependency> {
  // Shown in type and length messages, as in "expected struct ActionDependency".
  static constexpr std::string_view name = "ActionDependency";
  // Row order matters twice: members are written in this order, and a record given as an array is
  // matched to it by position. Here element 0 goes to action and element 1 to dep_type, so
  // inserting or moving a row changes how arrays are read.
  static constexpr auto members = std::tuple{
      member("action", &ActionDependency::action),
      member("dep_type", &ActionDependency::dep_type),
  };
};

template <>
struct Record<HealthCheckPolicy> {
  static constexpr std::string_view name = "HealthCheckPolicy";
  static constexpr auto members = std::tuple{
      member("interval_ms", &HealthCheckPolicy::interval_ms),
      member("retries", &HealthCheckPolicy::retries),
      member("start_period_ms", &HealthCheckPolicy::start_period_ms),
      member("timeout_ms", &HealthCheckPolicy::timeout_ms),
  };
};

template <>
struct Record<HealthCheck> {
  static constexpr std::string_view name = "HealthCheck";
  static constexpr auto members = std::tuple{
      member("action", &HealthCheck::action),
      member("health_check_policy", &HealthCheck::health_check_policy),
      member("http_url", &HealthCheck::http_url),
      member("openrpc_http_url", &HealthCheck::openrpc_http_url),
      member("openrpc_socket", &HealthCheck::openrpc_socket),
      member("tcp_port", &HealthCheck::tcp_port),
  };
};

template <>
struct Record<KillOther> {
  static constexpr std::string_view name = "KillOther";
  static constexpr auto members = std::tuple{
      member("action", &KillOther::action),
      member("port", &KillOther::port),
      member("process_filters", &KillOther::process_filters),
      member("socket", &KillOther::socket),
  };
};

template <>
struct Record<RetryPolicy> {
  static constexpr std::string_view name = "RetryPolicy";
  static constexpr auto members = std::tuple{
      member("backoff", &RetryPolicy::backoff),
      member("delay_ms", &RetryPolicy::delay_ms),
      member("max_attempts", &RetryPolicy::max_attempts),
      member("max_delay_ms", &RetryPolicy::max_delay_ms),
      member("stability_period_ms", &RetryPolicy::stability_period_ms),
      member("start_timeout_ms", &RetryPolicy::start_timeout_ms),
  };
};

template <>
struct Record<SchedulePolicy> {
  static constexpr std::string_view name = "SchedulePolicy";
  static constexpr auto members = std::tuple{
      member("cron", &SchedulePolicy::cron),
      member("end_time", &SchedulePolicy::end_time),
      member("interval_ms", &SchedulePolicy::interval_ms),
      member("nr_of_instances", &SchedulePolicy::nr_of_instances),
      member("start_time", &SchedulePolicy::start_time),
  };
};

template <>
struct Record<ActionSpec> {
  static constexpr std::string_view name = "ActionSpec";
  static constexpr auto members = std::tuple{
      member("depends_on", &ActionSpec::depends_on),
      member("description", &ActionSpec::description),
      member("dir", &ActionSpec::dir),
      member("env", &ActionSpec::env),
      member("health_checks", &ActionSpec::health_checks),
      member("interpreter", &ActionSpec::interpreter),
      member("is_process", &ActionSpec::is_process),
      member("kill_other", &ActionSpec::kill_other),
      member("log_level_max", &ActionSpec::log_level_max),
      member("name", &ActionSpec::name),
      member("retry_policy", &ActionSpec::retry_policy),
      member("schedule_policy", &ActionSpec::schedule_policy),
      member("script", &ActionSpec::script),
      member("stop_signal", &ActionSpec::stop_signal),
      member("stop_timeout_ms", &ActionSpec::stop_timeout_ms),
      member("tags", &ActionSpec::tags),
      member("timeout_ms", &ActionSpec::timeout_ms),
      member("tty", &ActionSpec::tty),
  };
};

template <>
struct Record<ActionSetParams> {
  static constexpr std::string_view name = "ActionSetParams";
  // Not alphabetical, unlike the ActionSpec table. Parameters may arrive as an array, and then
  // element 0 is read as spec and element 1 as context; sorting the rows would swap them.
  static constexpr auto members = std::tuple{
      member("spec", &ActionSetParams::spec),
      member("context", &ActionSetParams::context),
  };
};

template <>
struct Record<ServiceDependencies> {
  static constexpr std::string_view name = "ServiceDependencies";
  // The string in the row is what appears in JSON, independent of the C++ identifier. That lets
  // requires_ here, and class_ in ServiceSpec, avoid C++ keywords while the JSON keeps the plain
  // words.
  static constexpr auto members = std::tuple{
      member("after", &ServiceDependencies::after),
      member("conflicts", &ServiceDependencies::conflicts),
      member("requires", &ServiceDependencies::requires_),
      member("wants", &ServiceDependencies::wants),
  };
};

template <>
struct Record<ServiceSpec> {
  static constexpr std::string_view name = "ServiceSpec";
  static constexpr auto members = std::tuple{
      member("actions", &ServiceSpec::actions),
      member("class", &ServiceSpec::class_),
      member("critical", &ServiceSpec::critical),
      member("dependencies", &ServiceSpec::dependencies),
      member("description", &ServiceSpec::description),
      member("name", &ServiceSpec::name),
      member("status", &ServiceSpec::status),
  };
};

template <>
struct Record<ServiceConfig> {
  static constexpr std::string_view name = "ServiceConfig";
  static constexpr auto members = std::tuple{
      member("context_name", &ServiceConfig::context_name),
      member("service", &ServiceConfig::service),
  };
};

template <>
struct Record<ServiceSetParams> {
  static constexpr std::string_view name = "ServiceSetParams";
  static constexpr auto members = std::tuple{member("config", &ServiceSetParams::config)};
};

template <>
struct Record<ServiceNameParams> {
  static constexpr std::string_view name = "ServiceNameParams";
  static constexpr auto members = std::tuple{
      member("name", &ServiceNameParams::name),
      member("context", &ServiceNameParams::context),
  };
};

template <>
struct Record<ServiceStopParams> {
  static constexpr std::string_view name = "ServiceStopParams";
  // An array must supply all three elements, with null standing for an absent optional. An object
  // may simply leave an optional out.
  static constexpr auto members = std::tuple{
      member("name", &ServiceStopParams::name),
      member("context", &ServiceStopParams::context),
      member("remove_jobs", &ServiceStopParams::remove_jobs),
  };
};

template <>
struct Record<ActionSetOutput> {
  static constexpr std::string_view name = "ActionSetOutput";
  static constexpr auto members = std::tuple{member("ok", &ActionSetOutput::ok)};
};

template <>
struct Record<ServiceSetOutput> {
  static constexpr std::string_view name = "ServiceSetOutput";
  static constexpr auto members = std::tuple{member("ok", &ServiceSetOutput::ok)};
};

template <>
struct Record<ServiceStopOutput> {
  static constexpr std::string_view name = "ServiceStopOutput";
  static constexpr auto members = std::tuple{
      member("cancelled", &ServiceStopOutput::cancelled),
      member("ok", &ServiceStopOutput::ok),
  };
};

template <>
struct Record<ServiceStatusOutput> {
  static constexpr std::string_view name = "ServiceStatusOutput";
  // A row here is enough to have a member written, read and included in member_names, provided its
  // type has a write_json and a read_json overload.
  static constexpr auto members = std::tuple{
      member("current_run_id", &ServiceStatusOutput::current_run_id),
      member("name", &ServiceStatusOutput::name),
      member("pid", &ServiceStatusOutput::pid),
      member("restarts", &ServiceStatusOutput::restarts),
      member("state", &ServiceStatusOutput::state),
  };
};

template <>
struct Record<ServiceRestartOutput> {
  static constexpr std::string_view name = "ServiceRestartOutput";
  static constexpr auto members = std::tuple{
      member("job_id", &ServiceRestartOutput::job_id),
      member("ok", &ServiceRestartOutput::ok),
  };
};

// True only for types with a Record specialization: the primary template is never defined, so
// naming its members fails for the rest. This keeps the record overloads from competing with those
// for strings, lists and numbers. A specialization must come before the first use of the concept
// on its type, since the answer may not change later.
template <class T>
concept IsRecord = requires { Record<T>::members; };

// Matches only a plain std::optional, without const or reference, which is why read_record strips
// those from the member's type before asking.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- Writing -------------------------------------------------------------------------------

void write_json(std::string& out, const std::string& s) { json::write_string(out, s); }
void write_json(std::string& out, std::int64_t n) { json::write_integer(out, n); }
void write_json(std::string& out, bool b) { json::write_bool(out, b); }
// Declared before the templates that call them, because an unqualified write_json call there must
// see its overload at that point. Argument-dependent lookup does not reach into this unnamed
// namespace, so a later definition alone would not be found. Lists and records can also contain
// each other.
void write_json(std::string& out, const std::map<std::string, std::string>& m);
template <class T>
void write_json(std::string& out, const std::vector<T>& items);
template <IsRecord R>
void write_json(std::string& out, const R& record);

void write_json(std::string& out, const std::map<std::string, std::string>& m) {
  out += '{';
  bool first = true;
  // std::map iterates in key order, so equal maps give equal text. An empty map gives {}.
  for (const auto& [key, value] : m) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, key);
    out += ':';
    json::write_string(out, value);
  }
  out += '}';
}

template <class T>
void write_json(std::string& out, const std::vector<T>& items) {
  out += '[';
  bool first = true;
  for (const T& item : items) {
    if (!first) out += ',';
    first = false;
    write_json(out, item);
  }
  out += ']';
}

// Absent optionals are left out; present ones are written even when empty.
template <class T>
void write_member(std::string& out, bool& first, std::string_view name, const T& value) {
  // Must be decided at compile time: only an optional can be dereferenced this way, and write_json
  // has no overload for optionals.
  if constexpr (IsOptional<T>::value) {
    // An absent member leaves first untouched, so the next one written gets no stray comma. With a
    // absent and b present, the text starts {"b": rather than {,"b":.
    if (value) write_member(out, first, name, *value);
  } else {
    if (!first) out += ',';
    first = false;
    json::write_string(out, name);
    out += ':';
    write_json(out, value);
  }
}

template <IsRecord R>
void write_json(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  // The comma fold runs left to right, which is what makes the output follow the table. All calls
  // share the one first flag.
  std::apply([&](const auto&... m) { (write_member(out, first, m.name, record.*(m.ptr)), ...); },
             Record<R>::members);
  out += '}';
}

// ---- Reading records from a generic value ---------------------------------------------------

// Failures here carry no position: the record is read from a value, not from the text. The
// path names the member at fault, outermost first; result records show only the message.
struct Fault {
  std::string message;
  // Empty while the fault concerns the value being read itself; decode_params relies on this to
  // leave out the prefix.
  std::string path;
};
using Failure = std::optional<Fault>;

Failure fault(std::string message) { return Fault{std::move(message), {}}; }

// Puts `name` in front of the path of a failure that came from inside a member.
Failure within(Failure f, std::string_view name) {
  // Passing an empty Failure through lets callers wrap each read without testing it first. A fault
  // with path "[2].x" wrapped in y becomes "y[2].x", and wrapped again in z becomes "z.y[2].x".
  if (f) f->path = f->path.empty() ? std::string(name)
                   : f->path.front() == '[' ? std::string(name) + f->path
                                            : fmt::format("{}.{}", name, f->path);
  return f;
}

Failure invalid_type(const json::Value& v, std::string_view expected) {
  return fault(fmt::format("invalid type: {}, expected {}", json::describe(v), expected));
}

// Declared early so that the record overload of read_json below is visible to the list and
// optional readers, while read_record's own body can wait until every reader it calls has been
// declared.
template <IsRecord R>
Failure read_record(const json::Value& v, R& out);

template <IsRecord R>
Failure read_json(const json::Value& v, R& out) {
  return read_record(v, out);
}

Failure read_json(const json::Value& v, bool& out) {
  // The match is exact: the number 1 or the string "true" is an invalid type, not a boolean.
  if (const bool* b = v.get_if<bool>()) {
    out = *b;
    return {};
  }
  return invalid_type(v, "a boolean");
}

Failure read_json(const json::Value& v, std::int64_t& out) {
  // An integer may be held as signed or unsigned, so both are tried. A floating-point value
  // matches neither and is reported as an invalid type, even if it is whole.
  if (const auto* n = v.get_if<std::int64_t>()) {
    out = *n;
    return {};
  }
  if (const auto* n = v.get_if<std::uint64_t>()) {
    // The limit is cast to unsigned so that both sides compare in the same type. Without the
    // check, 9223372036854775808 would be cast to -9223372036854775808 and stored without an
    // error.
    if (*n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fault(fmt::format("invalid value: integer `{}`, expected i64", *n));
    }
    out = static_cast<std::int64_t>(*n);
    return {};
  }
  return invalid_type(v, "i64");
}

Failure read_json(const json::Value& v, std::string& out) {
  if (const auto* s = v.get_if<std::string>()) {
    out = *s;
    return {};
  }
  return invalid_type(v, "a string");
}

template <class T>
Failure read_json(const json::Value& v, std::vector<T>& out) {
  const auto* array = v.get_if<json::Array>();
  if (!array) return invalid_type(v, "a sequence");
  // push_back only adds, so clearing makes the result replace what out held. After a failure, out
  // keeps the elements read before the bad one; the decode functions then return the error and
  // drop the record.
  out.clear();
  for (std::size_t i = 0; i < array->size(); ++i) {
    // A new item for each element: an optional member left out of one object must not keep the
    // value from the object before it.
    T item{};
    if (auto f = read_json((*array)[i], item)) return within(std::move(f), fmt::format("[{}]", i));
    out.push_back(std::move(item));
  }
  return {};
}

Failure read_json(const json::Value& v, std::map<std::string, std::string>& out) {
  const auto* object = v.get_if<json::Object>();
  if (!object) return invalid_type(v, "a map");
  out.clear();
  // Values must be strings. The first one that is not ends the read, and its key becomes the path.
  for (const auto& [key, value] : *object) {
    std::string text;
    if (auto f = read_json(value, text)) return within(std::move(f), key);
    out.emplace(key, std::move(text));
  }
  return {};
}

// null means absent for an optional member.
template <class T>
Failure read_json(const json::Value& v, std::optional<T>& out) {
  // Checked before the inner read, since the readers for plain types refuse null. A required
  // member set to null therefore fails with an invalid type, not as a missing field.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Read into a local first, so a failed read leaves out as it was.
  T value{};
  if (auto f = read_json(v, value)) return f;
  out = std::move(value);
  return {};
}

// Fills out in place and accepts an object, matched by name, or an array, matched by position.
// Members are stored as they are read, so after a failure out may be partly filled and must not be
// used.
template <IsRecord R>
Failure read_record(const json::Value& v, R& out) {
  constexpr auto& members = Record<R>::members;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(members)>>;
  Failure failure;

  // Every table row has its own type, so the rows are visited by a fold that calls a generic
  // lambda, not by a loop. The fold cannot break out early, hence the failure checks inside each
  // callback.
  const auto for_each_member = [&](auto&& f) {
    std::apply([&](const auto&... m) { (f(m), ...); }, members);
  };

  if (const auto* object = v.get_if<json::Object>()) {
    // Types of the present members first, then the missing required ones, both in table order.
    for_each_member([&](const auto& m) {
      if (failure) return;
      // Looking up each table name in the object, not the reverse, makes key order irrelevant and
      // leaves unknown keys ignored. With a required spec missing and a context of the wrong type,
      // the fault reported is context's, because missing members wait for the second pass.
      if (auto it = object->find(m.name); it != object->end()) {
        failure = within(read_json(it->second, out.*(m.ptr)), m.name);
      }
    });
    for_each_member([&](const auto& m) {
      using T = std::remove_cvref_t<decltype(out.*(m.ptr))>;
      // An absent optional is no fault and keeps what out already held, so callers pass a freshly
      // initialised record. A key that is present with null counts as contained here.
      if (failure || IsOptional<T>::value || object->contains(m.name)) return;
      failure = fault(fmt::format("missing field `{}`", m.name));
    });
    return failure;
  }

  if (const auto* array = v.get_if<json::Array>()) {
    std::size_t i = 0;
    for_each_member([&](const auto& m) {
      if (!failure && i < array->size()) {
        failure = within(read_json((*array)[i], out.*(m.ptr)), m.name);
      }
      // Advances even when the element was skipped, so that the index stays in step with the
      // table.
      ++i;
    });
    if (failure) return failure;
    // Checked only after the elements that are there have been read, so a wrong type in a short
    // array is reported before its length. An empty array for ServiceSetParams gives "invalid
    // length 0, expected struct ServiceSetParams with 1 element".
    if (array->size() < count) {
      return fault(fmt::format("invalid length {}, expected struct {} with {} element{}",
                               array->size(), Record<R>::name, count, count == 1 ? "" : "s"));
    }
    // Extra elements are refused, although extra keys in an object are ignored.
    if (array->size() > count) {
      return fault(
          fmt::format("invalid length {}, expected fewer elements in array", array->size()));
    }
    return failure;
  }

  return invalid_type(v, fmt::format("struct {}", Record<R>::name));
}

}  // namespace

template <class Params>
std::string encode_params(const Params& p) {
  std::string out;
  write_json(out, p);
  return out;
}

// The JSON names of a record's members: all a result record reads of an object result.
template <IsRecord R>
constexpr auto member_names() {
  // The array's size comes from the pack, so it follows the table without a separate count.
  return std::apply([](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; },
                    Record<R>::members);
}

template <class Output>
openrpc::Result<Output> decode_response(std::string_view body) {
  // Built at compile time from the same table that read_record walks, so the names passed on and
  // the names looked up cannot drift apart.
  static constexpr auto names = member_names<Output>();
  auto result = openrpc::decode_response_result(body, names);
  // An error from this step is returned unchanged; only a result that does not fit the record
  // becomes a deserialization error below.
  if (!result) return result.error();
  Output out{};
  if (auto failure = read_record(*result, out)) {
    return openrpc::RpcClientError::deserialization("Failed to deserialize result: " +
                                                    failure->message);
  }
  return out;
}

// Boost.System calls this by argument-dependent lookup when value() is called on a result that
// holds a ParamsError. The name, the parameters and the namespace of ParamsError must therefore
// stay as they are. Passing loc on makes the exception carry the caller's position.
void throw_exception_from_error(const ParamsError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

template <class Params>
boost::system::result<Params, ParamsError> decode_params(const json::Value& value) {
  Params out{};
  if (auto failure = read_record(value, out)) {
    // The path is empty when the parameters as a whole are at fault, such as a wrong length or a
    // missing top-level field. A field x missing inside spec gives "spec: missing field `x`".
    if (failure->path.empty()) return ParamsError{std::move(failure->message)};
    return ParamsError{fmt::format("{}: {}", failure->path, failure->message)};
  }
  return out;
}

template <class Output>
std::string encode_output(const Output& o) {
  std::string out;
  write_json(out, o);
  return out;
}

// A parameter record needs an entry here and one under decode_params; without them, callers in
// other translation units fail to link. Records that appear only inside others, such as
// ActionSpec, are instantiated along with them.
template std::string encode_params(const ActionSetParams&);
template std::string encode_params(const ServiceSetParams&);
template std::string encode_params(const ServiceNameParams&);
template std::string encode_params(const ServiceStopParams&);
template openrpc::Result<ActionSetOutput> decode_response(std::string_view);
template openrpc::Result<ServiceSetOutput> decode_response(std::string_view);
template openrpc::Result<ServiceStopOutput> decode_response(std::string_view);
template openrpc::Result<ServiceStatusOutput> decode_response(std::string_view);
template openrpc::Result<ServiceRestartOutput> decode_response(std::string_view);
template boost::system::result<ActionSetParams, ParamsError> decode_params(const json::Value&);
template boost::system::result<ServiceSetParams, ParamsError> decode_params(const json::Value&);
template boost::system::result<ServiceNameParams, ParamsError> decode_params(const json::Value&);
template boost::system::result<ServiceStopParams, ParamsError> decode_params(const json::Value&);
// Result records likewise need both an encode_output entry here and a decode_response entry above.
template std::string encode_output(const ActionSetOutput&);
template std::string encode_output(const ServiceSetOutput&);
template std::string encode_output(const ServiceStopOutput&);
template std::string encode_output(const ServiceStatusOutput&);
template std::string encode_output(const ServiceRestartOutput&);

}  // namespace jorv_proc_sdk
