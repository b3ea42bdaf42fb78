/*
 * Gives the record types their conversions to and from JSON text. Both encoders return an empty
 * JSON object whatever the record holds, and decode_response returns a deserialization error
 * whatever the body holds.
 */
#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_sdk {

template <class Params>
std::string encode_params(const Params&) { return "{}"; }

template <class Output>
openrpc::Result<Output> decode_response(std::string_view) {
  return openrpc::RpcClientError::deserialization("not yet");
}

template <class Output>
std::string encode_output(const Output&) { return "{}"; }

// The template bodies are visible only in this source file, so a record type used elsewhere needs
// its own instantiation below; leaving one out shows up as a link error, not a compile error.
template std::string encode_params(const ActionSetParams&);
template std::string encode_params(const ServiceSetParams&);
template std::string encode_params(const ServiceNameParams&);
template std::string encode_params(const ServiceStopParams&);
template openrpc::Result<ActionSetOutput> decode_response(std::string_view);
template openrpc::Result<ServiceSetOutput> decode_response(std::string_view);
template openrpc::Result<ServiceStopOutput> decode_response(std::string_view);
template openrpc::Result<ServiceStatusOutput> decode_response(std::string_view);
template openrpc::Result<ServiceRestartOutput> decode_response(std::string_view);
template std::string encode_output(const ActionSetOutput&);
template std::string encode_output(const ServiceSetOutput&);
template std::string encode_output(const ServiceStopOutput&);
template std::string encode_output(const ServiceStatusOutput&);
template std::string encode_output(const ServiceRestartOutput&);

}  // namespace jorv_proc_sdk
