// The error every run mode returns: a message with an ordered chain of causes, and its rendering.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "jorv_proc_sdk/error.hpp"

namespace jorv_biz {

class Error {
 public:
  Error() = default;
  // No one-argument constructor: it would make Result<std::string> ambiguous.
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // An error without causes.
  static Error plain(std::string message) { return Error(std::move(message), {}); }

  // A new error with `message` on top; this error's message becomes its first cause.
  Error wrap(std::string message) const;

  const std::string& message() const { return message_; }
  // Immediate cause first, root cause last.
  const std::vector<std::string>& causes() const { return causes_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// Lets Result<T>::value() throw; reaching it is a bug.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// The report written to standard error: "Error: {message}\n", then the "Caused by:" block.
// Control characters in the texts are escaped (text::escape_controls).
std::string render(const Error& e);

// The mode's error for a failed SDK step, whose message is already worded in full.
Error from_sdk(const jorv_proc_sdk::Error& e);

// An error whose message is the system error text of `errno_value`, without causes.
Error system_error(int errno_value);

// What an exception that escaped becomes: "internal error: {what}". It is a bug.
Error internal_error(std::exception_ptr escaped);

}  // namespace jorv_biz
