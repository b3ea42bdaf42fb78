#include "openrpc/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace openrpc::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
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

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";

}  // namespace

std::string ReadError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

void throw_exception_from_error(const ReadError& e, const boost::source_location&) {
  throw std::logic_error("unexpected JSON read error: " + e.text());
}

std::optional<char> Reader::peek_token() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

ReadError Reader::error_at(std::size_t pos, std::string message) const {
  pos = std::min(pos, text_.size());
  const std::string_view before = text_.substr(0, pos);
  const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t column = last_lf == std::string_view::npos ? pos : pos - (last_lf + 1);
  return ReadError{std::move(message), line, column};
}

ReadError Reader::error_here(std::string message) const {
  return error_at(at_end() ? text_.size() : pos_ + 1, std::move(message));
}

// What the number scanner found: the token's bytes and, for a checked read, its value.
struct Reader::Number {
  std::string_view token;
  bool negative = false;
  bool integral = true;   // no fraction and no exponent
  bool forced_zero = false;  // an exponent too long to hold that makes the value ±0
};

// Scans a number at the cursor. `checked` reads a value that will be kept (an exponent that
// cannot be held is out of range); unchecked only skips the syntax.
ReadResult<Reader::Number> Reader::scan_number(bool checked) {
  Number n;
  const std::size_t start = pos_;
  const auto eof_after_sign = [&]() {
    return error_at(text_.size(), std::string(checked ? eof_value : "invalid number"));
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
    if (!at_end() && is_digit(text_[pos_])) return error_here("invalid number");
  } else if (is_digit(first)) {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    nonzero_mantissa = true;
  } else {
    ++pos_;
    return error_at(pos_, "invalid number");
  }

  if (!at_end() && text_[pos_] == '.') {
    n.integral = false;
    ++pos_;
    if (at_end()) return error_at(text_.size(), std::string(checked ? eof_value : "invalid number"));
    if (!is_digit(text_[pos_])) return error_here("invalid number");
    while (!at_end() && is_digit(text_[pos_])) {
      if (text_[pos_] != '0') nonzero_mantissa = true;
      ++pos_;
    }
  }

  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    n.integral = false;
    ++pos_;
    bool positive_exp = true;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      positive_exp = text_[pos_] == '+';
      ++pos_;
    }
    if (at_end()) return error_at(text_.size(), std::string(checked ? eof_value : "invalid number"));
    if (!is_digit(text_[pos_])) {
      ++pos_;
      return error_at(pos_, "invalid number");
    }
    // The exponent is held in 32 bits; a longer one makes the number infinite (an error when
    // kept) or zero, decided at the digit that overflows.
    std::int32_t exp = 0;
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    while (!at_end() && is_digit(text_[pos_])) {
      const int digit = text_[pos_] - '0';
      ++pos_;
      if (exp >= max / 10 && (exp > max / 10 || digit > max % 10)) {
        if (checked && nonzero_mantissa && positive_exp) return error_at(pos_, "number out of range");
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
        n.forced_zero = true;
        break;
      }
      exp = exp * 10 + digit;
    }
  }
  n.token = text_.substr(start, pos_ - start);
  return n;
}

ReadResult<Value> Reader::read_number() {
  auto scanned = scan_number(true);
  if (!scanned) return scanned.error();
  const Number& n = *scanned;
  if (n.forced_zero) return Value(n.negative ? -0.0 : 0.0);
  const char* const begin = n.token.data();
  const char* const end = begin + n.token.size();

  if (n.integral) {
    std::uint64_t magnitude = 0;
    const char* digits = n.negative ? begin + 1 : begin;
    const auto r = std::from_chars(digits, end, magnitude);
    if (r.ec == std::errc{} && r.ptr == end) {
      if (!n.negative) return Value(magnitude);
      if (magnitude == 0) return Value(-0.0);
      if (magnitude <= std::uint64_t{1} << 63) {
        return Value(static_cast<std::int64_t>(0 - magnitude));
      }
    }
    // Too large for 64 bits either way: held as a double.
  }

  double d = 0;
  const auto r = std::from_chars(begin, end, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: compare the leading digit's decimal position with the exponent.
    std::int64_t lead = 0;  // decimal exponent of the first non-zero digit
    bool found = false;
    std::int64_t int_digits = 0;
    std::size_t i = n.negative ? 1 : 0;
    for (; i < n.token.size() && is_digit(n.token[i]); ++i, ++int_digits) {
      if (!found && n.token[i] != '0') {
        found = true;
        lead = -static_cast<std::int64_t>(i - (n.negative ? 1 : 0));
      }
    }
    if (found) lead += int_digits - 1;
    if (i < n.token.size() && n.token[i] == '.') {
      for (std::int64_t k = 1; ++i < n.token.size() && is_digit(n.token[i]); ++k) {
        if (!found && n.token[i] != '0') {
          found = true;
          lead = -k;
        }
      }
    }
    std::int64_t exp = 0;
    if (i < n.token.size() && (n.token[i] == 'e' || n.token[i] == 'E')) {
      ++i;
      bool neg_exp = false;
      if (n.token[i] == '+' || n.token[i] == '-') neg_exp = n.token[i++] == '-';
      for (; i < n.token.size(); ++i) exp = exp * 10 + (n.token[i] - '0');  // fits: at most 10 digits
      if (neg_exp) exp = -exp;
    }
    if (lead + exp > 0) return error_at(pos_, "number out of range");
    return Value(n.negative ? -0.0 : 0.0);
  }
  if (r.ec != std::errc{}) return error_at(pos_, "invalid number");
  return Value(d);
}

