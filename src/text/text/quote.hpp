// How messages quote a text they name: the quotes, escapes and `\u{hex}` of every message
// that shows a string from outside.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `s` between double quotes as messages show it: `\"`, `\\`, `\n`, `\r`, `\t`, `\0` escaped,
// invisible and combining characters as `\u{hex}`, everything else as is.
std::string quote_for_message(std::string_view s);

}  // namespace text
