// Reading JSON text: whole documents as generic values, or step by step with a cursor.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "openrpc/json.hpp"

namespace openrpc::json {

// A reader failure: the message and the byte position it refers to.
struct ReadError {
  // Not an aggregate, so that a ReadResult of a string can be built from a string unambiguously.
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

// One whole document as a generic value; whitespace around it is allowed, anything else after it
// is an error.
ReadResult<Value> read(std::string_view text);

// A cursor over one text that reads it step by step, for readers that pick what they need as
// they go. Positions count bytes. Arrays and objects that are built may nest 127 deep.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t offset() const { return pos_; }

  // Skips whitespace and returns the next byte without taking it; nothing at the end.
  std::optional<char> peek_token() {
    while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
    if (pos_ >= text_.size()) return std::nullopt;
    return text_[pos_];
  }

  // An error at the cursor: after a value just read, or before the token just peeked.
  ReadError error_at_cursor(std::string_view message) const { return error_at(pos_, message); }

  // Three walkers of one value, by what the caller keeps of it. read_value builds it (whole
  // documents, members typed as a generic value); check_value gives a value that is dropped
  // the very errors read_value would (unknown members where faults are kept, as if the text
  // had been read whole first); skip_value checks the syntax alone (unknown members where the
  // first fault ends the read).
  //
  // A generic value at the cursor; `depth` is the number of brackets already open around it.
  ReadResult<Value> read_value(int depth);
  // Checks a value at the cursor exactly as read_value would read it, and drops it: the same
  // errors at the same positions, nothing built.
  ReadResult<void> check_value(int depth);
  // Skips a value at the cursor, checking only its syntax: no depth limit, no number range
  // check, lone surrogates accepted. Uses no recursion.
  ReadResult<void> skip_value();
  // The string at the cursor (on its opening quote), unescaped into `out`.
  ReadResult<void> read_string(std::string& out) { return read_string_into(&out); }

  // Walks the object at the cursor (on its `{`, `depth` brackets open around it) up to and
  // including its `}`. For each member, `on_member(std::string& key)` is called with the cursor
  // just after the key; it reads the colon (read_colon) and the value, and returns a
  // ReadResult<void>. It may move `key` away.
  template <class OnMember>
  ReadResult<void> for_each_member(int depth, OnMember&& on_member) {
    if (auto allowed = check_depth(depth); !allowed) return allowed;
    std::string key;
    for (auto more = begin_object(key);; more = next_member(key)) {
      if (!more) return more.error();
      if (!*more) return {};
      if (auto r = on_member(key); !r) return r.error();
    }
  }
  // The `:` between a member's key and its value.
  ReadResult<void> read_colon();

  // An array element by element: begin_array with the cursor on its `[` (`depth` brackets open
  // around it), then next_element after each element. Each says whether an element follows
  // (the cursor is then before it); false means the `]` was reached and taken.
  ReadResult<bool> begin_array(int depth);
  ReadResult<bool> next_element();
  // After the last element a reader wants: the `]`, taken; anything more is an error.
  ReadResult<void> end_array();

  // Only whitespace may follow.
  ReadResult<void> end_of_text();

 private:
  struct Number;
  static bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool at_end() const { return pos_ >= text_.size(); }
  ReadError error_at(std::size_t pos, std::string_view message) const;
  ReadError error_here(std::string_view message) const;
  ReadError error_at_end(std::string_view message) const;
  // An array or object may open at the cursor only inside fewer than the limit.
  ReadResult<void> check_depth(int depth) const;

  ReadResult<bool> begin_object(std::string& key);
  ReadResult<bool> next_member(std::string& key);
  ReadResult<bool> more_after_open(char close);
  ReadResult<bool> more_after_value(char close);
  ReadResult<void> no_trailing_comma(char close);
  ReadResult<void> read_key(std::string* out);

  ReadResult<Number> scan_number(bool checked);
  ReadResult<Value> read_number();
  ReadResult<void> read_literal(std::string_view word);
  ReadResult<void> read_into(int depth, Value* out);
  ReadResult<void> read_scalar(char first, Value* out, bool strict);
  ReadResult<void> read_array(int depth, Value* out);
  ReadResult<void> read_object(int depth, Value* out);
  ReadResult<void> read_string_into(std::string* out);
  ReadResult<void> read_unicode_escape(std::string* out);
  ReadResult<unsigned> read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;  // strings that are checked, not kept
};

}  // namespace openrpc::json
