#include "jorv_proc_sdk/client_records.hpp"

#include "openrpc/jsonrpc.hpp"
#include "openrpc/struct_codec.hpp"

namespace jorv_proc_sdk {

template <class Params>
std::string encode_params(const Params& p) {
  return openrpc::json::to_json(p);
}

// The result is read straight from the text into the record: nothing but the record's own
// members is built, so a large result costs no more than checking it.
template <class Output>
openrpc::Result<Output> decode_response(std::string_view body) {
  return openrpc::decode_response<Output>(body);
}

template std::string encode_params(const ActionSetParams&);
template std::string encode_params(const ServiceSetParams&);
template std::string encode_params(const ServiceNameParams&);
template std::string encode_params(const ServiceStopParams&);
template std::string encode_params(const DevStatusParams&);
template std::string encode_params(const DevRestartActionParams&);
template openrpc::Result<ActionSetOutput> decode_response(std::string_view);
template openrpc::Result<ServiceSetOutput> decode_response(std::string_view);
template openrpc::Result<ServiceStopOutput> decode_response(std::string_view);
template openrpc::Result<ServiceStatusOutput> decode_response(std::string_view);
template openrpc::Result<ServiceRestartOutput> decode_response(std::string_view);
template openrpc::Result<DevStatusOutput> decode_response(std::string_view);

}  // namespace jorv_proc_sdk
