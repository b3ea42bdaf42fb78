/*
 * Appends JSON text to a string the caller owns, so successive calls build up one buffer; write is
 * the exception, starting a fresh string and returning it.
 */
#include "openrpc/json_writer.hpp"

namespace openrpc::json {

void write_string(std::string& out, std::string_view s) { out += '"'; out += s; out += '"'; }
void write_integer(std::string& out, std::int64_t n) { out += std::to_string(n); }
void write_integer(std::string& out, std::uint64_t n) { out += std::to_string(n); }
void write_double(std::string& out, double d) { out += std::to_string(d); }
void write_value(std::string& out, const Value&) { out += "null"; }
std::string write(const Value& v) { std::string out; write_value(out, v); return out; }

}  // namespace openrpc::json
