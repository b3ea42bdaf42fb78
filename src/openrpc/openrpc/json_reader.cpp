#include "openrpc/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

namespace openrpc::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Arrays and objects that are built may nest this deep, counted from the outermost bracket.
constexpr int max_depth = 127;

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_comma_or_bracket = "expected `,` or `]`";
constexpr std::string_view expected_comma_or_brace = "expected `,` or `}`";
constexpr std::string_view key_not_string = "key must be a string";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view recursion_limit = "recursion limit exceeded";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view unpaired_surrogate = "unexpected end of hex escape";
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";

// What the end of the text inside an array or an object is called.
std::string_view eof_inside(char close) { return close == ']' ? eof_list : eof_object; }

}  // namespace

std::string ReadError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

void throw_exception_from_error(const ReadError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.text()), loc);
}

ReadError Reader::error_at(std::size_t pos, std::string_view message) const {
  pos = std::min(pos, text_.size());
  const std::string_view before = text_.substr(0, pos);
  const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t column = last_lf == std::string_view::npos ? pos : pos - (last_lf + 1);
  return ReadError{std::string(message), line, column};
}

// At the byte under the cursor, or at the end of the text.
ReadError Reader::error_here(std::string_view message) const {
  return error_at(std::min(pos_ + 1, text_.size()), message);
}

ReadError Reader::error_at_end(std::string_view message) const {
  return error_at(text_.size(), message);
}

// What the number scanner found: the token's bytes and what reading its value needs, so that
// the token is not scanned again.
struct Reader::Number {
  std::string_view token;
  bool negative = false;
  bool integral = true;   // no fraction and no exponent
  bool forced_zero = false;  // an exponent too long to hold that makes the value ±0
  // The integer part's digits as a number, when they fit 64 bits.
  std::uint64_t magnitude = 0;
  bool magnitude_fits = true;
  // For the range check of a double that overflows or underflows: the decimal exponent of the
  // first non-zero digit (0 when there is none) and the exponent as written.
  std::int64_t lead = 0;
  std::int32_t exponent = 0;
};

// Scans a number at the cursor. `checked` reads a value that will be kept (an exponent that
// cannot be held is out of range); unchecked only skips the syntax.
ReadResult<Reader::Number> Reader::scan_number(bool checked) {
  Number n;
  const std::size_t start = pos_;
  const auto eof_after_sign = [&]() {
    return error_at_end(checked ? eof_value : invalid_number);
  };
  if (text_[pos_] == '-') {
    n.negative = true;
    ++pos_;
    if (at_end()) return eof_after_sign();
  }
  bool nonzero_mantissa = false;
  const char first = text_[pos_];
  if (first == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return error_here(invalid_number);
  } else if (is_digit(first)) {
    const std::size_t digits = pos_;
    std::uint64_t magnitude = 0;  // wraps past 64 bits: then it is not used
    while (!at_end() && is_digit(text_[pos_])) {
      magnitude = magnitude * 10 + static_cast<unsigned>(text_[pos_] - '0');
      ++pos_;
    }
    // Fewer digits than the largest value always fit, more never; as many fit up to it.
    constexpr std::string_view largest = "18446744073709551615";
    const std::size_t count = pos_ - digits;
    n.magnitude = magnitude;
    n.magnitude_fits = count < largest.size() ||
                       (count == largest.size() && text_.substr(digits, count) <= largest);
    nonzero_mantissa = true;
    n.lead = static_cast<std::int64_t>(count) - 1;
  } else {
    ++pos_;
    return error_at(pos_, invalid_number);
  }

  if (!at_end() && text_[pos_] == '.') {
    n.integral = false;
    ++pos_;
    if (at_end()) return error_at_end(checked ? eof_value : invalid_number);
    if (!is_digit(text_[pos_])) return error_here(invalid_number);
    if (!nonzero_mantissa) {
      const std::size_t point = pos_ - 1;
      while (!at_end() && text_[pos_] == '0') ++pos_;
      if (!at_end() && is_digit(text_[pos_])) {
        nonzero_mantissa = true;
        n.lead = -static_cast<std::int64_t>(pos_ - point);
      }
    }
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }

  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    n.integral = false;
    ++pos_;
    bool positive_exp = true;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      positive_exp = text_[pos_] == '+';
      ++pos_;
    }
    if (at_end()) return error_at_end(checked ? eof_value : invalid_number);
    if (!is_digit(text_[pos_])) {
      ++pos_;
      return error_at(pos_, invalid_number);
    }
    // The exponent is held in 32 bits; a longer one makes the number infinite (an error when
    // kept) or zero, decided at the digit that overflows.
    std::int32_t exp = 0;
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    while (!at_end() && is_digit(text_[pos_])) {
      const int digit = text_[pos_] - '0';
      ++pos_;
      if (exp >= max / 10 && (exp > max / 10 || digit > max % 10)) {
        if (checked && nonzero_mantissa && positive_exp) return error_at(pos_, number_out_of_range);
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
        n.forced_zero = true;
        break;
      }
      exp = exp * 10 + digit;
    }
    n.exponent = positive_exp ? exp : -exp;
  }
  n.token = text_.substr(start, pos_ - start);
  return n;
}

