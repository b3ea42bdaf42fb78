// libFuzzer target: any body through every result decoder, as the client feeds them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jorv_proc_sdk/client_records.hpp"
#include "jorv_proc_sdk/supervisor_records.hpp"
#include "openrpc/json_reader.hpp"
#include "openrpc/json_writer.hpp"
#include "openrpc/jsonrpc.hpp"
#include "openrpc/struct_codec.hpp"

namespace {

template <class Output>
void decode(std::string_view body) {
  auto r = jorv_proc_sdk::decode_response<Output>(body);
  if (r) {
    (void)jorv_proc_sdk::encode_output(*r);
  } else {
    (void)r.error().display();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The decoders are also fed bodies that fail the UTF-8 check: they must not crash on them.
  (void)openrpc::check_body_utf8(body);
  decode<jorv_proc_sdk::ActionSetOutput>(body);
  decode<jorv_proc_sdk::ServiceSetOutput>(body);
  decode<jorv_proc_sdk::ServiceStopOutput>(body);
  decode<jorv_proc_sdk::ServiceStatusOutput>(body);
  decode<jorv_proc_sdk::ServiceRestartOutput>(body);
  if (auto v = openrpc::json::read(body)) {
    (void)openrpc::json::write(*v);
    (void)openrpc::json::describe(*v);
  }
  return 0;
}
