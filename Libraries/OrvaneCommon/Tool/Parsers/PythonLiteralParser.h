#pragma once
// Reads one value in a small subset of Python literal syntax (quoted strings,
// lists, tuples, dicts with string keys, numbers, True/False/None and their
// JSON spellings) into an untyped value. Never evaluates anything; any text
// outside the subset, or nesting deeper than 32 levels, gives no value.

#include <optional>
#include <string_view>

#include "Platform/JSON/Value.h"

namespace orvane {

class PythonLiteralParser {
 public:
  static constexpr int maxDepth = 32;
  static std::optional<platform::json::Value> parse(std::string_view text);
};

}  // namespace orvane
