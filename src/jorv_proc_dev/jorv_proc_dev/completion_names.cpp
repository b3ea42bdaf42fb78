/*
 * Builds the completion list in the status's own order; a service whose name fails the check takes
 * its actions with it.
 */
#include "jorv_proc_dev/completion_names.hpp"

#include <algorithm>

namespace jorv_proc_dev {
namespace {

bool completes(const std::string& name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    // Unsigned, since bytes of 0x80 and up, as in UTF-8 names, could otherwise be negative and
    // count as control characters.
    const auto b = static_cast<unsigned char>(c);
    return b <= ' ' || b == 0x7f;
  });
}

}  // namespace

std::string completion_names(const jorv_proc_sdk::DevStatusOutput& status) {
  std::string out;
  for (const auto& service : status.services) {
    if (!completes(service.name)) continue;
    out += service.name + "\n";
    for (const auto& action : service.actions) {
      if (completes(action.name)) out += service.name + "\t" + action.name + "\n";
    }
  }
  return out;
}

}  // namespace jorv_proc_dev
