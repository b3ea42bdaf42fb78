#include "text/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/utf8.hpp"

namespace text {
namespace {

struct Range {
  char32_t first, last;
};

#include "text/escaped_ranges.inc"

bool shown_escaped(char32_t c) {
  const auto it = std::upper_bound(std::begin(escaped_ranges), std::end(escaped_ranges), c,
                                   [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(escaped_ranges) && c <= std::prev(it)->last;
}

// The code point at `i` and its length. A byte that begins no well-formed sequence stands for
// itself, so that messages about text that skipped the UTF-8 check still come out.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  const Utf8Step step = decode_utf8_at(s, i);
  if (!step.valid) {
    len = 1;
    return static_cast<unsigned char>(s[i]);
  }
  len = step.length;
  return step.code_point;
}

}  // namespace

std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = code_point_at(s, i, len);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (shown_escaped(c)) {
          out += unicode_escape(c);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace text
