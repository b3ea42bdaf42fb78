/*
 * Renders a read error with its line and column, also as the text of the std::logic_error thrown
 * for it; read returns an error for any input.
 */
#include "openrpc/json_reader.hpp"

#include <stdexcept>

namespace openrpc::json {

std::string ReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void throw_exception_from_error(const ReadError& e, const boost::source_location&) {
  throw std::logic_error("unexpected ReadError: " + e.text());
}

ReadResult<Value> read(std::string_view) { return ReadError{"not yet", 1, 0}; }

}  // namespace openrpc::json
