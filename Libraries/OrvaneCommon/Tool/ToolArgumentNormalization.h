#pragma once
// Converts tool-call arguments written with the wrong JSON kind (numbers or
// booleans as strings, arrays and objects as JSON or Python text, None for
// null) to the kind the tool's schema declares. Conservative: a value changes
// only when the schema names one kind besides null, not string, and the text
// converts without loss. Never fails.

#include <optional>

#include "Libraries/OrvaneCommon/Tool/JSONValue.h"
#include "Libraries/OrvaneCommon/Tool/Tool.h"
#include "Libraries/OrvaneCommon/Tool/ToolCall.h"

namespace orvane {

class ToolArgumentNormalization {
 public:
  static ToolCall normalize(const ToolCall& call, const ToolSpecs& tools);
  // `schema` absent or not an object counts as no schema.
  static JSONValue normalize(const JSONValue& value, const std::optional<platform::json::Value>& schema,
                             int depth = 0);

  // Exposed for tests: the exact integer a decimal text denotes, if any.
  static std::optional<std::int64_t> decimalInteger(std::string_view text);
};

}  // namespace orvane
