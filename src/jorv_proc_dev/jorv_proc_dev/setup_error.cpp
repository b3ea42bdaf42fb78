/*
 * Makes value() on a failed Setup throw a std::runtime_error carrying the SetupError's message.
 */
#include "jorv_proc_dev/setup_error.hpp"

#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace jorv_proc_dev {

void throw_exception_from_error(const SetupError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

}  // namespace jorv_proc_dev
