// Reading JSON text: generic values, and the building blocks the envelope decoder reads with.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "openrpc/json.hpp"

namespace openrpc::json {

// A reader failure: the message and the byte position it refers to.
struct ReadError {
  // Not an aggregate, so that ReadResult<std::string> can be built from a string unambiguously.
  ReadError() = default;
  ReadError(std::string message, std::size_t line, std::size_t column)
      : message(std::move(message)), line(line), column(column) {}

  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}".
  std::string text() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

[[noreturn]] void throw_exception_from_error(const ReadError& e, const boost::source_location& loc);

template <class T>
using ReadResult = boost::system::result<T, ReadError>;

// Arrays and objects may nest this deep, counted from the outermost bracket.
inline constexpr int max_depth = 127;

// One whole document as a generic value; whitespace around it is allowed, anything else after it
// is "trailing characters".
ReadResult<Value> read(std::string_view text);

// Recursive-descent reader over one text with a byte offset. Positions count bytes.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  std::string_view text() const { return text_; }

  // Skips whitespace and returns the next byte without taking it; nothing at the end.
  std::optional<char> peek_token();
  // Takes one byte.
  void advance() { ++pos_; }

  // An error whose position is `pos`, the offset just after what it refers to.
  ReadError error_at(std::size_t pos, std::string message) const;
  // An error at the byte under the cursor (or at the end of the text).
  ReadError error_here(std::string message) const;

  // A generic value at the cursor; `depth` is the number of brackets already open around it.
  ReadResult<Value> read_value(int depth);
  // As read_value, but when the value is an object only its members named in `keep` are
  // built; the others are checked just as strictly and dropped. For a reader that needs a
  // few members of a possibly large object.
  ReadResult<Value> read_value_keeping(int depth, std::span<const std::string_view> keep);
  // A string at the cursor (which is on its opening quote), fully checked.
  ReadResult<std::string> read_string();
  // Skips a value at the cursor, checking only its syntax: no depth limit, no number range
  // check, lone surrogates accepted. Uses no recursion.
  ReadResult<void> skip_value();

  // After the first element of an array or member of an object: on `,` takes it and returns
  // true; on `close` (not taken) returns false; errors on anything else.
  ReadResult<bool> next_element(char close);

 private:
  struct Number;
  ReadResult<Number> scan_number(bool checked);
  ReadResult<Value> read_number();
  ReadResult<void> read_literal(std::string_view word);
  ReadResult<void> read_into(int depth, Value* out, const std::span<const std::string_view>* keep);
  ReadResult<void> read_array(int depth, Value* out);
  ReadResult<void> read_object(int depth, Value* out, const std::span<const std::string_view>* keep);
  ReadResult<void> read_string_into(std::string* out);
  ReadResult<void> read_unicode_escape(std::string* out);
  ReadResult<unsigned> read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;  // strings that are checked, not kept
};

}  // namespace openrpc::json