ReadResult<void> Reader::read_literal(std::string_view word) {
  ++pos_;  // the first letter was peeked
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (at_end()) return error_at(text_.size(), std::string(eof_value));
    if (text_[pos_++] != word[i]) return error_at(pos_, "expected ident");
  }
  return {};
}

ReadResult<unsigned> Reader::read_hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return error_at(pos_, std::string(eof_string));
  }
  unsigned n = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(text_[pos_ + i]);
    ok = ok && v >= 0;
    n = (n << 4) | static_cast<unsigned>(v < 0 ? 0 : v);
  }
  pos_ += 4;
  if (!ok) return error_at(pos_, "invalid escape");
  return n;
}

// After `\u`: one escape, or a surrogate pair of two, appended to `out` as UTF-8.
ReadResult<void> Reader::read_unicode_escape(std::string* out) {
  auto first = read_hex4();
  if (!first) return first.error();
  const unsigned n1 = *first;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error_at(pos_, "lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(*out, n1);
    return {};
  }
  for (char want : {'\\', 'u'}) {
    if (at_end()) return error_at(text_.size(), std::string(eof_string));
    if (text_[pos_++] != want) return error_at(pos_, "unexpected end of hex escape");
  }
  auto second = read_hex4();
  if (!second) return second.error();
  const unsigned n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error_at(pos_, "lone leading surrogate in hex escape");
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
    if (at_end()) return error_at(text_.size(), std::string(eof_string));
    const char c = text_[pos_++];
    if (c == '"') return {};
    if (c != '\\') {
      // A skipped string reports the control character's own offset, a kept one the next.
      return error_at(out ? pos_ : pos_ - 1,
                      "control character (\\u0000-\\u001F) found while parsing a string");
    }

    if (at_end()) return error_at(text_.size(), std::string(eof_string));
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
      default: return error_at(pos_, "invalid escape");
    }
    if (out) *out += plain;
  }
}

ReadResult<std::string> Reader::read_string() {
  std::string s;
  auto r = read_string_into(&s);
  if (!r) return r.error();
  return s;
}

ReadResult<Value> Reader::read_value(int depth) {
  Value v;
  if (auto r = read_into(depth, &v, nullptr); !r) return r.error();
  return v;
}

ReadResult<Value> Reader::read_value_keeping(int depth, std::span<const std::string_view> keep) {
  Value v;
  if (auto r = read_into(depth, &v, &keep); !r) return r.error();
  return v;
}

// Without `out` the value is checked exactly as it would be read, and dropped.
ReadResult<void> Reader::read_into(int depth, Value* out, const std::span<const std::string_view>* keep) {
  const auto c = peek_token();
  if (!c) return error_at(text_.size(), std::string(eof_value));
  switch (*c) {
    case 'n':
      if (auto r = read_literal("null"); !r) return r.error();
      if (out) *out = Value();
      return {};
    case 't':
      if (auto r = read_literal("true"); !r) return r.error();
      if (out) *out = Value(true);
      return {};
    case 'f':
      if (auto r = read_literal("false"); !r) return r.error();
      if (out) *out = Value(false);
      return {};
    case '"': {
      if (!out) {
        scratch_.clear();
        return read_string_into(&scratch_);
      }
      std::string s;
      if (auto r = read_string_into(&s); !r) return r.error();
      *out = Value(std::move(s));
      return {};
    }
    case '[': return read_array(depth, out);
    case '{': return read_object(depth, out, keep);
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = read_number();
        if (!n) return n.error();
        if (out) *out = std::move(*n);
        return {};
      }
      return error_here("expected value");
  }
}

