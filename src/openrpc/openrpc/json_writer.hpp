// Compact JSON writing: the string escapes and number forms of every request body and shown value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "openrpc/json.hpp"

namespace openrpc::json {

// Appends `s` quoted: `"` and `\` escaped, \b \t \n \f \r short forms, other bytes below 0x20
// as \u00xx (lower-case hex); everything else, `/`, DEL and non-ASCII included, unchanged.
void write_string(std::string& out, std::string_view s);

void write_integer(std::string& out, std::int64_t n);
void write_integer(std::string& out, std::uint64_t n);
inline void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Appends the shortest digits that read back to `d`: plain decimal with at least one digit
// after the point for decimal exponents -5..15 ("100.0", "0.00001", "-0.0"), otherwise
// exponent form with a signed exponent ("1e+16", "1e-7"). Non-finite values are written as null.
void write_double(std::string& out, double d);

// Appends the compact text of `v`: no whitespace, object members in name order.
void write_value(std::string& out, const Value& v);
std::string write(const Value& v);

}  // namespace openrpc::json
