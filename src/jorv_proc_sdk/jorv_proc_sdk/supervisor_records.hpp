// The supervisor's side of the records: params read from requests, results written into
// responses.
#pragma once

#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_sdk {

// Why a params value does not fit its record: the reader's message, after the path of the
// member it concerns ("spec.retry_policy.delay_ms: invalid type: …", "spec: missing field
// `script`"); a fault of the whole value has no path. Text that is no JSON value gives the
// reader's error text.
struct ParamsError {
  std::string message;
  friend bool operator==(const ParamsError&, const ParamsError&) = default;
};

[[noreturn]] void throw_exception_from_error(const ParamsError& e,
                                             const boost::source_location& loc);

// A params record read from the JSON text of its value by the rules of the result records
// (members in any order, unknown ones ignored, null for an optional member means absent, or
// positional in an array). Instantiated for the four params records,
// DevStatusParams and DevRestartActionParams.
template <class Params>
boost::system::result<Params, ParamsError> decode_params(std::string_view params_json);

// A result record as compact JSON in member order, absent optionals left out; also shows
// decoded answers (tests, logs).
template <class Output>
std::string encode_output(const Output& o);

}  // namespace jorv_proc_sdk
