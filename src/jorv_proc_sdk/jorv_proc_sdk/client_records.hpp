// The client's side of the records: params written into requests, results read from responses.
//   std::string params = encode_params(ServiceNameParams{.name = "jorv_biz"});
//   auto status = decode_response<ServiceStatusOutput>(body);
#pragma once

#include <string>
#include <string_view>

#include "jorv_proc_sdk/records.hpp"
#include "openrpc/error.hpp"

namespace jorv_proc_sdk {

// The params record as compact JSON, members in wire order, absent optionals left out.
// Instantiated for ActionSetParams, ServiceSetParams, ServiceNameParams, ServiceStopParams
// DevStatusParams and DevRestartActionParams.
template <class Params>
std::string encode_params(const Params& p);

// Envelope and result record from a response body that already passed the UTF-8 check:
// Deserialization, Rpc or InvalidResponse on failure. Instantiated for the five result records and DevStatusOutput.
template <class Output>
openrpc::Result<Output> decode_response(std::string_view body);

}  // namespace jorv_proc_sdk