ReadResult<Value> Reader::read_number() {
  auto scanned = scan_number(true);
  if (!scanned) return scanned.error();
  const Number& n = *scanned;
  if (n.forced_zero) return Value(n.negative ? -0.0 : 0.0);
  if (n.integral && n.magnitude_fits) {
    if (!n.negative) return Value(n.magnitude);
    if (n.magnitude == 0) return Value(-0.0);
    if (n.magnitude <= std::uint64_t{1} << 63) {
      return Value(static_cast<std::int64_t>(0 - n.magnitude));
    }
  }
  // A fraction, an exponent, or an integer too large for 64 bits either way: a double.
  double d = 0;
  const auto r = std::from_chars(n.token.data(), n.token.data() + n.token.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the leading digit's decimal position and the exponent tell which.
    if (n.lead + n.exponent > 0) return error_at(pos_, number_out_of_range);
    return Value(n.negative ? -0.0 : 0.0);
  }
  if (r.ec != std::errc{}) return error_at(pos_, invalid_number);
  return Value(d);
}

ReadResult<void> Reader::read_literal(std::string_view word) {
  ++pos_;  // the first letter was peeked
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (at_end()) return error_at_end(eof_value);
    if (text_[pos_++] != word[i]) return error_at(pos_, expected_ident);
  }
  return {};
}

ReadResult<unsigned> Reader::read_hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return error_at(pos_, eof_string);
  }
  unsigned n = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(text_[pos_ + i]);
    ok = ok && v >= 0;
    n = (n << 4) | static_cast<unsigned>(v < 0 ? 0 : v);
  }
  pos_ += 4;
  if (!ok) return error_at(pos_, invalid_escape);
  return n;
}

// After `\u`: one escape, or a surrogate pair of two, appended to `out` as UTF-8.
ReadResult<void> Reader::read_unicode_escape(std::string* out) {
  auto first = read_hex4();
  if (!first) return first.error();
  const unsigned n1 = *first;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error_at(pos_, lone_surrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(*out, n1);
    return {};
  }
  for (char want : {'\\', 'u'}) {
    if (at_end()) return error_at_end(eof_string);
    if (text_[pos_++] != want) return error_at(pos_, unpaired_surrogate);
  }
  auto second = read_hex4();
  if (!second) return second.error();
  const unsigned n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error_at(pos_, lone_surrogate);
  append_utf8(*out, 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00));
  return {};
}

