// The supervisor's params and result records, and the two members they rename for JSON.
//
// Each record's members are declared in wire order, under their JSON names (but for the two
// C++ keywords, renamed below), and described in the same order by the macro beside it;
// openrpc's struct codec walks those descriptions. Every member has a default initializer,
// so designated initializers may leave any of them out.
// The client's side is in client_records.hpp, the supervisor's in supervisor_records.hpp.
//   std::string params = encode_params(ServiceNameParams{.name = "jorv_biz"});
//   auto status = decode_response<ServiceStatusOutput>(body);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

namespace jorv_proc_sdk {

// The members whose JSON name is a C++ keyword; every other member is named as in JSON.
inline constexpr std::pair<std::string_view, std::string_view> renamed_members[] = {
    {"class_", "class"},
    {"requires_", "requires"},
};

// The struct codec's renaming hook, found for every record of this namespace.
constexpr std::string_view json_member_name(const void*, std::string_view member) {
  for (const auto& [declared, json] : renamed_members) {
    if (member == declared) return json;
  }
  return member;
}

struct ActionDependency {
  std::string action{};
  std::optional<std::string> dep_type{};
  friend bool operator==(const ActionDependency&, const ActionDependency&) = default;
};
BOOST_DESCRIBE_STRUCT(ActionDependency, (), (action, dep_type))

struct HealthCheckPolicy {
  std::optional<std::int64_t> interval_ms{};
  std::optional<std::int64_t> retries{};
  std::optional<std::int64_t> start_period_ms{};
  std::optional<std::int64_t> timeout_ms{};
  friend bool operator==(const HealthCheckPolicy&, const HealthCheckPolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(HealthCheckPolicy, (), (interval_ms, retries, start_period_ms, timeout_ms))

struct HealthCheck {
  std::optional<std::string> action{};
  std::optional<HealthCheckPolicy> health_check_policy{};
  std::optional<std::string> http_url{};
  std::optional<std::string> openrpc_http_url{};
  std::optional<std::string> openrpc_socket{};
  std::optional<std::int64_t> tcp_port{};
  friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};
BOOST_DESCRIBE_STRUCT(HealthCheck, (),
                      (action, health_check_policy, http_url, openrpc_http_url, openrpc_socket,
                       tcp_port))

struct KillOther {
  std::optional<std::string> action{};
  std::optional<std::vector<std::int64_t>> port{};
  std::optional<std::vector<std::string>> process_filters{};
  std::optional<std::vector<std::string>> socket{};
  friend bool operator==(const KillOther&, const KillOther&) = default;
};
BOOST_DESCRIBE_STRUCT(KillOther, (), (action, port, process_filters, socket))

struct RetryPolicy {
  std::optional<bool> backoff{};
  std::optional<std::int64_t> delay_ms{};
  std::optional<std::int64_t> max_attempts{};
  std::optional<std::int64_t> max_delay_ms{};
  std::optional<std::int64_t> stability_period_ms{};
  std::optional<std::int64_t> start_timeout_ms{};
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(RetryPolicy, (), (backoff, delay_ms, max_attempts, max_delay_ms,
                      stability_period_ms, start_timeout_ms))

struct SchedulePolicy {
  std::optional<std::string> cron{};
  std::optional<std::int64_t> end_time{};
  std::optional<std::int64_t> interval_ms{};
  std::optional<std::int64_t> nr_of_instances{};
  std::optional<std::int64_t> start_time{};
  friend bool operator==(const SchedulePolicy&, const SchedulePolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(SchedulePolicy, (),
                      (cron, end_time, interval_ms, nr_of_instances, start_time))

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
BOOST_DESCRIBE_STRUCT(ActionSpec, (),
                      (depends_on, description, dir, env, health_checks, interpreter, is_process,
                       kill_other, log_level_max, name, retry_policy, schedule_policy, script,
                       stop_signal, stop_timeout_ms, tags, timeout_ms, tty))

// The params of "action.set".
struct ActionSetParams {
  ActionSpec spec;
  std::optional<std::string> context{};
  friend bool operator==(const ActionSetParams&, const ActionSetParams&) = default;
};
BOOST_DESCRIBE_STRUCT(ActionSetParams, (), (spec, context))

struct ServiceDependencies {
  std::optional<std::vector<std::string>> after{};
  std::optional<std::vector<std::string>> conflicts{};
  std::optional<std::vector<std::string>> requires_{};  // JSON "requires" (a C++ keyword)
  std::optional<std::vector<std::string>> wants{};
  friend bool operator==(const ServiceDependencies&, const ServiceDependencies&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceDependencies, (), (after, conflicts, requires_, wants))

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
BOOST_DESCRIBE_STRUCT(ServiceSpec, (), (actions, class_, critical, dependencies, description, name,
                      status))

struct ServiceConfig {
  std::string context_name{};
  ServiceSpec service;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceConfig, (), (context_name, service))

// The params of "service.set".
struct ServiceSetParams {
  ServiceConfig config;
  friend bool operator==(const ServiceSetParams&, const ServiceSetParams&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceSetParams, (), (config))

// The params of "service.status" and "service.restart".
struct ServiceNameParams {
  std::string name{};
  std::optional<std::string> context{};
  friend bool operator==(const ServiceNameParams&, const ServiceNameParams&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceNameParams, (), (name, context))

// The params of "service.stop".
struct ServiceStopParams {
  std::string name{};
  std::optional<std::string> context{};
  std::optional<bool> remove_jobs{};
  friend bool operator==(const ServiceStopParams&, const ServiceStopParams&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceStopParams, (), (name, context, remove_jobs))

struct ActionSetOutput {
  bool ok = false;
  friend bool operator==(const ActionSetOutput&, const ActionSetOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(ActionSetOutput, (), (ok))

struct ServiceSetOutput {
  bool ok = false;
  friend bool operator==(const ServiceSetOutput&, const ServiceSetOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceSetOutput, (), (ok))

struct ServiceStopOutput {
  std::int64_t cancelled = 0;
  bool ok = false;
  friend bool operator==(const ServiceStopOutput&, const ServiceStopOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceStopOutput, (), (cancelled, ok))

struct ServiceStatusOutput {
  std::optional<std::int64_t> current_run_id{};
  std::optional<std::string> name{};
  std::optional<std::int64_t> pid{};
  std::optional<std::int64_t> restarts{};
  std::optional<std::string> state{};
  friend bool operator==(const ServiceStatusOutput&, const ServiceStatusOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceStatusOutput, (), (current_run_id, name, pid, restarts, state))

struct ServiceRestartOutput {
  std::int64_t job_id = 0;
  bool ok = false;
  friend bool operator==(const ServiceRestartOutput&, const ServiceRestartOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceRestartOutput, (), (job_id, ok))

// ---- An extension that only the development supervisor jorv_proc_dev serves --------------

// The params of "jorv_proc_dev.status": one service (in every context that has it), or every
// one when `name` is absent.
struct DevStatusParams {
  std::optional<std::string> name{};
  friend bool operator==(const DevStatusParams&, const DevStatusParams&) = default;
};
BOOST_DESCRIBE_STRUCT(DevStatusParams, (), (name))

// One action of a service as the supervisor sees it now.
struct ActionDetail {
  std::string name{};
  // idle, starting, running, waiting (to restart), stopping, exited or failed; scheduled
  // between the ticks of its schedule_policy.
  std::string state{};
  std::optional<std::int64_t> pid{};
  std::optional<std::int64_t> up_ms{};  // how long its process has run
  std::int64_t restarts = 0;
  std::optional<std::string> last_exit{};  // how its last process ended
  std::optional<std::string> reason{};     // why it failed
  std::string log{};                       // its log file
  // While it runs with health checks: "starting", "healthy", "unhealthy" or "not carried
  // out", and the words status shows ("unhealthy: nothing listens at …, 3 failures since …").
  std::optional<std::string> health{};
  std::optional<std::string> health_text{};
  // What of its registration is accepted but not done, one phrase each ("health check 2: no
  // target", "kill_other port 0 (not a TCP port)").
  std::optional<std::vector<std::string>> not_carried_out{};
  // As registered (ActionSpec), when they are.
  std::optional<std::string> description{};
  std::optional<std::vector<std::string>> tags{};
  friend bool operator==(const ActionDetail&, const ActionDetail&) = default;
};
BOOST_DESCRIBE_STRUCT(ActionDetail, (),
                      (name, state, pid, up_ms, restarts, last_exit, reason, log, health,
                       health_text, not_carried_out, description, tags))

struct ServiceDetail {
  std::string name{};
  std::string context{};  // its context_name
  std::string state{};
  std::int64_t restarts = 0;
  std::vector<ActionDetail> actions{};
  // The worst health of its actions (unhealthy, starting, healthy), when any is checked.
  std::optional<std::string> health{};
  // As registered (ServiceSpec), when they are; `status` is the state it asks for.
  std::optional<std::string> description{};
  std::optional<std::string> class_{};  // JSON "class" (a C++ keyword)
  std::optional<bool> critical{};
  std::optional<std::string> status{};
  // What of its registration is accepted but not done, one phrase each, as for an action.
  std::optional<std::vector<std::string>> not_carried_out{};
  friend bool operator==(const ServiceDetail&, const ServiceDetail&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceDetail, (), (name, context, state, restarts, actions, health,
                      description, class_, critical, status, not_carried_out))

struct DevStatusOutput {
  std::vector<ServiceDetail> services{};
  friend bool operator==(const DevStatusOutput&, const DevStatusOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(DevStatusOutput, (), (services))

// The params of "jorv_proc_dev.restart_action": one action of a service that runs, restarted
// alone. Answered with a ServiceRestartOutput.
struct DevRestartActionParams {
  std::string service{};
  std::string action{};
  friend bool operator==(const DevRestartActionParams&, const DevRestartActionParams&) = default;
};
BOOST_DESCRIBE_STRUCT(DevRestartActionParams, (), (service, action))

}  // namespace jorv_proc_sdk
