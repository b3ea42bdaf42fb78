/*
 * Reads the basic types, string maps and generic values from a Reader, and words the messages for
 * values that do not fit. Each reader peeks at the next token, hands a value of the wrong kind to
 * wrong_kind, and otherwise fills its output. The result has two layers: the outer error ends the
 * whole read, while the inner Failure is a fault that lets reading go on. Under Faults::raised a
 * fault becomes the outer error, so callers must test the outer layer first.
 */
#include "openrpc/struct_codec.hpp"

#include <limits>

#include <fmt/format.h>

#include "text/quote.hpp"

namespace openrpc::json {

std::string describe(const Value& v) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::uint64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(std::int64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(double d) const {
      std::string text;
      // write_double keeps a point or an exponent, so 5.0 is named `5.0` and stays distinct from
      // the integer `5`.
      write_double(text, d);
      return fmt::format("floating point `{}`", text);
    }
    std::string operator()(const std::string& s) const { return "string " + text::quote_for_message(s); }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Visitor{}, v.variant());
}

std::string invalid_type_message(const Value& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(got), expected);
}

std::string invalid_value_message(const Value& got, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(got), expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field_message(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

void write_json(std::string& out, const std::string& s) { write_string(out, s); }
void write_json(std::string& out, std::int64_t n) { write_integer(out, n); }
void write_json(std::string& out, bool b) { write_bool(out, b); }

void write_json(std::string& out, const std::map<std::string, std::string>& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : m) {
    write_member(out, first, key, value);
  }
  out += '}';
}

// Paths grow from the inside out as the reads return. "[1].tcp_port" within "health_checks" gives
// "health_checks[1].tcp_port" with no dot before the bracket; within "spec" that becomes
// "spec.health_checks[1].tcp_port". An empty failure passes through unchanged.
Failure within(Failure f, std::string_view name) {
  if (f) f->path = f->path.empty() ? std::string(name)
                   : f->path.front() == '[' ? std::string(name) + f->path
                                            : fmt::format("{}.{}", name, f->path);
  return f;
}

std::string element_name(std::size_t index) { return fmt::format("[{}]", index); }

namespace {

template <Faults mode>
ReadResult<Failure> invalid_type(const Reader& r, const Value& got, std::string_view expected) {
  return fault_at_cursor<mode>(r, Fault{invalid_type_message(got, expected), {}});
}

// At the end of the text the optional is empty and equals neither bracket, so callers go on to
// read_value, which reports the missing value.
bool at_bracket(std::optional<char> c) { return c == '[' || c == '{'; }

}  // namespace

template <Faults mode>
ReadResult<Failure> wrong_kind(Reader& r, int depth, std::string_view expected) {
  const auto c = r.peek_token();
  if (at_bracket(c)) {
    // Messages name arrays and objects by kind alone, so an empty one is enough and the contents
    // need not be built.
    const Value got = c == '[' ? Value(Array{}) : Value(Object{});
    if constexpr (mode == Faults::kept) {
      // Walking to the end lets a syntax error inside win over the type fault and leaves the
      // cursor behind the value for the next member. When raising, the cursor stays on the
      // bracket, which is the position reported.
      if (auto checked = r.check_value(depth); !checked) return checked.error();
    }
    return invalid_type<mode>(r, got, expected);
  }
  auto got = r.read_value(depth);
  if (!got) return got.error();
  return invalid_type<mode>(r, *got, expected);
}

template <Faults mode>
ReadResult<Failure> read_typed(Reader& r, int depth, bool& out) {
  // Tested before read_value, which would build the whole array or object and move the cursor past
  // the bracket to be reported.
  if (at_bracket(r.peek_token())) return wrong_kind<mode>(r, depth, "a boolean");
  auto v = r.read_value(depth);
  if (!v) return v.error();
  if (const bool* b = v->get_if<bool>()) {
    out = *b;
    return Failure{};
  }
  return invalid_type<mode>(r, *v, "a boolean");
}

// A number of the right kind but out of range is an invalid value, any other an invalid type.
template <Faults mode, class Int>
ReadResult<Failure> read_integer(Reader& r, int depth, Int& out, std::string_view expected) {
  if (at_bracket(r.peek_token())) return wrong_kind<mode>(r, depth, expected);
  auto v = r.read_value(depth);
  if (!v) return v.error();
  // Non-negative integers are held as uint64 and negative ones as int64, so a positive i64 arrives
  // through this branch too. 9223372036854775808 is one above the i64 maximum and falls through to
  // the invalid value at the end.
  if (const auto* n = v->get_if<std::uint64_t>()) {
    if (*n <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(*n);
      return Failure{};
    }
  } else if (const auto* n = v->get_if<std::int64_t>()) {
    // For an unsigned target this branch is empty, so -5 becomes "invalid value: integer `-5`,
    // expected u64".
    if constexpr (std::is_signed_v<Int>) {
      out = *n;
      return Failure{};
    }
  } else {
    // Doubles are refused even when whole: 5.0 is an invalid type, and so is -0, which reads as a
    // double.
    return invalid_type<mode>(r, *v, expected);
  }
  return fault_at_cursor<mode>(r, Fault{invalid_value_message(*v, expected), {}});
}

template <Faults mode>
ReadResult<Failure> read_typed(Reader& r, int depth, std::int64_t& out) {
  return read_integer<mode>(r, depth, out, "i64");
}

template <Faults mode>
ReadResult<Failure> read_typed(Reader& r, int depth, std::uint64_t& out) {
  return read_integer<mode>(r, depth, out, "u64");
}

// A string goes straight into place.
template <Faults mode>
ReadResult<Failure> read_typed(Reader& r, int depth, std::string& out) {
  // Besides testing the kind, the peek skips whitespace, so the cursor is on the opening quote as
  // read_string requires.
  if (r.peek_token() != '"') return wrong_kind<mode>(r, depth, "a string");
  out.clear();
  if (auto read = r.read_string(out); !read) return read.error();
  return Failure{};
}

// The fault of a map is that of its first key, in byte order, whose value does not fit; a
// repeated key's last value counts.
template <Faults mode>
ReadResult<Failure> read_typed(Reader& r, int depth, std::map<std::string, std::string>& out) {
  if (r.peek_token() != '{') return wrong_kind<mode>(r, depth, "a map");
  out.clear();
  std::map<std::string, Fault, std::less<>> faults;
  auto walked = r.for_each_member(depth, [&](std::string& key) -> ReadResult<void> {
    if (auto colon = r.read_colon(); !colon) return colon;
    std::string value;
    auto fault = read_typed<mode>(r, depth + 1, value);
    if (!fault) return fault.error();
    // Reached only when faults are kept; a raised one has already returned as an error. Value and
    // fault of a key replace each other: {"a":"x","a":1} ends with a fault and no entry,
    // {"a":1,"a":"x"} with the entry and no fault.
    if (*fault) {
      out.erase(key);
      // The key is copied here because within still needs it for the path.
      faults.insert_or_assign(key, std::move(*within(std::move(*fault), key)));
    } else {
      faults.erase(key);
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return {};
  });
  if (!walked) return walked.error();
  if (faults.empty()) return Failure{};
  // The map is sorted, so {"b":1,"a":2} reports the fault of "a" although "b" came first in the
  // text.
  return Failure(std::move(faults.begin()->second));
}

// Any JSON value fits, so the Failure is always empty; only errors of read_value can come out.
template <Faults mode>
ReadResult<Failure> read_typed(Reader& r, int depth, Value& out) {
  auto v = r.read_value(depth);
  if (!v) return v.error();
  out = std::move(*v);
  return Failure{};
}

// The templates are defined in this file and only declared in the header, so both modes are
// instantiated explicitly. A new overload needs its line here, or its users elsewhere fail to
// link.
#define OPENRPC_STRUCT_CODEC_MODE(mode)                                                        \
  template ReadResult<Failure> wrong_kind<mode>(Reader&, int, std::string_view);             \
  template ReadResult<Failure> read_typed<mode>(Reader&, int, bool&);                        \
  template ReadResult<Failure> read_typed<mode>(Reader&, int, std::int64_t&);                \
  template ReadResult<Failure> read_typed<mode>(Reader&, int, std::uint64_t&);               \
  template ReadResult<Failure> read_typed<mode>(Reader&, int, std::string&);                 \
  template ReadResult<Failure> read_typed<mode>(Reader&, int,                                \
                                                std::map<std::string, std::string>&);        \
  template ReadResult<Failure> read_typed<mode>(Reader&, int, Value&);
OPENRPC_STRUCT_CODEC_MODE(Faults::raised)
OPENRPC_STRUCT_CODEC_MODE(Faults::kept)
#undef OPENRPC_STRUCT_CODEC_MODE

}  // namespace openrpc::json
