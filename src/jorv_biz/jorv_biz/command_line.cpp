/*
 * Turns the words of an invocation into either an `Args` or a `ParseExit` holding the text to
 * print instead of running. One `Parser` is fed the words after the first, left to right; a word
 * is either recorded in the parser's state or answered with an exit that ends the parse there.
 * Help text takes the stdout styling, usage errors the stderr styling. An unknown long option is
 * scored with `jaro_similarity` against the known names to find one to suggest.
 */
#include "jorv_biz/command_line.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "build_info/build_info.hpp"
#include "text/utf8.hpp"

namespace jorv_biz {
namespace {

// Names without their dashes. A name added here also needs its own branch in `take_long`, which
// otherwise takes it for "stop". On equal scores `near_match` suggests the earlier entry.
constexpr std::array<std::string_view, 4> long_names = {"start", "stop", "help", "version"};

// Terminal styling; every helper returns `text` unchanged when styling is off.
struct Style {
  bool on;

  std::string wrap(std::string_view codes, std::string_view text) const {
    return on ? fmt::format("\x1b[{}m{}\x1b[0m", codes, text) : std::string(text);
  }
  std::string heading(std::string_view t) const { return wrap("1;4", t); }
  std::string literal(std::string_view t) const { return wrap("1", t); }
  std::string error(std::string_view t) const { return wrap("1;31", t); }
  std::string valid(std::string_view t) const { return wrap("32", t); }
};

// The last path component, or the command name when there is none or it is not UTF-8.
std::string invoked_name(const std::vector<std::string>& words) {
  if (words.empty()) return std::string(command_name);
  std::string_view path = words.front();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "/usr/bin/jorv_biz/" gives "jorv_biz". A bare "/" keeps its one character in the loop above,
  // so it arrives here with an empty base.
  if (base.empty() || base == "." || base == ".." || !text::is_valid_utf8(base)) {
    return std::string(command_name);
  }
  return std::string(base);
}

std::string usage_line(const std::string& name, Style s) {
  return fmt::format("{} {} [OPTIONS]\n", s.heading("Usage:"), s.literal(name));
}

std::string help_text(const std::string& name, Style s) {
  // The help column starts two spaces after the longest option text, "-V, --version".
  const auto row = [&](std::string_view short_name, std::string_view long_name,
                       std::string_view help) {
    const std::string shown = short_name.empty()
                                  ? fmt::format("    {}", s.literal(long_name))
                                  : fmt::format("{}, {}", s.literal(short_name), s.literal(long_name));
    // Counted from the plain names, since `shown` may hold escape bytes that take no column. "-V,
    // --version" is 2 + 2 + 9 = 13, so no padding; "--start" is 4 + 7 = 11, so two spaces. An
    // option wider than 13 would wrap the unsigned subtraction below, so the 13 must grow with it.
    const std::size_t width = (short_name.empty() ? 4 : short_name.size() + 2) + long_name.size();
    return fmt::format("  {}{}  {}\n", shown, std::string(13 - width, ' '), help);
  };
  std::string out = fmt::format("{}\n\n", build_info::description);
  out += usage_line(name, s);
  out += fmt::format("\n{}\n", s.heading("Options:"));
  out += row("", "--start", "Register all components with jorv_proc and start them (idempotent)");
  out += row("", "--stop", "Stop all components via jorv_proc");
  out += row("-h", "--help", "Print help");
  out += row("-V", "--version", "Print version");
  return out;
}

ParseExit usage_error(const std::string& name, Style s, std::string_view description,
                      std::optional<std::string_view> similar = std::nullopt) {
  // The tip brings its own indent and blank line, so that without a suggestion it can be empty.
  const std::string tip =
      similar ? fmt::format("  tip: a similar argument exists: '{}'\n\n", s.valid(*similar)) : "";
  return jorv_proc_sdk::usage_error({.label = s.error("error:"),
                                     .description = description,
                                     .tip = tip,
                                     .usage = usage_line(name, s),
                                     .help_option = s.literal("--help")});
}

// The long option most like `typed`, when it is like enough to suggest.
std::optional<std::string> near_match(std::string_view typed) {
  double best = 0.0;
  std::optional<std::string> found;
  for (const auto candidate : long_names) {
    const double score = jaro_similarity(typed, candidate);
    // Both comparisons are strict: a score of exactly 0.7 suggests nothing, and a tie keeps the
    // earlier name. "sto" scores about 0.69 against "start" and 0.92 against "stop", so it yields
    // "--stop". An empty name scores 0 throughout.
    if (score > 0.7 && score > best) {
      best = score;
      found = fmt::format("--{}", candidate);
    }
  }
  return found;
}

// One parse from left to right: the name the program was invoked by, the stylings, and the
// options taken so far.
class Parser {
 public:
  Parser(std::string name, Styling styling)
      : name_(std::move(name)), out_style_{styling.out}, err_style_{styling.err} {}

  // Takes the next word; what to print instead of running ends the parse.
  std::optional<ParseExit> take(std::string_view word);
  // Complete only once every word has been taken without an exit.
  const Args& args() const { return args_; }

 private:
  std::optional<ParseExit> take_long(std::string_view word);
  ParseExit take_short(std::string_view word) const;
  ParseExit unknown_long(std::string_view word, std::string_view long_name) const;

