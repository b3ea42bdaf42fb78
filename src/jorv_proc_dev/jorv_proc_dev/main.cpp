// jorv_proc_dev: a small process supervisor for development, speaking the protocol that
// jorv_biz --start and --stop use.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "jorv_proc_dev/completion_names.hpp"
#include "jorv_proc_dev/control_command.hpp"
#include "jorv_proc_dev/logs_command.hpp"
#include "jorv_proc_dev/options.hpp"
#include "jorv_proc_dev/progress_line.hpp"
#include "jorv_proc_dev/rotating_log.hpp"
#include "jorv_proc_dev/rpc.hpp"
#include "jorv_proc_dev/safe_paths.hpp"
#include "jorv_proc_dev/server.hpp"
#include "jorv_proc_dev/status_command.hpp"
#include "jorv_proc_dev/supervisor.hpp"
#include "jorv_proc_sdk/client.hpp"
#include "posix/os_error.hpp"
#include "posix/service_notify.hpp"
#include "text/utf8.hpp"

namespace {

namespace asio = boost::asio;

// `status` is for a person at a terminal: a supervisor that has not answered by then will not.
constexpr std::chrono::seconds status_time_limit{10};
// A shell completing a word waits for complete-names: it gives up early.
constexpr std::chrono::seconds names_time_limit{1};

// Messages name paths from the environment and what clients sent (actions, services,
// scripts), so they reach the terminal with their control characters escaped.
int fail(const std::string& message) {
  fmt::print(stderr, "jorv_proc_dev: {}\n", text::escape_controls(message));
  return 1;
}

// The log line's message, escaped as fail() escapes.
class EscapedMessage : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string text = text::escape_controls({msg.payload.data(), msg.payload.size()});
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessage>();
  }
};

// Removes the socket only while it is still the one this process bound.
void remove_socket(const std::string& path, const struct stat& bound) {
  struct stat now{};
  if (::lstat(path.c_str(), &now) == 0 && now.st_ino == bound.st_ino && now.st_dev == bound.st_dev) {
    ::unlink(path.c_str());
  }
}

// The socket named by its directory's real path, so that a supervisor started again through
// a link or another spelling of the same directory finds what the one before it left. The
// links followed here are those listen_at has just accepted (this user's or root's).
std::string instance_of(const std::string& socket_file) {
  std::error_code err;
  const auto absolute = std::filesystem::absolute(socket_file, err);
  if (err) return socket_file;
  const auto dir = std::filesystem::canonical(absolute.parent_path(), err);
  return (err ? absolute.lexically_normal() : dir / absolute.filename()).string();
}

// How the runs are held, named after the socket: whatever a supervisor killed before it at
// this socket left running is ended first.
std::shared_ptr<const jorv_proc_dev::Containment> contain_runs(const std::string& socket_file) {
  auto [containment, why_not] = jorv_proc_dev::Containment::best(instance_of(socket_file));
  if (!why_not.empty()) spdlog::info("no cgroup for the actions: {}", why_not);
  spdlog::info("actions are held by {}", containment->describe());
  if (const auto ended = containment->end_leftovers(); ended > 0) {
    spdlog::warn("ended {} process(es) left running by an earlier supervisor", ended);
  }
  return containment;
}

// The socket of the systemd unit's manager (Type=notify), empty outside one. Taken out of the
// environment that actions inherit: a program that speaks the protocol itself would otherwise
// report to the manager in the supervisor's place.
std::string take_notify_socket() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  std::string taken = name ? name : "";
  ::unsetenv("NOTIFY_SOCKET");
  return taken;
}

void notify_manager(const std::string& notify_socket, std::string_view state) {
  if (const int err = posix::notify_service_manager(notify_socket, state)) {
    spdlog::warn("cannot tell the service manager {}: {}", state, posix::os_error_text(err));
  }
}

// Registers what the supervisor before this one saved (or, with --no-restore, replaces it
// with nothing), then saves after each change. A failed save leaves the request done; the log
// says so once until a save works again.
void restore_and_keep(jorv_proc_dev::Supervisor& supervisor, jorv_proc_dev::SavedRegistrations& saved,
                      bool restore) {
  const auto report = [](const std::optional<jorv_proc_dev::LogNews>& news) {
    if (news) spdlog::log(news->failing ? spdlog::level::err : spdlog::level::info, "{}", news->text);
  };
  if (restore) {
    auto loaded = saved.load();
    if (loaded.problem) spdlog::error("{}", *loaded.problem);
    supervisor.restore(std::move(loaded.registrations));
  } else {
    spdlog::info("--no-restore: starting with no registrations; {} holds none from now on", saved.path());
    report(saved.save({}));
  }
  supervisor.on_change([&supervisor, &saved, report] { report(saved.save(supervisor.registrations())); });
}

