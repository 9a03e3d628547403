/*
 * Encodes, decodes, compares, hashes and runs tool calls. fromJSON checks the keys in turn and
 * throws ToolCallDecodingError at the first problem, and toJSON writes the same layout back.
 * Equality and hashing both cover the name, the arguments and the id, and they tell an absent id
 * from a present one; the two must stay consistent for ToolCallHash. execute checks the tool's
 * nested name against the call before the handler sees the arguments.
 */
#include "Libraries/OrvaneCommon/Tool/ToolCall.h"

#include "Libraries/OrvaneCommon/Tool/Tool.h"
#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"

namespace orvane {
namespace json = platform::json;

namespace {
// The mix depends on order: h is shifted into the added term and then multiplied, so name and
// arguments are not interchangeable.
std::uint64_t combine(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}
}  // namespace

ToolCall::Function::Function(std::string n, const json::Value& untypedArguments)
    : name(std::move(n)), arguments(JSONValue::objectFrom(untypedArguments)) {}

json::Value ToolCall::Function::toJSON() const {
  return json::Value::object({{"name", json::Value(name)}, {"arguments", untypedObject(arguments)}});
}

ToolCall::Function ToolCall::Function::fromJSON(const json::Value& value) {
  if (!value.isObject()) throw ToolCallDecodingError("Expected an object for the tool-call function.");
  const auto name = value.find("name");
  if (!name) throw ToolCallDecodingError("No value associated with key \"name\".");
  if (!name->isString()) throw ToolCallDecodingError("Expected a string for key \"name\".");
  const auto arguments = value.find("arguments");
  if (!arguments) throw ToolCallDecodingError("No value associated with key \"arguments\".");
  // The arguments must already be an object; a JSON-encoded string of arguments is rejected.
  if (!arguments->isObject()) throw ToolCallDecodingError("Expected an object for key \"arguments\".");
  return Function(std::string(name->stringValue()), JSONValue::objectFrom(*arguments));
}

bool operator==(const ToolCall::Function& a, const ToolCall::Function& b) {
  return stringsEquivalent(a.name, b.name) && objectsEqual(a.arguments, b.arguments);
}

std::size_t ToolCall::Function::hash() const { return combine(hashString(name), hashObject(arguments)); }

json::Value ToolCall::toJSON() const {
  if (!id) return json::Value::object({{"function", function.toJSON()}});
  return json::Value::object({{"function", function.toJSON()}, {"id", json::Value(*id)}});
}

std::string ToolCall::jsonText() const { return json::write(toJSON()); }

ToolCall ToolCall::fromJSON(const json::Value& value) {
  if (!value.isObject()) throw ToolCallDecodingError("Expected an object for the tool call.");
  const auto function = value.find("function");
  if (!function) throw ToolCallDecodingError("No value associated with key \"function\".");
  Function f = Function::fromJSON(*function);
  std::optional<std::string> id;
  // A null id reads as absent, and keys other than "function" and "id" are ignored.
  if (const auto v = value.find("id"); v && !v->isNull()) {
    if (!v->isString()) throw ToolCallDecodingError("Expected a string for key \"id\".");
    id = std::string(v->stringValue());
  }
  return ToolCall(std::move(f), std::move(id));
}

bool operator==(const ToolCall& a, const ToolCall& b) {
  // An absent id never equals a present one, even an empty string.
  if (a.id.has_value() != b.id.has_value()) return false;
  if (a.id && !stringsEquivalent(*a.id, *b.id)) return false;
  return a.function == b.function;
}

std::size_t ToolCall::hash() const {
  std::uint64_t h = function.hash();
  // The 0/1 tag separates absent and present ids in the hash, as operator== separates them.
  h = id ? combine(combine(h, 1), hashString(*id)) : combine(h, 0);
  return h;
}

json::Value ToolCall::execute(const Tool& tool) const {
  const std::string toolName = tool.name();
  // This is an exact string comparison, unlike operator==, which goes through stringsEquivalent; a
  // tool spec without a nested name gives "" here.
  if (toolName != function.name) throw ToolError(toolName, function.name);
  // Round trip through JSON text so the handler sees exactly what a decoder would.
  const std::string text = json::write(untypedObject(function.arguments));
  return tool.handler()(json::parse(text));
}

// The message names the tool's name first, then the call's function name.
ToolError::ToolError(std::string toolName, std::string functionName)
    : std::runtime_error("Tool name mismatch: expected '" + toolName + "' but got '" + functionName + "'"),
      toolName_(std::move(toolName)),
      functionName_(std::move(functionName)) {}

}  // namespace orvane
