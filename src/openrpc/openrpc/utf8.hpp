// UTF-8 checks and lossy decoding shared by every layer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace openrpc {

// Where a byte sequence stops being valid UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the maximal invalid subpart; empty when the input ends inside a sequence
  // that was valid so far.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string message() const;
};

// The first fault in `bytes`, or nothing when they are valid UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !check_utf8(bytes).has_value(); }

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD.
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace openrpc