void wait_for_stop(asio::signal_set& signals, jorv_proc_dev::Server& server,
                   jorv_proc_dev::Supervisor& supervisor, asio::io_context& io,
                   const std::string& notify_socket) {
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    spdlog::info("signal {}: stopping every action", sig);
    notify_manager(notify_socket, "STOPPING=1");
    server.close();
    supervisor.shutdown([&io] { io.stop(); });
    wait_for_stop(signals, server, supervisor, io, notify_socket);
  });
}

// The client commands trust the supervisor at the socket as jorv_biz does.
openrpc::PeerCheck peer_check_of(const jorv_proc_dev::Options& options,
                                 const jorv_proc_sdk::SupervisorSocket& fallback) {
  return options.socket_file == fallback.path ? fallback.peer_check : openrpc::PeerCheck::none;
}

// Runs a client command to its report, prints it (once the progress line, if any, is
// cleared), and returns its exit status.
int print_report(asio::awaitable<jorv_proc_dev::StatusReport> command,
                 jorv_proc_dev::ProgressLine* progress = nullptr) {
  asio::io_context io(1);
  auto report = asio::co_spawn(io, std::move(command), asio::use_future);
  io.run();
  const auto r = report.get();
  if (progress) progress->clear();
  std::fputs(r.out.c_str(), stdout);
  std::fputs(r.err.c_str(), stderr);
  return r.status;
}

// `status`: a client of the supervisor at the socket.
int report_status(const jorv_proc_dev::Options& options, const jorv_proc_sdk::SupervisorSocket& fallback) {
  using jorv_proc_sdk::process_env;
  const bool styled = jorv_proc_sdk::use_styling(process_env("NO_COLOR"), process_env("CLICOLOR_FORCE"),
                                                 process_env("CLICOLOR"), process_env("TERM"),
                                                 ::isatty(STDOUT_FILENO) == 1);
  return print_report(jorv_proc_dev::query_status(options.socket_file, options.names, styled, options.json,
                                                  status_time_limit, peer_check_of(options, fallback)));
}

// The status of every service, or the report of why there is none.
std::variant<jorv_proc_sdk::DevStatusOutput, jorv_proc_dev::StatusReport> fetch_every_service(
    const jorv_proc_dev::Options& options, const jorv_proc_sdk::SupervisorSocket& fallback,
    std::chrono::milliseconds time_limit) {
  asio::io_context io(1);
  auto fetched = asio::co_spawn(
      io, jorv_proc_dev::fetch_status(options.socket_file, "", time_limit, peer_check_of(options, fallback)),
      asio::use_future);
  io.run();
  return fetched.get();
}

// `complete-names`: quiet whatever happens, for the shell that completes a word with them.
int print_names(const jorv_proc_dev::Options& options, const jorv_proc_sdk::SupervisorSocket& fallback) {
  const auto answer = fetch_every_service(options, fallback, names_time_limit);
  if (const auto* failed = std::get_if<jorv_proc_dev::StatusReport>(&answer)) return failed->status;
  std::fputs(jorv_proc_dev::completion_names(std::get<jorv_proc_sdk::DevStatusOutput>(answer)).c_str(), stdout);
  return 0;
}

// `logs`: where the logs are, from the supervisor's status (so any state directory will do),
// then the files themselves.
int print_logs(const jorv_proc_dev::Options& options, const jorv_proc_sdk::SupervisorSocket& fallback) {
  const auto answer = fetch_every_service(options, fallback, status_time_limit);
  if (const auto* failed = std::get_if<jorv_proc_dev::StatusReport>(&answer)) {
    std::fputs(failed->err.c_str(), stderr);
    return failed->status;
  }
  const auto sources =
      jorv_proc_dev::log_sources(std::get<jorv_proc_sdk::DevStatusOutput>(answer).services, options.names);
  if (const auto* unknown = std::get_if<std::string>(&sources)) {
    std::fputs(unknown->c_str(), stderr);
    return jorv_proc_dev::status_unknown_service;
  }
  using jorv_proc_dev::ColourWhen;
  const bool colour = options.colour == ColourWhen::always ||
                      (options.colour == ColourWhen::auto_ && ::isatty(STDOUT_FILENO) == 1);
  // Blocked from here on, so that an interrupt is taken between polls and ends with 0.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  if (options.follow) ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  jorv_proc_dev::LogsPrinter printer(std::get<std::vector<jorv_proc_dev::LogSource>>(sources),
                                     {.lines = options.lines, .follow = options.follow, .colour = colour},
                                     stdout);
  printer.print_tails();
  if (!options.follow) return 0;
  const timespec poll_interval{.tv_sec = 0, .tv_nsec = 200'000'000};
  while (::sigtimedwait(&stops, nullptr, &poll_interval) < 0) printer.poll();
  printer.finish();
  return 0;
}

