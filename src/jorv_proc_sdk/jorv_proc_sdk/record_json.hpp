// The one encoder and the one decoder of every record: each walks the members that the
// record's description lists, in that order, and dispatches on the member's type. Shared by
// the client's side and the supervisor's side.
#pragma once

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

namespace jorv_proc_sdk::record_json {

namespace json = openrpc::json;

template <class R>
using Members = boost::describe::describe_members<R, boost::describe::mod_public>;

template <class T>
concept IsRecord = boost::describe::has_describe_members<T>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The members whose JSON name is a C++ keyword; every other member is named as in JSON.
inline constexpr std::pair<std::string_view, std::string_view> renamed_members[] = {
    {"class_", "class"},
    {"requires_", "requires"},
};

constexpr std::string_view json_name(std::string_view member) {
  for (const auto& [declared, json] : renamed_members) {
    if (member == declared) return json;
  }
  return member;
}

// The JSON name of the member that descriptor D describes.
template <class D>
inline constexpr std::string_view name_of = json_name(D::name);

// The record's name in messages ("struct ServiceStopOutput"), without its namespace.
template <IsRecord R>
std::string record_name() {
  std::string name = boost::core::type_name<R>();
  return name.substr(name.rfind(':') + 1);
}

// ---- Writing -------------------------------------------------------------------------------

void write_json(std::string& out, const std::string& s);
void write_json(std::string& out, std::int64_t n);
void write_json(std::string& out, bool b);
void write_json(std::string& out, const std::map<std::string, std::string>& m);
template <class T>
void write_json(std::string& out, const std::vector<T>& items);
template <IsRecord R>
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

inline void write_member_name(std::string& out, bool& first, std::string_view name) {
  write_separator(out, first);
  json::write_string(out, name);
  out += ':';
}

// Absent optionals are left out; present ones are written even when empty.
template <class T>
void write_member(std::string& out, bool& first, std::string_view name, const T& value) {
  if constexpr (IsOptional<T>::value) {
    if (value) write_member(out, first, name, *value);
  } else {
    write_member_name(out, first, name);
    write_json(out, value);
  }
}

template <IsRecord R>
void write_json(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  boost::mp11::mp_for_each<Members<R>>([&](auto d) {
    write_member(out, first, name_of<decltype(d)>, record.*d.pointer);
  });
  out += '}';
}

// The record as compact JSON in member order, absent optionals left out.
template <IsRecord R>
std::string to_json(const R& record) {
  std::string out;
  write_json(out, record);
  return out;
}

// ---- Reading from a generic value ------------------------------------------------------------

// Failures here carry no position: the record is read from a value, not from the text. The
// path names the member at fault, outermost first; result records show only the message.
struct Fault {
  std::string message;
  std::string path;
};
using Failure = std::optional<Fault>;

// Puts `name` ("spec", or "[3]" for a list element) in front of the path of a failure that
// came from inside a member.
Failure within(Failure f, std::string_view name);

Failure missing_field(std::string_view name);
Failure not_a_record(const json::Value& v, std::string_view record);
Failure too_few_elements(std::size_t size, std::string_view record, std::size_t members);
Failure too_many_elements(std::size_t size);

Failure read_json(const json::Value& v, bool& out);
Failure read_json(const json::Value& v, std::int64_t& out);
Failure read_json(const json::Value& v, std::string& out);
Failure read_json(const json::Value& v, std::map<std::string, std::string>& out);
template <class T>
Failure read_json(const json::Value& v, std::vector<T>& out);
template <class T>
Failure read_json(const json::Value& v, std::optional<T>& out);
template <IsRecord R>
Failure read_json(const json::Value& v, R& out);

Failure not_a_list(const json::Value& v);
std::string element_name(std::size_t index);

template <class T>
Failure read_json(const json::Value& v, std::vector<T>& out) {
  const auto* array = v.get_if<json::Array>();
  if (!array) return not_a_list(v);
  out.clear();
  for (std::size_t i = 0; i < array->size(); ++i) {
    T item{};
    if (auto f = read_json((*array)[i], item)) return within(std::move(f), element_name(i));
    out.push_back(std::move(item));
  }
  return {};
}

// null means absent for an optional member.
template <class T>
Failure read_json(const json::Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto f = read_json(v, value)) return f;
  out = std::move(value);
  return {};
}

