/*
 * Appends JSON text to a string the caller owns, so nested values build one buffer without
 * temporary strings per level. write_value picks a form by the kind of value and calls itself for
 * array elements and object members; write wraps it for callers that want a new string.
 */
#include "openrpc/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace openrpc::json {

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because where char is signed, bytes from 0x80 up would be negative and pass for
    // control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

void write_integer(std::string& out, std::int64_t n) {
  // The longest 64-bit integer takes 20 characters, so to_chars can't run out of room. It adds no
  // NUL, hence the append by range.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_integer(std::string& out, std::uint64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.5e+300", then laid out again.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // atoi needs a NUL-terminated string, hence the copy; it takes the sign and leading zeros, so
  // "-05" gives -5.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      // For 0.00015 the digits are "15" and the exponent -4, so three zeros go in between.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        // Pads up to the point: 100.0 has the digit "1" and int_len 3, so two zeros follow.
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        // The point falls inside the digits: 1234.5 has exponent 3, so four digits go before it.
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exponent));
}

void write_value(std::string& out, const Value& v) {
  // The case numbers follow the order of the variant's alternatives and must change with it.
  switch (v.variant().index()) {
    case 0: out += "null"; return;
    case 1: write_bool(out, *v.get_if<bool>()); return;
    case 2: write_integer(out, *v.get_if<std::uint64_t>()); return;
    case 3: write_integer(out, *v.get_if<std::int64_t>()); return;
    case 4: write_double(out, *v.get_if<double>()); return;
    case 5: write_string(out, *v.get_if<std::string>()); return;
    case 6: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.get_if<Array>()) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case 7: {
      out += '{';
      bool first = true;
      for (const auto& [name, e] : *v.get_if<Object>()) {
        if (!first) out += ',';
        first = false;
        write_string(out, name);
        out += ':';
        write_value(out, e);
      }
      out += '}';
      return;
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace openrpc::json
