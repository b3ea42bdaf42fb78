// A line on a terminal that a waiting command rewrites in place ("\r", the text, erase to the
// end of the line) and clears before it prints the outcome; nothing at all elsewhere.
//   ProgressLine progress(STDERR_FILENO);  // or ProgressLine() for none
//   progress.show("restarting svc: a starting (1.2 s)"); …; progress.clear();
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jorv_proc_dev {

// What rewrites the line with `text`, cut to `columns` - 1 characters so that it never wraps
// (a wrapped line cannot be taken back by "\r").
std::string progress_frame(std::string_view text, std::size_t columns);
// What clears the line again.
inline constexpr std::string_view progress_clear = "\r\x1b[K";

class ProgressLine {
 public:
  ProgressLine() = default;
  // Writes to `terminal`, a descriptor the caller found to be a terminal that understands
  // the erase sequence; -1 for none.
  explicit ProgressLine(int terminal) : fd_(terminal) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { clear(); }

  bool shows() const { return fd_ >= 0; }
  // Replaces the line with `text`, as wide as the terminal is now.
  void show(std::string_view text);
  // Clears the line, once something was shown.
  void clear();

 private:
  void write_all(std::string_view bytes) const;

  int fd_ = -1;
  bool shown_ = false;
};

}  // namespace jorv_proc_dev
