/*
 * Supplies the non-template half of the record encoder and decoder: the readers and writers for
 * strings, integers, booleans and string maps, and the builders of the failures that the record
 * templates return. A reader gives back an empty Failure on success. On a mismatch it returns a
 * message with an empty path, and each enclosing level adds its own name through within as the
 * failure travels outward. Writers append to the caller's string, so nested values build up in one
 * buffer.
 */
#include "jorv_proc_sdk/record_json.hpp"

#include <limits>

#include <fmt/format.h>

namespace jorv_proc_sdk::record_json {
namespace {

Failure fault(std::string message) { return Fault{std::move(message), {}}; }

Failure invalid_type(const json::Value& v, std::string_view expected) {
  return fault(json::invalid_type_message(v, expected));
}

// A value that must hold exactly type T.
template <class T>
Failure read_as(const json::Value& v, T& out, std::string_view expected) {
  if (const T* value = v.get_if<T>()) {
    out = *value;
    return {};
  }
  return invalid_type(v, expected);
}

}  // namespace

void write_json(std::string& out, const std::string& s) { json::write_string(out, s); }
void write_json(std::string& out, std::int64_t n) { json::write_integer(out, n); }
void write_json(std::string& out, bool b) { json::write_bool(out, b); }

void write_json(std::string& out, const std::map<std::string, std::string>& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : m) {
    write_member_name(out, first, key);
    json::write_string(out, value);
  }
  out += '}';
}

Failure within(Failure f, std::string_view name) {
  // The path grows from the inside out. If member x fails in element 2 of list y, it becomes "x",
  // then "[2].x", then "y[2].x": an index joins its list without a dot. An empty Failure passes
  // through unchanged.
  if (f) f->path = f->path.empty() ? std::string(name)
                   : f->path.front() == '[' ? std::string(name) + f->path
                                            : fmt::format("{}.{}", name, f->path);
  return f;
}

std::string element_name(std::size_t index) { return fmt::format("[{}]", index); }

Failure missing_field(std::string_view name) {
  return fault(json::missing_field_message(name));
}

Failure not_a_record(const json::Value& v, std::string_view record) {
  return invalid_type(v, fmt::format("struct {}", record));
}

Failure not_a_list(const json::Value& v) { return invalid_type(v, "a sequence"); }

Failure too_few_elements(std::size_t size, std::string_view record, std::size_t members) {
  return fault(json::invalid_length_message(
      size, fmt::format("struct {} with {} element{}", record, members, members == 1 ? "" : "s")));
}

Failure too_many_elements(std::size_t size) {
  return fault(json::invalid_length_message(size, "fewer elements in array"));
}

Failure read_json(const json::Value& v, bool& out) { return read_as(v, out, "a boolean"); }

Failure read_json(const json::Value& v, std::int64_t& out) {
  if (const auto* n = v.get_if<std::int64_t>()) {
    out = *n;
    return {};
  }
  if (const auto* n = v.get_if<std::uint64_t>()) {
    // Compared as unsigned, because the cast below would turn 9223372036854775808 into a negative
    // number. 9223372036854775807 is the largest value accepted.
    if (*n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fault(json::invalid_value_message(v, "i64"));
    }
    out = static_cast<std::int64_t>(*n);
    return {};
  }
  return invalid_type(v, "i64");
}

Failure read_json(const json::Value& v, std::string& out) { return read_as(v, out, "a string"); }

Failure read_json(const json::Value& v, std::map<std::string, std::string>& out) {
  const auto* object = v.get_if<json::Object>();
  if (!object) return invalid_type(v, "a map");
  // emplace keeps an entry that already exists, so old contents must go first.
  out.clear();
  for (const auto& [key, value] : *object) {
    std::string text;
    if (auto f = read_json(value, text)) return within(std::move(f), key);
    out.emplace(key, std::move(text));
  }
  return {};
}

}  // namespace jorv_proc_sdk::record_json
