// UTF-8 checks, lossy decoding and the escaping of controls: how every layer reads text
// from outside and shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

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

// One decoding step: the sequence that starts at a given offset. Small, so that it comes back
// in a register.
struct Utf8Step {
  // Well-formed: `length` bytes encode `code_point`. Otherwise `length` is that of the maximal
  // invalid subpart, 0 when the bytes end inside a sequence that was well-formed so far.
  char32_t code_point = 0;
  std::uint8_t length = 0;
  bool valid = false;
};

// Decodes the sequence at `pos`, which must be inside `bytes`. Inline: checks over whole
// bodies run it for every character.
inline Utf8Step decode_utf8_at(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char first = byte(pos);
  if (first < 0x80) return {first, 1, true};

  std::uint8_t width = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
    cp = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    cp = first & 0x0F;
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    cp = first & 0x07;
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }

  for (std::uint8_t i = 1; i < width; ++i) {
    if (pos + i >= bytes.size()) return {0, 0, false};
    const unsigned char b = byte(pos + i);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) return {0, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, width, true};
}

// The first fault in `bytes`, or nothing when they are valid UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !check_utf8(bytes).has_value(); }

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD.
std::string to_lossy_utf8(std::string_view bytes);

// A code point as messages show one they do not write as it is: `\u{1b}`.
std::string unicode_escape(char32_t c);

// Text from outside (a peer's answer, the environment) made safe to write to a terminal:
// ESC and the other C0 controls but tab and line feed, DEL, the C1 controls (U+0080-U+009F)
// and the bidirectional embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069)
// become `\u{hex}`, as messages quote them; everything else is unchanged, bytes that are not
// UTF-8 included.
//   escape_controls("x\x1b[31m") == "x\\u{1b}[31m"
std::string escape_controls(std::string_view text);

}  // namespace text
