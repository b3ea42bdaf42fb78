// libFuzzer target: arbitrary argument lists (words separated by NUL bytes, the first being
// the invocation path) through the command-line parser, with and without styling.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "jorv_biz/command_line.hpp"

namespace {

void parse(const std::vector<std::string>& words, jorv_biz::Styling styling) {
  const auto parsed = jorv_biz::parse_command_line(words, styling);
  if (std::holds_alternative<jorv_biz::Args>(parsed)) return;
  const auto& exit = std::get<jorv_biz::ParseExit>(parsed);
  // Help and version go to standard output with 0; usage errors to standard error with 2.
  const bool printed = exit.status == 0 && !exit.out.empty() && exit.err.empty();
  const bool rejected = exit.status == 2 && exit.out.empty() && !exit.err.empty();
  if (!printed && !rejected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  parse(words, {.out = false, .err = false});
  parse(words, {.out = true, .err = true});
  if (words.size() >= 2) {
    const double s = jorv_biz::jaro_similarity(words[0], words[1]);
    if (!(s >= 0.0 && s <= 1.0)) std::abort();
  }
  return 0;
}
