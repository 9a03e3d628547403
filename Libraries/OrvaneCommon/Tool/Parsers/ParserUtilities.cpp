/*
 * Helpers that find a tool's declared function by name in the specs and read its parameter
 * schemas. Each lookup walks the spec list in order and matches on the "function" object's "name";
 * getParameterType stops at the first match that gives the parameter a string type, and
 * getParameterConfig stops at the first match that has a properties object. extractTypesFromSchema
 * gathers the type names a schema allows, and readJSONContainer is the strict JSON entry point the
 * parsers share.
 */
#include "Libraries/OrvaneCommon/Tool/Parsers/ParserUtilities.h"

#include <algorithm>

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Libraries/OrvaneCommon/Tool/JSONValue.h"
#include "Libraries/OrvaneCommon/Tool/ToolArgumentNormalization.h"
#include "Libraries/OrvaneCommon/Tool/ToolSchemaValidator.h"
#include "Platform/JSON/Parser.h"

namespace orvane {
namespace json = platform::json;

namespace {

// The "function" object of a spec when its name matches.
std::optional<json::Value> matchingFunction(const ToolSpec& spec, std::string_view name) {
  // Specs without a "function" object, or whose name is not a string, never match.
  const auto function = spec.find("function");
  if (!function || !function->isObject()) return std::nullopt;
  const auto n = function->find("name");
  if (!n || !n->isString() || n->stringValue() != name) return std::nullopt;
  return function;
}

std::optional<json::Value> objectAt(const json::Value& v, std::string_view key) {
  auto x = v.find(key);
  if (x && x->isObject()) return x;
  return std::nullopt;
}

}  // namespace

bool isDeclaredTool(std::string_view name, const ToolSpecs& tools) {
  if (!tools || tools->empty()) return true;
  return std::any_of(tools->begin(), tools->end(),
                     [&](const ToolSpec& s) { return matchingFunction(s, name).has_value(); });
}

std::optional<std::string> getParameterType(std::string_view funcName, std::string_view paramName,
                                            const ToolSpecs& tools) {
  if (!tools) return std::nullopt;
  // Several specs may share a name; a later one is consulted only when an earlier one gives no
  // string type for the parameter.
  for (const auto& spec : *tools) {
    const auto f = matchingFunction(spec, funcName);
    if (!f) continue;
    const auto params = objectAt(*f, "parameters");
    const auto props = params ? objectAt(*params, "properties") : std::nullopt;
    const auto prop = props ? objectAt(*props, paramName) : std::nullopt;
    const auto type = prop ? prop->find("type") : std::nullopt;
    // A type written as an array, such as ["string","null"], is not returned here.
    if (type && type->isString()) return std::string(type->stringValue());
  }
  return std::nullopt;
}

json::Value getParameterConfig(std::string_view funcName, const ToolSpecs& tools) {
  if (tools)
    for (const auto& spec : *tools) {
      const auto f = matchingFunction(spec, funcName);
      if (!f) continue;
      const auto params = objectAt(*f, "parameters");
      const auto props = params ? objectAt(*params, "properties") : std::nullopt;
      // A matching spec without properties is skipped rather than treated as empty.
      if (props) return *props;
    }
  return json::Value::object({});
}

json::Value convertParameterValue(std::string_view raw, std::string_view paramName, std::string_view funcName,
                                  const ToolSpecs& tools) {
  // With no tools, no schema or no properties, the raw text comes back as a plain JSON string.
  if (!tools) return json::Value(raw);
  const auto schema = ToolSchemaValidator::rawParametersSchema(funcName, *tools);
  if (!schema || !schema->isObject()) return json::Value(raw);
  const auto props = objectAt(*schema, "properties");
  if (!props) return json::Value(raw);
  // A property whose schema is not an object is normalized with no schema.
  return ToolArgumentNormalization::normalize(JSONValue(raw), objectAt(*props, paramName), 0).untypedValue();
}

namespace {
void collectTypes(const json::Value& schema, std::vector<std::string>& out) {
  auto add = [&](std::string_view t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.emplace_back(t);
  };
  // An array of types counts only when every entry is a string; a mixed array adds nothing.
  if (const auto type = schema.find("type")) {
    if (type->isString()) {
      add(type->stringValue());
    } else if (type->isArray()) {
      bool allStrings = true;
      type->forEachElement([&](const json::Value& e) { allStrings &= e.isString(); });
      if (allStrings) type->forEachElement([&](const json::Value& e) { add(e.stringValue()); });
    }
  }
  // Enum members add their JSON type names: enum [1, "a", null] adds "integer", "string" and
  // "null"; a floating value adds "number".
  if (const auto e = schema.find("enum"); e && e->isArray()) {
    e->forEachElement([&](const json::Value& x) {
      switch (x.type()) {
        case json::Type::null: add("null"); break;
        case json::Type::boolean: add("boolean"); break;
        case json::Type::integer: add("integer"); break;
        case json::Type::floating: add("number"); break;
        case json::Type::string: add("string"); break;
        case json::Type::array: add("array"); break;
        case json::Type::object: add("object"); break;
      }
    });
  }
  // Combinator lists recurse only when every entry is an object; add skips duplicates, so types
  // keep the order in which they first appear.
  for (auto key : {"anyOf", "oneOf", "allOf"}) {
    const auto list = schema.find(key);
    if (!list || !list->isArray()) continue;
    bool allObjects = true;
    list->forEachElement([&](const json::Value& x) { allObjects &= x.isObject(); });
    if (allObjects) list->forEachElement([&](const json::Value& x) { collectTypes(x, out); });
  }
}
}  // namespace

std::vector<std::string> extractTypesFromSchema(const std::optional<json::Value>& schema) {
  std::vector<std::string> types;
  if (schema) collectTypes(*schema, types);
  // A missing schema, or one naming no types such as {}, gives ["string"].
  if (types.empty()) types.emplace_back("string");
  return types;
}

std::string_view extractName(std::string_view text) {
  std::string_view t = detail::trimSpacesAndTabs(text);
  // `"a"` becomes a and `'b'` becomes b; a lone `"` matches at both ends and gives an empty name,
  // while mismatched quotes such as `"a'` are left as they are.
  if (!t.empty() && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    if (t.size() == 1) return {};
    return t.substr(1, t.size() - 2);
  }
  return t;
}

std::optional<json::Value> readJSONContainer(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Scalars and blank text are rejected before parsing; a parse that throws a std::exception also
  // gives no value.
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return std::nullopt;
  try {
    json::ParseOptions options;
    options.byteOrderMark = false;
    return json::parse(text, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvane
