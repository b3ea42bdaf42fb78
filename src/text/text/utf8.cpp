/*
 * Walks byte strings with decode_utf8_at to check, repair or escape them. Loops advance by the
 * length of each step, but a length of 0, for input that ends inside a sequence, would leave them
 * standing still. So check_utf8 returns there, and the two functions that build text treat the
 * rest of the input as one piece.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace text {
namespace {

// Where the run of ASCII bytes from `pos` ends, eight bytes at a time: bodies are mostly ASCII.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
  // One bit for the top of each byte, so byte order does not matter. A word with a non-ASCII byte
  // is left to the loop below, which finds the exact position.
  constexpr std::uint64_t high_bits = 0x8080808080808080u;
  while (pos + 8 <= bytes.size()) {
    std::uint64_t word;
    // memcpy, because `pos` may not be aligned for a 64-bit read.
    std::memcpy(&word, bytes.data() + pos, sizeof word);
    if (word & high_bits) break;
    pos += 8;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t pos = skip_ascii(bytes, 0);
  while (pos < bytes.size()) {
    const Utf8Step st = decode_utf8_at(bytes, pos);
    if (!st.valid) {
      Utf8Error e{pos, std::nullopt};
      // "a\xFF" gives valid_up_to 1 and error_len 1; "a\xE2\x82" gives valid_up_to 1 and no
      // error_len, since more bytes could complete it.
      if (st.length != 0) e.error_len = st.length;
      return e;
    }
    pos = skip_ascii(bytes, pos + st.length);
  }
  return std::nullopt;
}

std::string to_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step st = decode_utf8_at(bytes, pos);
    if (st.valid) {
      out.append(bytes.substr(pos, st.length));
      pos += st.length;
    } else {
      out.append("\xEF\xBF\xBD");
      // A cut-off "\xE2\x82" at the end becomes one U+FFFD, not two.
      pos = st.length == 0 ? bytes.size() : pos + st.length;
    }
  }
  return out;
}

std::string unicode_escape(char32_t c) {
  return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step st = decode_utf8_at(text, pos);
    const std::size_t len = st.length == 0 ? text.size() - pos : st.length;
    const char32_t c = st.code_point;
    const bool c0 = c < 0x20 && c != '\t' && c != '\n';
    // The embeddings, overrides and isolates make a line read in an order other than the
    // one it is stored in.
    const bool bidi = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    const bool control = st.valid && (c0 || (c >= 0x7F && c <= 0x9F) || bidi);
    if (control) {
      out += unicode_escape(c);
    } else {
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

}  // namespace text
