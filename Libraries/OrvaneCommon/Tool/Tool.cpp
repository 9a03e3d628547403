/*
 * Renders typed tool parameters into JSON Schema and assembles the nested function spec a Tool
 * carries. ToolParameter::schema starts from ToolParameterType::schemaType, which recurses through
 * array elements and object properties, then lays the description and extra keys over it. Object
 * types and the Tool constructor both gather parameters through propertiesAndRequired. Members are
 * kept as ordered key/value vectors, so the JSON keeps insertion order, and put lets a later key
 * replace an earlier one in place.
 */
#include "Libraries/OrvaneCommon/Tool/Tool.h"

namespace orvane {
namespace json = platform::json;

namespace {

using Members = std::vector<std::pair<std::string, json::Value>>;

// Linear search keeps each key once: an existing key keeps its first position and takes the new
// value, and a new key is appended.
void put(Members& members, std::string key, json::Value value) {
  for (auto& m : members)
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  members.emplace_back(std::move(key), std::move(value));
}

// "properties" and "required" in one pass; a later parameter of the same name
// replaces the earlier schema, and every required occurrence is listed.
void propertiesAndRequired(const std::vector<ToolParameter>& parameters, Members& out) {
  Members properties;
  std::vector<json::Value> required;
  for (const auto& p : parameters) {
    put(properties, p.name, p.schema());
    if (p.isRequired) required.emplace_back(p.name);
  }
  // "required" is emitted even when empty, so object types and tool parameters both always carry
  // the two keys.
  out.emplace_back("properties", json::Value::object(properties));
  out.emplace_back("required", json::Value::array(required));
}

}  // namespace

ToolParameterType ToolParameterType::array(ToolParameterType elementType) {
  ToolParameterType t(Kind::array);
  // The pointer to const lets copies of a type share the element type; element_ stays null for
  // every kind but array, and properties_ for every kind but object.
  t.element_ = std::make_shared<const ToolParameterType>(std::move(elementType));
  return t;
}

ToolParameterType ToolParameterType::object(std::vector<ToolParameter> properties) {
  ToolParameterType t(Kind::object);
  t.properties_ = std::make_shared<const std::vector<ToolParameter>>(std::move(properties));
  return t;
}

json::Value ToolParameterType::schemaType() const {
  switch (kind_) {
    case Kind::string:
      return json::Value::object({{"type", "string"}});
    case Kind::boolean:
      return json::Value::object({{"type", "boolean"}});
    case Kind::integer:
      return json::Value::object({{"type", "integer"}});
    case Kind::floating:
      return json::Value::object({{"type", "number"}});
    case Kind::data:
      return json::Value::object({{"type", "string"}, {"contentEncoding", "base64"}});
    case Kind::array:
      return json::Value::object({{"type", "array"}, {"items", element_->schemaType()}});
    case Kind::object: {
      Members m{{"type", json::Value("object")}};
      propertiesAndRequired(*properties_, m);
      return json::Value::object(m);
    }
  }
  // Reached only for a kind value outside the enumerators; yields a default-constructed Value.
  return {};
}

ToolParameter ToolParameter::required(std::string name, ToolParameterType type, std::string description,
                                      std::vector<std::pair<std::string, json::Value>> extra) {
  return ToolParameter{std::move(name), std::move(type), std::move(description), true, std::move(extra)};
}

ToolParameter ToolParameter::optional(std::string name, ToolParameterType type, std::string description,
                                      std::vector<std::pair<std::string, json::Value>> extra) {
  return ToolParameter{std::move(name), std::move(type), std::move(description), false, std::move(extra)};
}

json::Value ToolParameter::schema() const {
  Members m;
  // Example: optional("n", integer(), "Count", {{"minimum", 0}}) gives {"type": "integer",
  // "description": "Count", "minimum": 0}; an extra "type" key would overwrite "integer" where it
  // stands instead of being appended.
  const json::Value base = type.schemaType();
  base.forEachMember([&](std::string_view k, const json::Value& v) { m.emplace_back(std::string(k), v); });
  put(m, "description", json::Value(description));
  for (const auto& [k, v] : extraProperties) put(m, k, v);
  return json::Value::object(m);
}

Tool::Tool(std::string_view name, std::string_view description, const std::vector<ToolParameter>& parameters,
           Handler handler)
    : handler_(std::move(handler)) {
  Members params{{"type", json::Value("object")}};
  propertiesAndRequired(parameters, params);
  schema_ = json::Value::object(
      {{"type", json::Value("function")},
       {"function", json::Value::object({{"name", json::Value(name)},
                                         {"description", json::Value(description)},
                                         {"parameters", json::Value::object(params)}})}});
}

// Absent when "function" is missing or not an object, or its "name" is missing or not a string, so
// a flat {"name": ...} spec has no name here.
std::optional<std::string_view> toolSpecName(const ToolSpec& spec) {
  const auto function = spec.find("function");
  if (!function || !function->isObject()) return std::nullopt;
  const auto name = function->find("name");
  if (!name || !name->isString()) return std::nullopt;
  return name->stringValue();
}

std::string Tool::name() const {
  const auto n = toolSpecName(schema_);
  return n ? std::string(*n) : std::string();
}

}  // namespace orvane
