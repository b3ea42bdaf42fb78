#include "jorv_proc_dev/progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "posix/fd.hpp"
#include "text/utf8.hpp"

namespace jorv_proc_dev {
namespace {

// When the terminal does not say.
constexpr std::size_t default_columns = 80;

}  // namespace

std::string progress_frame(std::string_view text, std::size_t columns) {
  const std::size_t room = columns > 1 ? columns - 1 : 0;
  // By characters, not bytes: a cut never splits one.
  std::size_t end = 0;
  for (std::size_t characters = 0; end < text.size() && characters < room; ++characters) {
    // A sequence cut short by the end of the text is the last character.
    const std::size_t length = text::decode_utf8_at(text, end).length;
    end = length == 0 ? text.size() : end + length;
  }
  std::string frame = "\r";
  frame.append(text.substr(0, end));
  frame += "\x1b[K";
  return frame;
}

void ProgressLine::show(std::string_view text) {
  if (fd_ < 0) return;
  winsize size{};
  const std::size_t columns =
      ::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : default_columns;
  write_all(progress_frame(text, columns));
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  write_all(progress_clear);
  shown_ = false;
}

// Best effort: a terminal that cannot be written to loses only the progress.
void ProgressLine::write_all(std::string_view bytes) const { posix::write_all(fd_, bytes); }

}  // namespace jorv_proc_dev
