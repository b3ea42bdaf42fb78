/*
 * Walks a byte string one sequence at a time and either reports the first fault or replaces the
 * faults. Both public functions advance by what step_at() returns, so they agree on where an
 * invalid part ends.
 */
#include "openrpc/utf8.hpp"

#include <fmt/format.h>

namespace openrpc {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Result of decoding one sequence at `pos`: its length when valid, otherwise the
// length of the invalid subpart (0 when the input ends inside a valid prefix).
struct Step {
  bool valid;
  std::size_t len;
};

Step step_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char first = byte(pos);
  if (first < 0x80) return {true, 1};

  std::size_t width = 0;
  // Narrowed below for four lead bytes: E0 and F0 would allow overlong forms, ED surrogates, and
  // F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
  } else {
    return {false, 1};
  }

  for (std::size_t i = 1; i < width; ++i) {
    if (pos + i >= s.size()) return {false, 0};
    const unsigned char b = byte(pos + i);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    // Counts only the bytes accepted so far: E2 82 41 gives 2, and 41 is then decoded afresh.
    if (!ok) return {false, i};
  }
  return {true, width};
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Step st = step_at(bytes, pos);
    if (!st.valid) {
      Utf8Error e{pos, std::nullopt};
      if (st.len != 0) e.error_len = st.len;
      return e;
    }
    pos += st.len;
  }
  return std::nullopt;
}

std::string to_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Step st = step_at(bytes, pos);
    if (st.valid) {
      out.append(bytes.substr(pos, st.len));
      pos += st.len;
    } else {
      out.append("\xEF\xBF\xBD");
      // A length of 0 means the input ended inside a sequence. Adding it would leave `pos` in
      // place and loop for ever, so the whole rest becomes one U+FFFD.
      pos = st.len == 0 ? bytes.size() : pos + st.len;
    }
  }
  return out;
}

}  // namespace openrpc
