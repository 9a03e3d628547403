#pragma once
// Free helpers shared by the dialect parsers: reading a tool's declared
// parameters, typing a raw argument text by its schema, cleaning names, and
// the JSON reader the parsers use (top level must be an array or object).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libraries/OrvaneCommon/Tool/Tool.h"
#include "Platform/JSON/Value.h"

namespace orvane {

// True for any name when the list is absent or empty.
bool isDeclaredTool(std::string_view name, const ToolSpecs& tools);
std::optional<std::string> getParameterType(std::string_view funcName, std::string_view paramName,
                                            const ToolSpecs& tools);
// The "properties" object of the first matching tool that has one; an empty object otherwise.
platform::json::Value getParameterConfig(std::string_view funcName, const ToolSpecs& tools);
platform::json::Value convertParameterValue(std::string_view raw, std::string_view paramName,
                                            std::string_view funcName, const ToolSpecs& tools);
std::vector<std::string> extractTypesFromSchema(const std::optional<platform::json::Value>& schema);
// Spaces and tabs trimmed, then one pair of matching enclosing quotes removed.
std::string_view extractName(std::string_view text);
// Values of the JSON layer already are plain untyped values.
inline const platform::json::Value& asSendable(const platform::json::Value& v) { return v; }
// Strict JSON whose top level is an array or an object; absent otherwise.
std::optional<platform::json::Value> readJSONContainer(std::string_view text);

}  // namespace orvane
