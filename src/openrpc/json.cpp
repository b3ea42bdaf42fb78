/*
 * Produces text for messages: describe answers "map" for any value, and quote_for_message adds the
 * surrounding quotes.
 */
#include "openrpc/json.hpp"

namespace openrpc::json {

std::string describe(const Value&) { return "map"; }
std::string quote_for_message(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace openrpc::json
