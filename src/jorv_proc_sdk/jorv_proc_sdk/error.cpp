#include "jorv_proc_sdk/error.hpp"

#include <stdexcept>

namespace jorv_proc_sdk {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::logic_error("unexpected jorv_proc_sdk::Error: " + e.message);
}

}  // namespace jorv_proc_sdk
