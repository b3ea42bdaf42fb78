#include "jorv_proc_sdk/supervisor_records.hpp"

#include <stdexcept>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include "openrpc/struct_codec.hpp"

namespace jorv_proc_sdk {

void throw_exception_from_error(const ParamsError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

template <class Params>
boost::system::result<Params, ParamsError> decode_params(std::string_view params_json) {
  auto read = openrpc::json::read_text_kept<Params>(params_json);
  if (!read) return ParamsError{read.error().text()};
  // A read that succeeded may still carry a fault, so value is handed out only once this is ruled
  // out.
  if (auto& failure = read->fault) {
    if (failure->path.empty()) return ParamsError{std::move(failure->message)};
    return ParamsError{fmt::format("{}: {}", failure->path, failure->message)};
  }
  return std::move(read->value);
}

template <class Output>
std::string encode_output(const Output& o) {
  return openrpc::json::to_json(o);
}

template boost::system::result<ActionSetParams, ParamsError> decode_params(
    std::string_view);
template boost::system::result<ServiceSetParams, ParamsError> decode_params(
    std::string_view);
template boost::system::result<ServiceNameParams, ParamsError> decode_params(
    std::string_view);
template boost::system::result<ServiceStopParams, ParamsError> decode_params(
    std::string_view);
template boost::system::result<DevStatusParams, ParamsError> decode_params(
    std::string_view);
template boost::system::result<DevRestartActionParams, ParamsError> decode_params(
    std::string_view);
template std::string encode_output(const ActionSetOutput&);
template std::string encode_output(const ServiceSetOutput&);
template std::string encode_output(const ServiceStopOutput&);
template std::string encode_output(const ServiceStatusOutput&);
template std::string encode_output(const ServiceRestartOutput&);
template std::string encode_output(const DevStatusOutput&);

}  // namespace jorv_proc_sdk
