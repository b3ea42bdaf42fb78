#include "jorv_biz/error.hpp"

#include <stdexcept>
#include <string_view>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include "posix/os_error.hpp"
#include "text/utf8.hpp"

namespace jorv_biz {
namespace {

// Appends `raw`, putting `indent` before every line after the first, empty ones too, so
// each continuation line of a cause keeps its place under the cause. Messages carry text
// from the supervisor and the environment, so their control characters are escaped here.
void append_indented(std::string& out, std::string_view raw, std::string_view indent) {
  const std::string escaped = text::escape_controls(raw);
  const std::string_view text = escaped;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (start != 0) out += indent;
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
}

}  // namespace

Error Error::wrap(std::string message) const {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(message), std::move(causes));
}

Error internal_error(std::exception_ptr escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return Error::plain(fmt::format("internal error: {}", e.what()));
  } catch (...) {
    return Error::plain("internal error: unknown exception");
  }
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message()), loc);
}

std::string render(const Error& e) {
  std::string out = "Error: ";
  append_indented(out, e.message(), "");
  const auto& causes = e.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes.front(), "    ");
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

Error from_sdk(const jorv_proc_sdk::Error& e) { return Error::plain(e.message); }

Error system_error(int errno_value) { return Error::plain(posix::os_error_text(errno_value)); }

}  // namespace jorv_biz
