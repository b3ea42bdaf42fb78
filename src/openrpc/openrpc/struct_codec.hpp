// The one codec of described structs (Boost.Describe): a struct is written and read member by
// member in the order its description lists, straight into and from the text, and the
// messages of typed reading.
//   std::string text = json::to_json(record);
//   auto back = json::read_text<Record>(text);
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/core/type_name.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "openrpc/json.hpp"
#include "openrpc/json_reader.hpp"
#include "openrpc/json_writer.hpp"

namespace openrpc::json {

// ---- Messages ------------------------------------------------------------------------------

// How a value is named in "invalid type" / "invalid value" messages:
// "null", "boolean `true`", "integer `5`", "floating point `4.5`", "string \"a\"", "sequence", "map".
std::string describe(const Value& v);

// What readers of typed data say when a value does not fit:
// "invalid type: {describe(got)}, expected {expected}", as in
// "invalid type: null, expected u64" (a value of the wrong kind), and
// "invalid value: {describe(got)}, expected {expected}" (the right kind, out of range).
std::string invalid_type_message(const Value& got, std::string_view expected);
std::string invalid_value_message(const Value& got, std::string_view expected);
// "invalid length {length}, expected {expected}": an array with too few or too many elements.
std::string invalid_length_message(std::size_t length, std::string_view expected);
// "missing field `{name}`".
std::string missing_field_message(std::string_view name);

// ---- Describing ----------------------------------------------------------------------------

template <class R>
using Members = boost::describe::describe_members<R, boost::describe::mod_public>;

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A member's JSON name is its own, unless its struct's namespace renames it (a C++ keyword)
// with `constexpr std::string_view json_member_name(const void* record, std::string_view
// member)`, found through the struct's type.
template <class R>
constexpr std::string_view json_name(std::string_view member) {
  if constexpr (requires { json_member_name(static_cast<const R*>(nullptr), member); }) {
    return json_member_name(static_cast<const R*>(nullptr), member);
  } else {
    return member;
  }
}

// The JSON name of the member of R that descriptor D describes.
template <class R, class D>
inline constexpr std::string_view name_of = json_name<R>(D::name);

// The struct's name in messages ("ServiceStopOutput"), without namespace or template arguments.
template <Described R>
std::string struct_name() {
  std::string name = boost::core::type_name<R>();
  name.resize(std::min(name.find('<'), name.size()));
  return name.substr(name.rfind(':') + 1);
}

// ---- Writing -------------------------------------------------------------------------------

void write_json(std::string& out, const std::string& s);
void write_json(std::string& out, std::int64_t n);
void write_json(std::string& out, bool b);
void write_json(std::string& out, const std::map<std::string, std::string>& m);
template <class T>
void write_json(std::string& out, const std::vector<T>& items);
template <Described R>
void write_json(std::string& out, const R& record);

// Writes ',' before every item but the first.
inline void write_separator(std::string& out, bool& first) {
  if (!first) out += ',';
  first = false;
}

template <class T>
void write_json(std::string& out, const std::vector<T>& items) {
  out += '[';
  bool first = true;
  for (const T& item : items) {
    write_separator(out, first);
    write_json(out, item);
  }
  out += ']';
}

// Absent optionals are left out; present ones are written even when empty.
template <class T>
void write_member(std::string& out, bool& first, std::string_view name, const T& value) {
  if constexpr (IsOptional<T>::value) {
    if (value) write_member(out, first, name, *value);
  } else {
    write_separator(out, first);
    write_string(out, name);
    out += ':';
    write_json(out, value);
  }
}

template <Described R>
void write_json(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  boost::mp11::mp_for_each<Members<R>>([&](auto d) {
    write_member(out, first, name_of<R, decltype(d)>, record.*d.pointer);
  });
  out += '}';
}

// The struct as compact JSON in member order, absent optionals left out.
template <Described R>
std::string to_json(const R& record) {
  std::string out;
  write_json(out, record);
  return out;
}

// ---- Reading -------------------------------------------------------------------------------

// What becomes of a value that does not fit its type.
enum class Faults {
  // Typed reading from the text: the first fault ends the read like a syntax error, at the
  // cursor where it was seen (on the bracket of an array or object, after a scalar); a
  // repeated member is one too, and unknown members are only skipped.
  raised,
  // As if the text had first been read into a generic value and the struct then from that:
  // every value is read and checked to its end, unknown members too, a repeated name's last
  // value wins, and the fault reported is the first in member order, without a position.
  kept,
};

// A kept fault: the message, and the path of the member at fault, outermost first
// ("spec.health_checks[1].tcp_port"); empty for a fault of the whole value.
struct Fault {
  std::string message;
  std::string path;
};
using Failure = std::optional<Fault>;

// Puts `name` ("spec", or "[3]" for a list element) in front of the path of a failure that
// came from inside a member.
Failure within(Failure f, std::string_view name);
std::string element_name(std::size_t index);

// A member read with Faults::kept whatever the read around it: the value, and its fault,
// which the read around it does not see. The response envelope's "result" is one.
template <class T>
struct Kept {
  T value{};
  Failure fault;
};

// Each reader takes the value at the cursor of `r`, `depth` brackets open around it, into
// `out`. A syntax error, or a fault under Faults::raised, is the error; a fault under
// Faults::kept is the Failure.
template <Faults mode>
ReadResult<Failure> read_typed(Reader& r, int depth, bool& out);
template <Faults mode>
ReadResult<Failure> read_typed(Reader& r, int depth, std::int64_t& out);
template <Faults mode>
ReadResult<Failure> read_typed(Reader& r, int depth, std::uint64_t& out);
template <Faults mode>
ReadResult<Failure> read_typed(Reader& r, int depth, std::string& out);
template <Faults mode>
ReadResult<Failure> read_typed(Reader& r, int depth, std::map<std::string, std::string>& out);
// Any value, built.
template <Faults mode>
ReadResult<Failure> read_typed(Reader& r, int depth, Value& out);
template <Faults mode, class T>
ReadResult<Failure> read_typed(Reader& r, int depth, std::vector<T>& out);
template <Faults mode, class T>
ReadResult<Failure> read_typed(Reader& r, int depth, std::optional<T>& out);
template <Faults mode, class T>
ReadResult<Failure> read_typed(Reader& r, int depth, Kept<T>& out);
template <Faults mode, Described R>
ReadResult<Failure> read_typed(Reader& r, int depth, R& out);

// The fault `f` under `mode`: raised at the cursor, or handed back.
template <Faults mode>
ReadResult<Failure> fault_at_cursor(const Reader& r, Fault f) {
  if constexpr (mode == Faults::raised) {
    return r.error_at_cursor(f.message);
  } else {
    return Failure(std::move(f));
  }
}

// The value at the cursor is not of the kind `expected` names: an array or object is named
// by its bracket (and, kept, checked to its end), a scalar is read and named by its value.
template <Faults mode>
ReadResult<Failure> wrong_kind(Reader& r, int depth, std::string_view expected);

// A struct's member at the cursor, just after its key; `present` says whether it came before.
template <Faults mode, class R, class D>
ReadResult<Failure> read_member(Reader& r, int depth, R& out, bool present) {
  auto& member = out.*D::pointer;
  if (present) {
    if constexpr (mode == Faults::raised) {
      // Reported where the colon is due.
      r.peek_token();
      return r.error_at_cursor("duplicate field `" + std::string(name_of<R, D>) + "`");
    } else {
      member = {};  // the last value replaces the whole of the one before
    }
  }
  if (auto colon = r.read_colon(); !colon) return colon.error();
  return read_typed<mode>(r, depth, member);
}

// The struct's fault after its object was read, in member order: that of the first present
// member whose value does not fit, else the first required member that is missing.
template <Faults mode, Described R, std::size_t count>
ReadResult<Failure> struct_fault(const Reader& r, const std::array<bool, count>& present,
                                 std::array<Failure, count>& faults) {
  Failure failure;
  std::size_t i = 0;
  boost::mp11::mp_for_each<Members<R>>([&](auto d) {
    if (!failure && faults[i]) failure = within(std::move(faults[i]), name_of<R, decltype(d)>);
    ++i;
  });
  if (failure) return failure;
  i = 0;
  boost::mp11::mp_for_each<Members<R>>([&](auto d) {
    using T = std::remove_cvref_t<decltype(std::declval<R&>().*d.pointer)>;
    if (!failure && !IsOptional<T>::value && !present[i]) {
      failure = Fault{missing_field_message(name_of<R, decltype(d)>), {}};
    }
    ++i;
  });
  if (!failure) return Failure{};
  return fault_at_cursor<mode>(r, std::move(*failure));
}

// Members in any order, unknown ones passed over.
template <Faults mode, Described R>
ReadResult<Failure> read_struct_object(Reader& r, int depth, R& out) {
  constexpr std::size_t count = boost::mp11::mp_size<Members<R>>::value;
  std::array<bool, count> present{};
  std::array<Failure, count> faults{};
  auto walked = r.for_each_member(depth, [&](const std::string& key) -> ReadResult<void> {
    bool known = false;
    ReadResult<void> read;
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members<R>>([&](auto d) {
      if (!known && key == name_of<R, decltype(d)>) {
        known = true;
        auto fault = read_member<mode, R, decltype(d)>(r, depth + 1, out, present[i]);
        if (fault) {
          present[i] = true;
          if (*fault) {
            faults[i] = std::move(*fault);
          } else {
            faults[i].reset();
          }
        } else {
          read = fault.error();
        }
      }
      ++i;
    });
    if (known) return read;
    if (auto colon = r.read_colon(); !colon) return colon;
    if constexpr (mode == Faults::raised) {
      return r.skip_value();
    } else {
      return r.check_value(depth + 1);
    }
  });
  if (!walked) return walked.error();
  return struct_fault<mode, R>(r, present, faults);
}

// May a positional form of R end before one of its optional members? Then that member and the
// optional ones after it are absent; a required one after it still makes the array too short.
template <class R>
constexpr bool optional_tail_of() {
  if constexpr (requires { R::optional_tail; }) {
    return R::optional_tail;
  } else {
    return false;
  }
}

// Positional: one element per member, in order.
template <Faults mode, Described R>
ReadResult<Failure> read_struct_array(Reader& r, int depth, R& out) {
  constexpr std::size_t count = boost::mp11::mp_size<Members<R>>::value;
  auto more = r.begin_array(depth);  // whether the element of the member due is there
  Failure failure;
  std::size_t index = 0;
  boost::mp11::mp_for_each<Members<R>>([&](auto d) {
    using T = std::remove_cvref_t<decltype(std::declval<R&>().*d.pointer)>;
    const std::size_t i = index++;
    if (!more) return;
    if (!*more) {
      if (IsOptional<T>::value && optional_tail_of<R>()) return;
      if (!failure) {
        const std::string expected = "struct " + struct_name<R>() + " with " +
                                     std::to_string(count) + (count == 1 ? " element" : " elements");
        failure = Fault{invalid_length_message(i, expected), {}};
      }
      return;
    }
    auto fault = read_typed<mode>(r, depth + 1, out.*d.pointer);
    if (!fault) {
      more = fault.error();
      return;
    }
    if (!failure && *fault) failure = within(std::move(*fault), name_of<R, decltype(d)>);
    if (i + 1 < count) more = r.next_element();
  });
  if (!more) return more.error();
  if (*more) {
    // Every member had its element and the array is still open.
    if constexpr (mode == Faults::raised) {
      if (auto end = r.end_array(); !end) return end.error();
    } else {
      // Surplus elements are checked, counted and then refused.
      std::size_t size = count;
      for (auto next = r.next_element();; next = r.next_element(), ++size) {
        if (!next) return next.error();
        if (!*next) break;
        if (auto checked = r.check_value(depth + 1); !checked) return checked.error();
      }
      if (!failure && size > count) {
        failure = Fault{invalid_length_message(size, "fewer elements in array"), {}};
      }
    }
  }
  if (!failure) return Failure{};
  return fault_at_cursor<mode>(r, std::move(*failure));
}

template <Faults mode, Described R>
ReadResult<Failure> read_typed(Reader& r, int depth, R& out) {
  const auto c = r.peek_token();
  if (c == '{') return read_struct_object<mode>(r, depth, out);
  if (c == '[') return read_struct_array<mode>(r, depth, out);
  return wrong_kind<mode>(r, depth, "struct " + struct_name<R>());
}

template <Faults mode, class T>
ReadResult<Failure> read_typed(Reader& r, int depth, std::vector<T>& out) {
  if (r.peek_token() != '[') return wrong_kind<mode>(r, depth, "a sequence");
  out.clear();
  Failure failure;
  std::size_t i = 0;
  for (auto more = r.begin_array(depth);; more = r.next_element(), ++i) {
    if (!more) return more.error();
    if (!*more) break;
    if (failure) {
      // Kept: after the first fault the rest is only checked.
      if (auto checked = r.check_value(depth + 1); !checked) return checked.error();
      continue;
    }
    T item{};
    auto fault = read_typed<mode>(r, depth + 1, item);
    if (!fault) return fault.error();
    if (*fault) {
      failure = within(std::move(*fault), element_name(i));
    } else {
      out.push_back(std::move(item));
    }
  }
  return failure;
}

// null means absent.
template <Faults mode, class T>
ReadResult<Failure> read_typed(Reader& r, int depth, std::optional<T>& out) {
  if (r.peek_token() == 'n') {
    if (auto null = r.check_value(depth); !null) return null.error();
    out.reset();
    return Failure{};
  }
  if (!out) out.emplace();
  return read_typed<mode>(r, depth, *out);
}

template <Faults mode, class T>
ReadResult<Failure> read_typed(Reader& r, int depth, Kept<T>& out) {
  auto fault = read_typed<Faults::kept>(r, depth, out.value);
  if (!fault) return fault.error();
  out.fault = std::move(*fault);
  return Failure{};
}

// One whole document as T, faults raised; whitespace around it is allowed, anything else
// after it is an error.
template <class T>
ReadResult<T> read_text(std::string_view text) {
  Reader r(text);
  T out{};
  if (auto read = read_typed<Faults::raised>(r, 0, out); !read) return read.error();
  if (auto end = r.end_of_text(); !end) return end.error();
  return out;
}

// One whole document as T, faults kept: the syntax error, or the value and its fault.
template <class T>
ReadResult<Kept<T>> read_text_kept(std::string_view text) {
  Reader r(text);
  Kept<T> out;
  if (auto read = read_typed<Faults::raised>(r, 0, out); !read) return read.error();
  if (auto end = r.end_of_text(); !end) return end.error();
  return out;
}

}  // namespace openrpc::json