  ParseExit error(std::string_view description,
                  std::optional<std::string_view> similar = std::nullopt) const {
    return usage_error(name_, err_style_, description, similar);
  }
  ParseExit help() const { return ParseExit::printed(help_text(name_, out_style_)); }
  ParseExit version() const {
    return ParseExit::printed(fmt::format("{} {}\n", command_name, build_info::version));
  }

  std::string name_;
  Style out_style_;
  Style err_style_;
  Args args_;
  // Set by the first "--" and never cleared; since no positionals are accepted, any word after it
  // is an error.
  bool positional_only_ = false;
};

std::optional<ParseExit> Parser::take(std::string_view word) {
  // Comes first because the later steps quote the word in messages, and `take_short` decodes a
  // character from it.
  if (!text::is_valid_utf8(word)) {
    return error("invalid UTF-8 was detected in one or more arguments");
  }
  // Tested before "--" so that a second "--" is itself reported as an unexpected argument.
  if (positional_only_) return error(jorv_proc_sdk::unexpected_argument(word));
  if (word == "--") {
    positional_only_ = true;
    return std::nullopt;
  }
  if (word.starts_with("--")) return take_long(word);
  // Must follow the "--" tests, as long options also begin with a dash. The size check lets
  // `take_short` read `word[1]` and leaves a lone "-" to be rejected below.
  if (word.size() > 1 && word.front() == '-') return take_short(word);
  return error(jorv_proc_sdk::unexpected_argument(word));
}

std::optional<ParseExit> Parser::take_long(std::string_view word) {
  const std::string_view body = word.substr(2);
  const auto eq = body.find('=');
  // Without '=', `eq` is npos and the whole body is the name; "start=yes" gives "start".
  const std::string_view long_name = body.substr(0, eq);
  if (std::find(long_names.begin(), long_names.end(), long_name) == long_names.end()) {
    return unknown_long(word, long_name);
  }
  // Checked before help and version are answered, so "--help=x" is an error and not a request for
  // help. An empty value, as in "--start=", is refused too.
  if (eq != std::string_view::npos) {
    return error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                             body.substr(eq + 1), long_name));
  }
  if (long_name == "help") return help();
  if (long_name == "version") return version();
  bool& flag = long_name == "start" ? args_.start : args_.stop;
  // Only the same flag twice is refused here; "--start --stop" parses with both set.
  if (flag) return error(jorv_proc_sdk::repeated_argument(fmt::format("--{}", long_name)));
  flag = true;
  return std::nullopt;
}

// The argument that does not exist is the option; an attached value is not part of its name.
// With no name at all ("--=x") the whole word is what was not understood.
ParseExit Parser::unknown_long(std::string_view word, std::string_view long_name) const {
  const std::string shown = long_name.empty() ? std::string(word) : fmt::format("--{}", long_name);
  const auto similar = near_match(long_name);
  if (similar) return error(jorv_proc_sdk::unexpected_argument(shown), *similar);
  return error(jorv_proc_sdk::unexpected_argument(shown));
}

// A cluster is read flag by flag; the only short flags, -h and -V, both end the parse.
ParseExit Parser::take_short(std::string_view word) const {
  // The first flag decides, so "-hx" prints help and its "x" is never looked at.
  if (word[1] == 'h') return help();
  if (word[1] == 'V') return version();
  // Name the whole character, not just its first byte (the word is valid UTF-8).
  const std::size_t len = text::decode_utf8_at(word, 1).length;
  // "-xyz" is reported as "-x".
  return error(jorv_proc_sdk::unexpected_argument(fmt::format("-{}", word.substr(1, len))));
}

}  // namespace

double jaro_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Bytes match only within this distance of each other: 1 for a longer length of 5. The test
  // keeps a length of 1 from wrapping below zero.
  const std::size_t window = std::max(a.size(), b.size()) / 2 > 0
                                 ? std::max(a.size(), b.size()) / 2 - 1
                                 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    // When `a` is much the longer, `hi` can fall below `lo`; the inner loop then simply does not
    // run.
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each byte of `b` is used up by its first match, so a repeated byte in `a` cannot count it
      // twice.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  // Also keeps the final formula from dividing by zero.
  if (matches == 0) return 0.0;
  std::size_t half_transpositions = 0;
  // Pairs the matched bytes of both strings in order. Both have the same number of them, so the
  // search for the next one in `b` stays within bounds.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++half_transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(half_transpositions / 2);
  // "strat" against "start": all 5 bytes match, "ra" and "ar" differ in 2 places, so t is 1 and
  // the result is (1 + 1 + 4/5) / 3, about 0.93.
  return (m / a.size() + m / b.size() + (m - t) / m) / 3.0;
}

std::variant<Args, ParseExit> parse_command_line(const std::vector<std::string>& words,
                                                 Styling styling) {
  Parser parser(invoked_name(words), styling);
  for (std::size_t i = 1; i < words.size(); ++i) {
    // The leftmost exit wins: "--help --bogus" prints help, "--bogus --help" reports the error.
    if (auto exit = parser.take(words[i])) return std::move(*exit);
  }
  return parser.args();
}

}  // namespace jorv_biz
