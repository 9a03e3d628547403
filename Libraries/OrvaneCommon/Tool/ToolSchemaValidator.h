#pragma once
// Checks tool-call arguments against the subset of JSON Schema that tools
// declare. The answer is valid, invalid with violations, or unknown when the
// schema uses something outside the subset, is malformed or too deep.
// Callers reject a call only on invalid.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libraries/OrvaneCommon/Tool/JSONValue.h"
#include "Libraries/OrvaneCommon/Tool/Tool.h"

namespace orvane {

class ToolSchemaValidator {
 public:
  struct Violation {
    std::string path;
    std::string requirement;
    std::string description() const { return path + " " + requirement; }
    friend bool operator==(const Violation&, const Violation&) = default;
  };

  struct Result {
    enum class Kind : std::uint8_t { valid, invalid, unknown };
    Kind kind = Kind::valid;
    std::vector<Violation> violations;  // not empty exactly when invalid

    static Result valid() { return {}; }
    static Result unknown() { return {Kind::unknown, {}}; }
    static Result invalid(std::vector<Violation> v) { return {Kind::invalid, std::move(v)}; }
    bool isValid() const { return kind == Kind::valid; }
    bool isInvalid() const { return kind == Kind::invalid; }
    bool isUnknown() const { return kind == Kind::unknown; }
    friend bool operator==(const Result&, const Result&) = default;
  };

  static Result validate(const JSONObject& arguments, std::string_view toolName, const ToolSpecs& tools);
  // Schema absent (nullptr or a non-object handle passed as absent): valid.
  static Result validate(const JSONObject& arguments, const std::optional<platform::json::Value>& schema);
  static Result validate(const JSONValue& value, const platform::json::Value& schema,
                         std::string_view path = "$");

  // The "parameters" of the first spec naming the tool ("function"/"name", or a
  // flat spec's own "name"); absent when none matches or it has none.
  static std::optional<platform::json::Value> rawParametersSchema(std::string_view toolName,
                                                                  std::span<const ToolSpec> tools);
  static std::optional<platform::json::Value> parametersSchema(std::string_view toolName,
                                                               std::span<const ToolSpec> tools);

  static std::string describe(const std::vector<Violation>& violations, int limit = 3);
};

}  // namespace orvane
