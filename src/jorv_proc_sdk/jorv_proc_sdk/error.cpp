/*
 * Turns an Error into a thrown std::runtime_error that carries its message and the given source
 * location.
 */
#include "jorv_proc_sdk/error.hpp"

#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace jorv_proc_sdk {

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

}  // namespace jorv_proc_sdk
