// Generic JSON values, for what is kept whole (an error's "data").
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace openrpc::json {

class Value;
using Array = std::vector<Value>;
// One value per name (a repeated name: the last wins), iterated in byte-wise name order.
using Object = std::map<std::string, Value, std::less<>>;

// null, boolean, unsigned 64-bit, signed 64-bit (negative only), double, string, array, object.
//   json::Value v = json::Object{{"ok", true}, {"pid", 42}};
class Value {
 public:
  using Variant = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Non-negative integers are held unsigned, so each integer has one representation.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // The alternative T, or nullptr when the value holds another one.
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

}  // namespace openrpc::json
