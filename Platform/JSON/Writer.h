#pragma once
// Writing a `Value` as JSON text: members in their stored order, non-ASCII
// text kept as UTF-8 unless `ensureAscii`. Floating values are written as the
// shortest text that reads back to the same double, always with a fraction or
// exponent (1.0, 1e+16), so the integer/floating distinction survives a round
// trip; NaN and infinities are written as NaN, Infinity, -Infinity.

#include <string>
#include <string_view>

namespace platform::json {

class Value;

struct WriteOptions {
  // Negative: one line; otherwise members on their own lines indented by this many spaces.
  int indent = -1;
  std::string_view itemSeparator = ",";  // "," gives compact text; ", " gives Python's default
  std::string_view keySeparator = ":";
  bool sortKeys = false;
  bool ensureAscii = false;  // non-ASCII as \uXXXX escapes
};

std::string write(const Value& value, const WriteOptions& options = {});
void write(const Value& value, std::string& out, const WriteOptions& options = {});

// The floating-point text used by the writer (Python's repr of a float).
std::string formatDouble(double value);

}  // namespace platform::json
