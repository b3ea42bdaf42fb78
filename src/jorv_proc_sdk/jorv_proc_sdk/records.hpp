// The supervisor's params and result records, with their JSON form.
//
// Each record's members are named as their JSON members and declared once, in wire order, in
// records.cpp; one encoder and one decoder walk those declarations. Every member has a default
// initializer, so designated initializers may leave any of them out.
//   std::string params = encode_params(ServiceNameParams{.name = "jorv_biz"});
//   auto status = decode_response<ServiceStatusOutput>(body);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "openrpc/error.hpp"
#include "openrpc/json.hpp"

namespace jorv_proc_sdk {

struct ActionDependency {
  std::string action{};
  std::optional<std::string> dep_type{};
  friend bool operator==(const ActionDependency&, const ActionDependency&) = default;
};

struct HealthCheckPolicy {
  std::optional<std::int64_t> interval_ms{};
  std::optional<std::int64_t> retries{};
  std::optional<std::int64_t> start_period_ms{};
  std::optional<std::int64_t> timeout_ms{};
  friend bool operator==(const HealthCheckPolicy&, const HealthCheckPolicy&) = default;
};

struct HealthCheck {
  std::optional<std::string> action{};
  std::optional<HealthCheckPolicy> health_check_policy{};
  std::optional<std::string> http_url{};
  std::optional<std::string> openrpc_http_url{};
  std::optional<std::string> openrpc_socket{};
  std::optional<std::int64_t> tcp_port{};
  friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};

struct KillOther {
  std::optional<std::string> action{};
  std::optional<std::vector<std::int64_t>> port{};
  std::optional<std::vector<std::string>> process_filters{};
  std::optional<std::vector<std::string>> socket{};
  friend bool operator==(const KillOther&, const KillOther&) = default;
};

struct RetryPolicy {
  std::optional<bool> backoff{};
  std::optional<std::int64_t> delay_ms{};
  std::optional<std::int64_t> max_attempts{};
  std::optional<std::int64_t> max_delay_ms{};
  std::optional<std::int64_t> stability_period_ms{};
  std::optional<std::int64_t> start_timeout_ms{};
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

struct SchedulePolicy {
  std::optional<std::string> cron{};
  std::optional<std::int64_t> end_time{};
  std::optional<std::int64_t> interval_ms{};
  std::optional<std::int64_t> nr_of_instances{};
  std::optional<std::int64_t> start_time{};
  friend bool operator==(const SchedulePolicy&, const SchedulePolicy&) = default;
};

struct ActionSpec {
  std::optional<std::vector<ActionDependency>> depends_on{};
  std::optional<std::string> description{};
  std::optional<std::string> dir{};
  // Written in key order; the supervisor does not depend on the order.
  std::optional<std::map<std::string, std::string>> env{};
  std::optional<std::vector<HealthCheck>> health_checks{};
  std::optional<std::string> interpreter{};
  std::optional<bool> is_process{};
  std::optional<KillOther> kill_other{};
  std::optional<std::int64_t> log_level_max{};
  std::string name{};
  std::optional<RetryPolicy> retry_policy{};
  std::optional<SchedulePolicy> schedule_policy{};
  std::string script{};
  std::optional<std::string> stop_signal{};
  std::optional<std::int64_t> stop_timeout_ms{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::int64_t> timeout_ms{};
  std::optional<bool> tty{};
  friend bool operator==(const ActionSpec&, const ActionSpec&) = default;
};

// The params of "action.set".
struct ActionSetParams {
  ActionSpec spec;
  std::optional<std::string> context{};
  friend bool operator==(const ActionSetParams&, const ActionSetParams&) = default;
};

struct ServiceDependencies {
  std::optional<std::vector<std::string>> after{};
  std::optional<std::vector<std::string>> conflicts{};
  std::optional<std::vector<std::string>> requires_{};  // JSON "requires" (a C++ keyword)
  std::optional<std::vector<std::string>> wants{};
  friend bool operator==(const ServiceDependencies&, const ServiceDependencies&) = default;
};

struct ServiceSpec {
  std::optional<std::vector<std::string>> actions{};
  std::optional<std::string> class_{};  // JSON "class" (a C++ keyword)
  std::optional<bool> critical{};
  std::optional<ServiceDependencies> dependencies{};
  std::optional<std::string> description{};
  std::string name{};
  std::optional<std::string> status{};
  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};

struct ServiceConfig {
  std::string context_name{};
  ServiceSpec service;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// The params of "service.set".
struct ServiceSetParams {
  ServiceConfig config;
  friend bool operator==(const ServiceSetParams&, const ServiceSetParams&) = default;
};

// The params of "service.status" and "service.restart".
struct ServiceNameParams {
  std::string name{};
  std::optional<std::string> context{};
  friend bool operator==(const ServiceNameParams&, const ServiceNameParams&) = default;
};

// The params of "service.stop".
struct ServiceStopParams {
  std::string name{};
  std::optional<std::string> context{};
  std::optional<bool> remove_jobs{};
  friend bool operator==(const ServiceStopParams&, const ServiceStopParams&) = default;
};

struct ActionSetOutput {
  bool ok = false;
  friend bool operator==(const ActionSetOutput&, const ActionSetOutput&) = default;
};

struct ServiceSetOutput {
  bool ok = false;
  friend bool operator==(const ServiceSetOutput&, const ServiceSetOutput&) = default;
};

struct ServiceStopOutput {
  std::int64_t cancelled = 0;
  bool ok = false;
  friend bool operator==(const ServiceStopOutput&, const ServiceStopOutput&) = default;
};

struct ServiceStatusOutput {
  std::optional<std::int64_t> current_run_id{};
  std::optional<std::string> name{};
  std::optional<std::int64_t> pid{};
  std::optional<std::int64_t> restarts{};
  std::optional<std::string> state{};
  friend bool operator==(const ServiceStatusOutput&, const ServiceStatusOutput&) = default;
};

struct ServiceRestartOutput {
  std::int64_t job_id = 0;
  bool ok = false;
  friend bool operator==(const ServiceRestartOutput&, const ServiceRestartOutput&) = default;
};

// The params record as compact JSON, members in wire order, absent optionals left out.
// Instantiated for ActionSetParams, ServiceSetParams, ServiceNameParams, ServiceStopParams.
template <class Params>
std::string encode_params(const Params& p);

// Envelope and result record from a response body that already passed the UTF-8 check:
// Deserialization, Rpc or InvalidResponse on failure. Instantiated for the five result records.
template <class Output>
openrpc::Result<Output> decode_response(std::string_view body);

// Why a params value does not fit its record: the reader's message, after the path of the
// member it concerns ("spec.retry_policy.delay_ms: invalid type: …", "spec: missing field
// `script`"); a fault of the whole value has no path.
struct ParamsError {
  std::string message;
  friend bool operator==(const ParamsError&, const ParamsError&) = default;
};

[[noreturn]] void throw_exception_from_error(const ParamsError& e,
                                             const boost::source_location& loc);

// A params record read from a generic value by the rules of the result records (members in
// any order, unknown ones ignored, null for an optional member means absent, or positional
// in an array); for the supervisor's side. Instantiated for the four params records.
template <class Params>
boost::system::result<Params, ParamsError> decode_params(const openrpc::json::Value& value);

// A result record written back as compact JSON in member order, absent optionals left out;
// for showing decoded answers (tests, logs).
template <class Output>
std::string encode_output(const Output& o);

}  // namespace jorv_proc_sdk