// The cursor is on the opening quote. Without `out` the string is only skipped, and an escaped
// surrogate need not be paired.
ReadResult<void> Reader::read_string_into(std::string* out) {
  ++pos_;
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (out) out->append(text_.substr(run, pos_ - run));
    if (at_end()) return error_at_end(eof_string);
    const char c = text_[pos_++];
    if (c == '"') return {};
    if (c != '\\') {
      // A skipped string reports the control character's own offset, a kept one the next.
      return error_at(out ? pos_ : pos_ - 1, control_character);
    }

    if (at_end()) return error_at_end(eof_string);
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        if (out) {
          auto r = read_unicode_escape(out);
          if (!r) return r.error();
        } else {
          auto r = read_hex4();
          if (!r) return r.error();
        }
        continue;
      }
      default: return error_at(pos_, invalid_escape);
    }
    if (out) *out += plain;
  }
}

ReadResult<Value> Reader::read_value(int depth) {
  Value v;
  if (auto r = read_into(depth, &v); !r) return r.error();
  return v;
}

ReadResult<void> Reader::check_value(int depth) { return read_into(depth, nullptr); }

// Without `out` the value is checked exactly as it would be read, and dropped.
ReadResult<void> Reader::read_into(int depth, Value* out) {
  const auto c = peek_token();
  if (!c) return error_at_end(eof_value);
  if (*c == '[') return read_array(depth, out);
  if (*c == '{') return read_object(depth, out);
  return read_scalar(*c, out, true);
}

// A value that is neither an array nor an object, the cursor on its first byte `first`.
// Without `out` it is dropped; `strict` checks it as a kept one would be, otherwise only its
// syntax is checked.
inline ReadResult<void> Reader::read_scalar(char first, Value* out, bool strict) {
  switch (first) {
    case 'n':
    case 't':
    case 'f': {
      if (auto r = read_literal(first == 'n' ? "null" : first == 't' ? "true" : "false"); !r) {
        return r.error();
      }
      if (out) *out = first == 'n' ? Value() : Value(first == 't');
      return {};
    }
    case '"': {
      if (!out) {
        scratch_.clear();
        return read_string_into(strict ? &scratch_ : nullptr);
      }
      std::string s;
      if (auto r = read_string_into(&s); !r) return r.error();
      *out = Value(std::move(s));
      return {};
    }
    default:
      if (first != '-' && !is_digit(first)) return error_here(expected_value);
      if (!strict) {
        if (auto n = scan_number(false); !n) return n.error();
        return {};
      }
      auto n = read_number();
      if (!n) return n.error();
      if (out) *out = std::move(*n);
      return {};
  }
}

// Just after an opening bracket: whether an element or member follows; an empty one is closed.
inline ReadResult<bool> Reader::more_after_open(char close) {
  const auto c = peek_token();
  if (!c) return error_at_end(eof_inside(close));
  if (*c != close) return true;
  ++pos_;
  return false;
}

// After an element or member: a comma, taken, means another follows; the closing bracket is
// taken.
inline ReadResult<bool> Reader::more_after_value(char close) {
  const auto c = peek_token();
  if (!c) return error_at_end(eof_inside(close));
  if (*c == close) {
    ++pos_;
    return false;
  }
  if (*c != ',') return error_here(close == ']' ? expected_comma_or_bracket : expected_comma_or_brace);
  ++pos_;
  return true;
}

// After a comma, for values that are read: something other than the closing bracket.
inline ReadResult<void> Reader::no_trailing_comma(char close) {
  const auto c = peek_token();
  if (!c) return error_at_end(eof_value);
  if (*c == close) return error_here(trailing_comma);
  return {};
}

// A member's key, into `out`; without `out` only skipped.
inline ReadResult<void> Reader::read_key(std::string* out) {
  const auto c = peek_token();
  if (!c) return error_at_end(eof_object);
  if (*c != '"') return error_here(key_not_string);
  return read_string_into(out);
}

ReadResult<void> Reader::read_colon() {
  const auto c = peek_token();
  if (!c) return error_at_end(eof_object);
  if (*c != ':') return error_here(expected_colon);
  ++pos_;
  return {};
}

// Whether the object has a member; its key, then, into `key`. An empty object's `}` is taken.
ReadResult<bool> Reader::begin_object(std::string& key) {
  ++pos_;
  auto more = more_after_open('}');
  if (!more || !*more) return more;
  key.clear();
  if (auto r = read_key(&key); !r) return r.error();
  return true;
}

