/*
 * Converts a parsed JSON value into a chat-template value by recursing over its kind. Scalars map
 * one to one, arrays become lists, and objects become dictionaries filled member by member in the
 * order the JSON value yields them.
 */
#include "Sources/Tokenizers/JsonJinja.h"

#include "Platform/JSON/Value.h"
#include "Platform/Jinja/Value.h"

namespace tokenizers {

platform::jinja::Value jinjaValue(const platform::json::Value& json) {
  using J = platform::jinja::Value;
  using platform::json::Type;
  switch (json.type()) {
    case Type::null: return J::none();
    case Type::boolean: return J::boolean(json.boolValue());
    case Type::integer: return J::integer(json.integerValue());
    case Type::floating: return J::number(json.floatingValue());
    case Type::string: return J::string(json.stringValue());
    case Type::array: {
      platform::jinja::List items;
      items.reserve(json.size());
      json.forEachElement([&](const platform::json::Value& v) { items.push_back(jinjaValue(v)); });
      return J::list(std::move(items));
    }
    case Type::object: {
      platform::jinja::Dict d;
      d.reserve(json.size());
      json.forEachMember(
          [&](std::string_view k, const platform::json::Value& v) { d.set(std::string(k), jinjaValue(v)); });
      return J::dict(std::move(d));
    }
  }
  // Reached only when the type enum holds a value outside the listed cases, each of which returns;
  // the result is then none.
  return J::none();
}

}  // namespace tokenizers
