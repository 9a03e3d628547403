#pragma once
// One tool invocation a model asked for: a function name with JSON arguments
// and an optional id. Plain immutable value; its JSON form is
// {"function": {"name": ..., "arguments": {...}}, "id": ...} with "id" left out
// when absent.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Libraries/OrvaneCommon/Tool/JSONValue.h"

namespace orvane {

class Tool;

struct ToolCall {
  struct Function {
    std::string name;
    JSONObject arguments;

    Function() = default;
    Function(std::string name, JSONObject arguments) : name(std::move(name)), arguments(std::move(arguments)) {}
    // Arguments from an untyped object: every value converted with JSONValue::from.
    Function(std::string name, const platform::json::Value& untypedArguments);

    // The arguments as an untyped object (null members kept).
    platform::json::Value argumentsObject() const { return untypedObject(arguments); }
    platform::json::Value toJSON() const;
    // Throws ToolCallDecodingError when "name" or "arguments" is missing or of the wrong kind.
    static Function fromJSON(const platform::json::Value& value);

    friend bool operator==(const Function& a, const Function& b);
    std::size_t hash() const;
  };

  Function function;
  std::optional<std::string> id;

  ToolCall() = default;
  ToolCall(Function function, std::optional<std::string> id = std::nullopt)
      : function(std::move(function)), id(std::move(id)) {}

  const std::string& name() const { return function.name; }
  const JSONObject& arguments() const { return function.arguments; }

  platform::json::Value toJSON() const;
  std::string jsonText() const;
  static ToolCall fromJSON(const platform::json::Value& value);

  // Runs `tool` on this call; throws ToolError when the names differ. Errors of
  // the JSON layer and of the handler pass through.
  platform::json::Value execute(const Tool& tool) const;

  friend bool operator==(const ToolCall& a, const ToolCall& b);
  std::size_t hash() const;
};

struct ToolCallHash {
  std::size_t operator()(const ToolCall& c) const { return c.hash(); }
};

// A JSON document that is not a tool call (missing key or wrong type).
class ToolCallDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ToolError : public std::runtime_error {
 public:
  ToolError(std::string toolName, std::string functionName);
  const std::string& toolName() const { return toolName_; }
  const std::string& functionName() const { return functionName_; }

 private:
  std::string toolName_;
  std::string functionName_;
};

}  // namespace orvane