// After a member's value: whether another follows, its key into `key`; the `}` is taken.
ReadResult<bool> Reader::next_member(std::string& key) {
  auto more = more_after_value('}');
  if (!more || !*more) return more;
  if (auto r = no_trailing_comma('}'); !r) return r.error();
  key.clear();
  if (auto r = read_key(&key); !r) return r.error();
  return true;
}

ReadResult<void> Reader::check_depth(int depth) const {
  if (depth >= max_depth) return error_here(recursion_limit);
  return {};
}

ReadResult<bool> Reader::begin_array(int depth) {
  if (auto allowed = check_depth(depth); !allowed) return allowed.error();
  ++pos_;
  return more_after_open(']');
}

ReadResult<bool> Reader::next_element() {
  auto more = more_after_value(']');
  if (!more || !*more) return more;
  if (auto r = no_trailing_comma(']'); !r) return r.error();
  return true;
}

// Every wanted element was read, so anything but the bracket is surplus, with or without a
// comma before it.
ReadResult<void> Reader::end_array() {
  const auto c = peek_token();
  if (!c) return error_at_end(eof_list);
  if (*c == ']') {
    ++pos_;
    return {};
  }
  if (*c != ',') return error_here(trailing_characters);
  ++pos_;
  return error_here(peek_token() == ']' ? trailing_comma : trailing_characters);
}

ReadResult<void> Reader::end_of_text() {
  if (peek_token()) return error_here(trailing_characters);
  return {};
}

ReadResult<void> Reader::read_array(int depth, Value* out) {
  Array items;
  for (auto more = begin_array(depth);; more = next_element()) {
    if (!more) return more.error();
    if (!*more) break;
    if (!out) {
      if (auto r = read_into(depth + 1, nullptr); !r) return r.error();
      continue;
    }
    Value v;
    if (auto r = read_into(depth + 1, &v); !r) return r.error();
    items.push_back(std::move(v));
  }
  if (out) *out = Value(std::move(items));
  return {};
}

ReadResult<void> Reader::read_object(int depth, Value* out) {
  Object members;
  auto walked = for_each_member(depth, [&](std::string& key) -> ReadResult<void> {
    if (auto r = read_colon(); !r) return r.error();
    if (!out) return read_into(depth + 1, nullptr);
    Value v;
    if (auto r = read_into(depth + 1, &v); !r) return r.error();
    members.insert_or_assign(std::move(key), std::move(v));
    return {};
  });
  if (!walked) return walked.error();
  if (out) *out = Value(std::move(members));
  return {};
}

// Iterative, keeping only a stack of open brackets, so nesting depth costs no call stack.
ReadResult<void> Reader::skip_value() {
  std::vector<char> open;  // the closing bracket of each array or object still open
  bool key_due = false;    // a member of the innermost object begins here
  for (;;) {
    if (key_due) {
      if (auto r = read_key(nullptr); !r) return r.error();
      if (auto r = read_colon(); !r) return r.error();
    }
    // A value is due here.
    const auto c = peek_token();
    if (!c) return error_at_end(eof_value);
    if (*c == '[' || *c == '{') {
      ++pos_;
      open.push_back(*c == '[' ? ']' : '}');
      auto more = more_after_open(open.back());
      if (!more) return more.error();
      if (*more) {
        key_due = *c == '{';
        continue;
      }
      open.pop_back();
    } else if (auto r = read_scalar(*c, nullptr, false); !r) {
      return r.error();
    }
    // After a value: close what is closed; stop where the next element or member begins.
    for (;;) {
      if (open.empty()) return {};
      auto more = more_after_value(open.back());
      if (!more) return more.error();
      if (*more) break;
      open.pop_back();
    }
    key_due = open.back() == '}';
  }
}

ReadResult<Value> read(std::string_view text) {
  Reader r(text);
  auto v = r.read_value(0);
  if (!v) return v.error();
  if (auto end = r.end_of_text(); !end) return end.error();
  return v;
}

}  // namespace openrpc::json
