#include "jorv_proc_sdk/client_records.hpp"

#include "jorv_proc_sdk/record_json.hpp"
#include "openrpc/jsonrpc.hpp"

namespace jorv_proc_sdk {

template <class Params>
std::string encode_params(const Params& p) {
  return record_json::to_json(p);
}

// The result is read straight from the text into the record: nothing but the record's own
// members is built, so a large result costs no more than checking it.
template <class Output>
openrpc::Result<Output> decode_response(std::string_view body) {
  Output out{};
  record_json::Failure failure;
  const openrpc::ResultReader read_result = [&](openrpc::json::Reader& r, int depth) {
    return record_json::read_json_text(r, depth, out, failure);
  };
  if (auto outcome = openrpc::decode_response_with(body, read_result); !outcome) {
    return outcome.error();
  }
  if (failure) {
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