// start, stop, restart: a client of the supervisor at the socket, as status is.
int control(const jorv_proc_dev::Options& options, const jorv_proc_sdk::SupervisorSocket& fallback) {
  using jorv_proc_dev::Command;
  using jorv_proc_dev::ControlVerb;
  const ControlVerb verb = options.command == Command::start  ? ControlVerb::start
                           : options.command == Command::stop ? ControlVerb::stop
                                                              : ControlVerb::restart;
  // On standard error, so that standard output holds the outcome alone wherever it goes.
  const auto term = jorv_proc_sdk::process_env("TERM");
  jorv_proc_dev::ProgressLine progress(::isatty(STDERR_FILENO) == 1 && term != "dumb" ? STDERR_FILENO : -1);
  jorv_proc_dev::ShowProgress show;
  if (progress.shows()) show = [&progress](const std::string& line) { progress.show(line); };
  const auto check = peer_check_of(options, fallback);
  if (!options.action.empty()) {
    return print_report(jorv_proc_dev::control_action(options.socket_file, options.service, options.action,
                                                      jorv_proc_dev::control_time_limit, check, show),
                        &progress);
  }
  return print_report(jorv_proc_dev::control_service(options.socket_file, verb, options.service,
                                                     jorv_proc_dev::control_time_limit, check, show),
                      &progress);
}

int run(int argc, char** argv) {
  const auto fallback = jorv_proc_sdk::default_supervisor_socket();
  auto parsed = jorv_proc_dev::parse_options(std::vector<std::string>(argv, argv + argc), fallback.path);
  if (auto* exit = std::get_if<jorv_proc_dev::OptionsExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const auto options = std::get<jorv_proc_dev::Options>(parsed);
  if (options.command == jorv_proc_dev::Command::status) return report_status(options, fallback);
  if (options.command == jorv_proc_dev::Command::logs) return print_logs(options, fallback);
  if (options.command == jorv_proc_dev::Command::complete_names) return print_names(options, fallback);
  if (options.command != jorv_proc_dev::Command::serve) return control(options, fallback);
  // Before any thread or child exists, so that changing the environment is safe.
  const std::string notify_socket = take_notify_socket();

  std::shared_ptr<spdlog::logger> logger;
  if (options.log_file.empty()) {
    logger = spdlog::stderr_logger_st("jorv_proc_dev");
  } else {
    auto own = jorv_proc_dev::RotatingLog::open(options.log_file, options.log_limits);
    if (!own) return fail(own.error().message);
    logger = std::make_shared<spdlog::logger>(
        "jorv_proc_dev", std::make_shared<jorv_proc_dev::RotatingLogSink>(std::move(*own)));
  }
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<EscapedMessage>('*').set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %*");
  logger->set_formatter(std::move(formatter));
  spdlog::set_default_logger(logger);
  spdlog::flush_on(spdlog::level::info);
  ::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  // Registered before any child exists, and before SIGINT/SIGTERM could end us unhandled
  // with children running. SIGHUP (the terminal closed) stops alike.
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  if (auto made = jorv_proc_dev::make_private_dirs(options.state_dir); !made) {
    return fail(made.error().message);
  }
  // Held until we exit: the lock keeps a second supervisor off this socket.
  auto listener = jorv_proc_dev::listen_at(io.get_executor(), options.socket_file);
  if (!listener) return fail(listener.error().message);
  struct stat bound{};
  ::lstat(options.socket_file.c_str(), &bound);

  const auto containment = contain_runs(options.socket_file);
  // Outlives the supervisor, which saves into it.
  jorv_proc_dev::SavedRegistrations saved(jorv_proc_dev::registrations_file(options.state_dir));
  // Nothing else in this process has children: whatever is reparented to it came from an action.
  jorv_proc_dev::Supervisor supervisor(io.get_executor(), options.state_dir,
                                       {.reaping = jorv_proc_dev::Reaping::all_descendants,
                                        .containment = containment,
                                        .log_limits = options.log_limits,
                                        .restart_unhealthy = options.restart_unhealthy});
  restore_and_keep(supervisor, saved, !options.no_restore);
  jorv_proc_dev::Server server(std::move(listener->acceptor), [&supervisor](std::string_view body) {
    return jorv_proc_dev::handle_request(body, supervisor);
  });
  server.start();
  wait_for_stop(signals, server, supervisor, io, notify_socket);
  spdlog::info("listening on {}; action logs in {}", options.socket_file, options.state_dir);
  notify_manager(notify_socket, "READY=1");
  io.run();
  remove_socket(options.socket_file, bound);
  spdlog::info("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  }
}
