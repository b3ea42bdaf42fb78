// Reading the small text files of the kernel's file systems (/proc, cgroup) and listing a
// directory, each open descriptor owned for as long as the call lasts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace posix {

// The file's text up to `limit` bytes (what a read error leaves is what was read before it);
// nothing when it cannot be opened.
std::optional<std::string> read_text(const std::string& path, std::size_t limit = 1 << 20);

// The names in the directory `path`, "." and ".." left out, in the order the system gives
// them; empty when it cannot be opened.
std::vector<std::string> entry_names(const std::string& path);

}  // namespace posix
