#pragma once
// Tool definitions: a tool spec in the function-calling layout chat templates
// expect ({"type": "function", "function": {"name", "description",
// "parameters"}}), the typed parameters that render it, and a tool binding a
// spec to a handler.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/JSON/Value.h"

namespace orvane {

// A tool spec: an untyped JSON object, passed unchanged to chat templates.
using ToolSpec = platform::json::Value;
// An optional list of tool specs; absent (nullopt) differs from empty.
using ToolSpecs = std::optional<std::span<const ToolSpec>>;

struct ToolParameter;

class ToolParameterType {
 public:
  enum class Kind : std::uint8_t { array, object, string, boolean, integer, floating, data };

  static ToolParameterType array(ToolParameterType elementType);
  static ToolParameterType object(std::vector<ToolParameter> properties);
  static ToolParameterType string() { return ToolParameterType(Kind::string); }
  static ToolParameterType boolean() { return ToolParameterType(Kind::boolean); }
  static ToolParameterType integer() { return ToolParameterType(Kind::integer); }
  static ToolParameterType floating() { return ToolParameterType(Kind::floating); }
  static ToolParameterType data() { return ToolParameterType(Kind::data); }

  Kind kind() const { return kind_; }
  const ToolParameterType& elementType() const { return *element_; }
  const std::vector<ToolParameter>& properties() const { return *properties_; }

  // The schema fragment of the type alone.
  platform::json::Value schemaType() const;

 private:
  explicit ToolParameterType(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::shared_ptr<const ToolParameterType> element_;
  std::shared_ptr<const std::vector<ToolParameter>> properties_;
};

struct ToolParameter {
  std::string name;
  ToolParameterType type;
  std::string description;
  bool isRequired = false;
  // Further schema keys (enum, bounds, ...); they win over the type's own keys.
  std::vector<std::pair<std::string, platform::json::Value>> extraProperties;

  static ToolParameter required(std::string name, ToolParameterType type, std::string description,
                                std::vector<std::pair<std::string, platform::json::Value>> extra = {});
  static ToolParameter optional(std::string name, ToolParameterType type, std::string description,
                                std::vector<std::pair<std::string, platform::json::Value>> extra = {});

  platform::json::Value schema() const;
};

class ToolProtocol {
 public:
  virtual ~ToolProtocol() = default;
  virtual const ToolSpec& schema() const = 0;
};

// The handler reads its input from the call's arguments as a JSON object and
// answers with its output as JSON.
class Tool : public ToolProtocol {
 public:
  using Handler = std::function<platform::json::Value(const platform::json::Value& input)>;

  Tool(ToolSpec schema, Handler handler) : schema_(std::move(schema)), handler_(std::move(handler)) {}
  Tool(std::string_view name, std::string_view description, const std::vector<ToolParameter>& parameters,
       Handler handler);

  const ToolSpec& schema() const override { return schema_; }
  const Handler& handler() const { return handler_; }
  // "function"/"name" of the tool schema, or "" when it has none.
  std::string name() const;

 private:
  ToolSpec schema_;
  Handler handler_;
};

// The name of a tool spec in the nested form, or absent.
std::optional<std::string_view> toolSpecName(const ToolSpec& spec);

}  // namespace orvane
