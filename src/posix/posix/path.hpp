// The one rule for joining a path and a component.
#pragma once

#include <string>
#include <string_view>

namespace posix {

// `base` and `component` joined by one "/", left out when `base` is empty or already ends
// with "/". Nothing else is normalised.
std::string join_path(std::string_view base, std::string_view component);

// The directory that holds `path`'s last component: what comes before its last "/", "/" for
// a component of the root, "." for a path without "/". Nothing else is normalised.
std::string parent_directory(std::string_view path);

}  // namespace posix