ReadResult<bool> Reader::next_element(char close) {
  const auto c = peek_token();
  if (!c) return error_at(text_.size(), std::string(close == ']' ? eof_list : eof_object));
  if (*c == close) return false;
  if (*c != ',') return error_here(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
  ++pos_;
  const auto after = peek_token();
  if (!after) return error_at(text_.size(), std::string(eof_value));
  if (*after == close) return error_here("trailing comma");
  return true;
}

ReadResult<void> Reader::read_array(int depth, Value* out) {
  if (depth >= max_depth) return error_here("recursion limit exceeded");
  ++pos_;
  Array items;
  const auto c = peek_token();
  if (!c) return error_at(text_.size(), std::string(eof_list));
  if (*c != ']') {
    for (;;) {
      if (out) {
        Value v;
        if (auto r = read_into(depth + 1, &v, nullptr); !r) return r.error();
        items.push_back(std::move(v));
      } else if (auto r = read_into(depth + 1, nullptr, nullptr); !r) {
        return r.error();
      }
      auto more = next_element(']');
      if (!more) return more.error();
      if (!*more) break;
    }
  }
  ++pos_;  // the closing bracket
  if (out) *out = Value(std::move(items));
  return {};
}

ReadResult<void> Reader::read_object(int depth, Value* out,
                                     const std::span<const std::string_view>* keep) {
  if (depth >= max_depth) return error_here("recursion limit exceeded");
  ++pos_;
  Object members;
  auto c = peek_token();
  if (!c) return error_at(text_.size(), std::string(eof_object));
  if (*c != '}') {
    std::string key;
    for (;;) {
      if (*c != '"') return error_here("key must be a string");
      key.clear();
      if (auto r = read_string_into(&key); !r) return r.error();
      const auto colon = peek_token();
      if (!colon) return error_at(text_.size(), std::string(eof_object));
      if (*colon != ':') return error_here("expected `:`");
      ++pos_;
      const bool kept = out && (!keep || std::find(keep->begin(), keep->end(), key) != keep->end());
      if (kept) {
        Value v;
        if (auto r = read_into(depth + 1, &v, nullptr); !r) return r.error();
        members.insert_or_assign(std::move(key), std::move(v));
      } else if (auto r = read_into(depth + 1, nullptr, nullptr); !r) {
        return r.error();
      }
      auto more = next_element('}');
      if (!more) return more.error();
      if (!*more) break;
      c = peek_token();
    }
  }
  ++pos_;  // the closing brace
  if (out) *out = Value(std::move(members));
  return {};
}

// Iterative, keeping only a stack of open brackets, so nesting depth costs no call stack.
ReadResult<void> Reader::skip_value() {
  std::vector<char> open;
  for (;;) {
    // A value is expected here.
    const auto c = peek_token();
    if (!c) return error_at(text_.size(), std::string(eof_value));
    bool opened = false;
    switch (*c) {
      case 'n':
        if (auto r = read_literal("null"); !r) return r.error();
        break;
      case 't':
        if (auto r = read_literal("true"); !r) return r.error();
        break;
      case 'f':
        if (auto r = read_literal("false"); !r) return r.error();
        break;
      case '"':
        if (auto r = read_string_into(nullptr); !r) return r.error();
        break;
      case '[':
      case '{':
        ++pos_;
        open.push_back(*c);
        opened = true;
        break;
      default:
        if (*c == '-' || is_digit(*c)) {
          if (auto r = scan_number(false); !r) return r.error();
          break;
        }
        return error_here("expected value");
    }

    // Close what can be closed; stop where the next value or member begins.
    bool after_value = !opened;
    for (;;) {
      if (open.empty()) return {};
      const char frame = open.back();
      const char close = frame == '[' ? ']' : '}';
      const auto next = peek_token();
      if (!next) return error_at(text_.size(), std::string(frame == '[' ? eof_list : eof_object));
      if (*next == close) {
        ++pos_;
        open.pop_back();
        after_value = true;
        continue;
      }
      if (after_value) {
        if (*next != ',') return error_here(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++pos_;
      }
      break;
    }
    if (open.back() == '{') {
      const auto key = peek_token();
      if (!key) return error_at(text_.size(), std::string(eof_object));
      if (*key != '"') return error_here("key must be a string");
      if (auto r = read_string_into(nullptr); !r) return r.error();
      const auto colon = peek_token();
      if (!colon) return error_at(text_.size(), std::string(eof_object));
      if (*colon != ':') return error_here("expected `:`");
      ++pos_;
    }
  }
}

ReadResult<Value> read(std::string_view text) {
  Reader r(text);
  auto v = r.read_value(0);
  if (!v) return v.error();
  if (r.peek_token()) return r.error_here("trailing characters");
  return v;
}

}  // namespace openrpc::json
