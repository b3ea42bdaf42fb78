#include "jorv_proc_sdk/client_records.hpp"

#include "jorv_proc_sdk/record_json.hpp"
#include "openrpc/jsonrpc.hpp"

namespace jorv_proc_sdk {

template <class Params>
std::string encode_params(const Params& p) {
  return record_json::to_json(p);
}

// Only the record's own members of an object result are built; the others are checked as
// strictly but not kept, so a large result costs no more than reading it.
template <class Output>
openrpc::Result<Output> decode_response(std::string_view body) {
  static constexpr auto names = record_json::member_names<Output>();
  auto result = openrpc::decode_response_result(body, names);
  if (!result) return result.error();
  Output out{};
  if (auto failure = record_json::read_json(*result, out)) {
    return openrpc::RpcClientError::deserialization("Failed to deserialize result: " +
                                                    failure->message);
  }
  return out;
}

template std::string encode_params(const ActionSetParams&);
template std::string encode_params(const ServiceSetParams&);
template std::string encode_params(const ServiceNameParams&);
template std::string encode_params(const ServiceStopParams&);
template openrpc::Result<ActionSetOutput> decode_response(std::string_view);
template openrpc::Result<ServiceSetOutput> decode_response(std::string_view);
template openrpc::Result<ServiceStopOutput> decode_response(std::string_view);
template openrpc::Result<ServiceStatusOutput> decode_response(std::string_view);
template openrpc::Result<ServiceRestartOutput> decode_response(std::string_view);

}  // namespace jorv_proc_sdk
