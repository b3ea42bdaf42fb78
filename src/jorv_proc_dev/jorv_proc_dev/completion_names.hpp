// What `jorv_proc_dev complete-names` prints for bash completion: the names of the services
// and their actions, as a shell reads them.
#pragma once

#include <string>

#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_dev {

// A line per service, "SERVICE", and after it a line per action, "SERVICE\tACTION". Names that
// a shell word cannot hold as typed (empty, or with white space or control characters) are
// left out.
std::string completion_names(const jorv_proc_sdk::DevStatusOutput& status);

}  // namespace jorv_proc_dev