// The fault of a record read from an object, in member order: that of the first present
// member whose value does not fit, else the first required member that is missing.
// `is_present(d)` and `fault_of(d)` answer for the member that descriptor `d` describes.
template <IsRecord R, class IsPresent, class FaultOf>
Failure record_fault(IsPresent&& is_present, FaultOf&& fault_of) {
  using boost::mp11::mp_for_each;
  Failure failure;
  mp_for_each<Members<R>>([&](auto d) {
    if (!failure && is_present(d)) failure = within(fault_of(d), name_of<decltype(d)>);
  });
  mp_for_each<Members<R>>([&](auto d) {
    using T = std::remove_cvref_t<decltype(std::declval<R&>().*d.pointer)>;
    if (!failure && !IsOptional<T>::value && !is_present(d)) {
      failure = missing_field(name_of<decltype(d)>);
    }
  });
  return failure;
}

// Members in any order, unknown ones ignored; or positional in an array.
template <IsRecord R>
Failure read_json(const json::Value& v, R& out) {
  using boost::mp11::mp_for_each;
  if (const auto* object = v.get_if<json::Object>()) {
    return record_fault<R>(
        [&](auto d) { return object->contains(name_of<decltype(d)>); },
        [&](auto d) { return read_json(object->find(name_of<decltype(d)>)->second, out.*d.pointer); });
  }
  if (const auto* array = v.get_if<json::Array>()) {
    constexpr std::size_t count = boost::mp11::mp_size<Members<R>>::value;
    Failure failure;
    std::size_t i = 0;
    mp_for_each<Members<R>>([&](auto d) {
      if (!failure && i < array->size()) {
        failure = within(read_json((*array)[i], out.*d.pointer), name_of<decltype(d)>);
      }
      ++i;
    });
    if (failure) return failure;
    if (array->size() < count) return too_few_elements(array->size(), record_name<R>(), count);
    if (array->size() > count) return too_many_elements(array->size());
    return {};
  }
  return not_a_record(v, record_name<R>());
}

// ---- Reading straight from the text ----------------------------------------------------------

// A member's value at the cursor of `r`, built as a generic value and read as read_json
// reads it; a string where a string is wanted goes straight into place.
template <class T>
json::ReadResult<Failure> read_member_text(json::Reader& r, int depth, T& out) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    if (r.peek_token() == '"') {
      std::string s;
      if (auto read = r.read_string(s); !read) return read.error();
      out = std::move(s);
      return Failure{};
    }
  }
  auto v = r.read_value(depth);
  if (!v) return v.error();
  return read_json(*v, out);
}

// The record at the cursor of `r` (`depth` brackets open around it), read with the faults of
// read_json above but without building the object: its members are read as they come, each
// into its place (the last of a repeated name wins), and the others are only checked. A value
// that is not an object is built and read as above. Syntax errors are returned, with their
// positions; the record's own fault goes to `failure`.
template <IsRecord R>
json::ReadResult<void> read_json_text(json::Reader& r, int depth, R& out, Failure& failure) {
  using boost::mp11::mp_find;
  using boost::mp11::mp_for_each;
  if (r.peek_token() != '{') {
    auto v = r.read_value(depth);
    if (!v) return v.error();
    failure = read_json(*v, out);
    return {};
  }
  constexpr std::size_t count = boost::mp11::mp_size<Members<R>>::value;
  std::array<bool, count> present{};
  std::array<Failure, count> faults{};
  auto walked = r.for_each_member([&](const std::string& key) -> json::ReadResult<void> {
    if (auto colon = r.read_colon(); !colon) return colon.error();
    bool known = false;
    json::ReadResult<void> read;
    mp_for_each<Members<R>>([&](auto d) {
      if (known || key != name_of<decltype(d)>) return;
      known = true;
      auto fault = read_member_text(r, depth + 1, out.*d.pointer);
      if (!fault) {
        read = fault.error();
        return;
      }
      constexpr std::size_t i = mp_find<Members<R>, decltype(d)>::value;
      present[i] = true;
      faults[i] = std::move(*fault);
    });
    if (!known) return r.check_value(depth + 1);
    return read;
  });
  if (!walked) return walked.error();
  failure = record_fault<R>(
      [&](auto d) { return present[mp_find<Members<R>, decltype(d)>::value]; },
      [&](auto d) { return std::move(faults[mp_find<Members<R>, decltype(d)>::value]); });
  return {};
}

}  // namespace jorv_proc_sdk::record_json
