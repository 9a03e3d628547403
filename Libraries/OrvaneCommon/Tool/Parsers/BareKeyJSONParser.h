#pragma once
// Reads JSON-like containers whose object keys may be unquoted ({a: 1}): the
// keys are quoted and the result handed to the JSON reader. Scalars never
// yield a value here.

#include <optional>
#include <string>
#include <string_view>

#include "Libraries/OrvaneCommon/Tool/Parsers/StructuredTextScanner.h"
#include "Platform/JSON/Value.h"

namespace orvane {

class BareKeyJSONParser {
 public:
  BareKeyJSONParser() = default;
  explicit BareKeyJSONParser(StructuredTextScanner scanner) : scanner_(std::move(scanner)) {}

  std::optional<platform::json::Value> parse(std::string_view text) const;
  // The text with bare keys quoted; absent when it cannot be rewritten.
  std::optional<std::string> quotingBareKeys(std::string_view text) const;

 private:
  std::optional<std::string> quote(std::string_view text, int depth) const;
  std::optional<std::string_view> groupBody(std::string_view text) const;
  StructuredTextScanner scanner_;
};

}  // namespace orvane
