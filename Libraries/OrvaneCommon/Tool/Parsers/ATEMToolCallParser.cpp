/*
 * Parses the ATEM dialect strictly. parse finds the function_calls frame and requires only white
 * space around it. It takes the single invoke element and looks up the named tool's schema in the
 * specs. It then walks the parameter elements in order, converts each body by its property schema,
 * and collects the results into a JSONObject. Stray text, a missing name, a duplicate or
 * disallowed parameter, a mistyped value or a missing required key all return nullopt. parseEOS
 * cuts a buffer into consecutive frames and keeps those that parse.
 */
#include "Libraries/OrvaneCommon/Tool/Parsers/ATEMToolCallParser.h"

#include <set>

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/ParserUtilities.h"
#include "Libraries/OrvaneCommon/Tool/ToolArgumentNormalization.h"

namespace orvane {
namespace json = platform::json;

namespace {

// Four views into the searched text: the opening tag through its '>', the body up to the close
// tag, and the text before and after the element. They are valid only while that text lives.
struct Element {
  std::string_view openingTag, body, leading, trailing;
};

// An occurrence of `prefix` counts when white space, ">" or the end follows it.
std::size_t findOpening(std::string_view text, std::string_view prefix, std::size_t from) {
  // A match that is only the start of a longer name, e.g. "<atem:invokeX" when looking for
  // "<atem:invoke", is skipped by searching again one byte later.
  while (true) {
    const std::size_t at = text.find(prefix, from);
    if (at == std::string_view::npos) return at;
    const std::size_t after = at + prefix.size();
    if (after == text.size() || text[after] == '>' || detail::whitespaceLengthAt(text, after)) return at;
    from = at + 1;
  }
}

// Takes the first qualifying opening, the first '>' after it and the first close after that.
// Nesting is not tracked, so an inner element with the same close tag ends the body early. Absent
// if any of the three is missing.
std::optional<Element> element(std::string_view text, std::string_view prefix, std::string_view close) {
  const std::size_t at = findOpening(text, prefix, 0);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t gt = text.find('>', at);
  if (gt == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find(close, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return Element{text.substr(at, gt + 1 - at), text.substr(gt + 1, end - gt - 1), text.substr(0, at),
                 text.substr(end + close.size())};
}

// Matches name= at the tag's start or right after one white space character, and returns the text
// between the quotes that follow '='. No space is allowed around '='. An unquoted value gives
// nullopt at once instead of trying a later occurrence.
std::optional<std::string_view> quotedAttribute(std::string_view name, std::string_view tag) {
  const std::string needle = std::string(name) + "=";
  std::size_t from = 0;
  while (true) {
    const std::size_t at = tag.find(needle, from);
    if (at == std::string_view::npos) return std::nullopt;
    bool counts = at == 0;
    if (!counts) {
      // The character before must be white space (ASCII or not).
      std::size_t b = at - 1;
      while (b > 0 && (static_cast<unsigned char>(tag[b]) & 0xC0) == 0x80) --b;
      // Stepping back over UTF-8 continuation bytes finds where the preceding character starts.
      // The occurrence counts only if a white space run starting there ends exactly at the match,
      // which lets a multi-byte white space character qualify.
      counts = detail::whitespaceLengthAt(tag, b) == at - b;
    }
    if (!counts) {
      from = at + 1;
      continue;
    }
    const std::size_t q = at + needle.size();
    // Only " or ' opens a value, and the same character closes it. There is no escaping, so a
    // value can never contain its own quote character.
    if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) return std::nullopt;
    const std::size_t end = tag.find(tag[q], q + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(q + 1, end - q - 1);
  }
}

// The parts of a tool's parameters that parse checks: object-valued properties in declaration
// order, the required names, and whether additionalProperties is literally false.
struct FunctionSchema {
  std::vector<std::pair<std::string, json::Value>> properties;
  std::set<std::string> required;
  bool forbidsAdditionalProperties = false;

  // Linear search over the properties; returns a copy of the first match.
  std::optional<json::Value> property(std::string_view name) const {
    for (const auto& [k, v] : properties)
      if (k == name) return v;
    return std::nullopt;
  }
};

// Accepts both {"function":{...}} wrappers and bare function objects, and the first spec with a
// matching name wins. A tool without an object "parameters" gets an empty schema, which accepts
// any parameter. The result is absent only when tools are null or empty or no name matches, and
// that makes parse refuse the call.
std::optional<FunctionSchema> functionSchema(std::string_view name, const ToolSpecs& tools) {
  if (!tools || tools->empty()) return std::nullopt;
  for (const auto& spec : *tools) {
    json::Value function = spec;
    if (const auto f = spec.find("function"); f && f->isObject()) function = *f;
    const auto n = function.find("name");
    if (!n || !n->isString() || n->stringValue() != name) continue;
    FunctionSchema schema;
    const auto params = function.find("parameters");
    if (!params || !params->isObject()) return schema;
    if (const auto props = params->find("properties"); props && props->isObject())
      props->forEachMember([&](std::string_view k, const json::Value& v) {
        if (v.isObject()) schema.properties.emplace_back(std::string(k), v);
      });
    if (const auto req = params->find("required"); req && req->isArray()) {
      // A required list with any non-string entry is ignored as a whole rather than applied in
      // part.
      bool allStrings = true;
      req->forEachElement([&](const json::Value& e) { allStrings &= e.isString(); });
      if (allStrings) req->forEachElement([&](const json::Value& e) { schema.required.emplace(e.stringValue()); });
    }
    // Only a boolean false forbids extra keys. A schema-valued additionalProperties leaves them
    // allowed.
    if (const auto ap = params->find("additionalProperties"); ap && ap->isBool() && !ap->boolValue())
      schema.forbidsAdditionalProperties = true;
    return schema;
  }
  return std::nullopt;
}

// Compares the value's kind with the lowercased declared names and their aliases. An integer
// satisfies "number", but a double never satisfies "integer". An empty type set matches nothing.
bool matches(const JSONValue& v, const std::set<std::string>& types) {
  auto has = [&](std::initializer_list<const char*> names) {
    for (auto n : names)
      if (types.count(n)) return true;
    return false;
  };
  switch (v.kind()) {
    case JSONValue::Kind::boolean: return has({"boolean", "bool"});
    case JSONValue::Kind::integer: return has({"integer", "int", "number"});
    case JSONValue::Kind::floating: return has({"number", "float"});
    case JSONValue::Kind::string: return has({"string", "str", "text"});
    case JSONValue::Kind::array: return has({"array"});
    case JSONValue::Kind::object: return has({"object"});
    case JSONValue::Kind::null: return has({"null"});
  }
  return false;
}

// Without a property schema, a body that reads as a JSON container becomes that value. Anything
// else stays the raw, untrimmed text.
std::optional<JSONValue> parsedValue(std::string_view text, const std::optional<json::Value>& schema) {
  if (!schema) {
    if (const auto v = readJSONContainer(text)) return JSONValue::from(*v);
    return JSONValue(text);
  }
  const auto declared = extractTypesFromSchema(schema);
  std::set<std::string> types;
  for (const auto& t : declared) types.insert(detail::lowercased(t));
  std::set<std::string> nonNull = types;
  nonNull.erase("null");
  // When every non-null type is a string alias, the body is kept verbatim, surrounding white space
  // included, so "  hi " stays as is. Only when null is also declared does a trimmed null, none or
  // nil spelling (any case) become null.
  const bool stringLike = !nonNull.empty() && std::all_of(nonNull.begin(), nonNull.end(), [](const std::string& t) {
    return t == "string" || t == "str" || t == "text";
  });
  if (stringLike) {
    if (types.count("null")) {
      const std::string lower = detail::lowercased(detail::trim(text));
      if (lower == "null" || lower == "none" || lower == "nil") return JSONValue();
    }
    return JSONValue(text);
  }
  // Other types send the trimmed text through argument normalization against a synthetic
  // {"type":[declared names]} schema that keeps the original spellings. The result must match a
  // declared type, so a text that comes back still a string under ["integer"] rejects the
  // parameter.
  std::vector<json::Value> typeNames;
  for (const auto& t : declared) typeNames.emplace_back(t);
  const json::Value typeSchema = json::Value::object({{"type", json::Value::array(typeNames)}});
  JSONValue v = ToolArgumentNormalization::normalize(JSONValue(detail::trim(text)), typeSchema, 0);
  if (!matches(v, types)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ToolCall> ATEMToolCallParser::parse(std::string_view content, const ToolSpecs& tools) const {
  // The tags come from the base class; if either is absent, nothing can parse.
  if (!startTag() || !endTag()) return std::nullopt;
  const std::size_t s = content.find(*startTag());
  if (s == std::string_view::npos) return std::nullopt;
  const std::size_t e = content.find(*endTag(), s + startTag()->size());
  if (e == std::string_view::npos) return std::nullopt;
  // Only white space may come before the frame and after its first end tag, so prose around the
  // call, or a second frame, refuses the whole content.
  if (!detail::isAllWhitespace(content.substr(0, s)) || !detail::isAllWhitespace(content.substr(e + endTag()->size())))
    return std::nullopt;
  const std::string_view inner = content.substr(s + startTag()->size(), e - s - startTag()->size());
  const auto invoke = element(inner, "<atem:invoke", "</atem:invoke>");
  if (!invoke || !detail::isAllWhitespace(invoke->leading) || !detail::isAllWhitespace(invoke->trailing))
    return std::nullopt;
  const auto name = quotedAttribute("name", invoke->openingTag);
  if (!name || name->empty()) return std::nullopt;
  const auto schema = functionSchema(*name, tools);
  if (!schema) return std::nullopt;
  const std::string_view body = invoke->body;
  JSONObject args;
  std::size_t cursor = 0;
  while (true) {
    // Each pass requires only white space between the previous parameter's close and the next
    // opening, so loose text between parameters refuses the call.
    const std::size_t p = findOpening(body, "<atem:parameter", cursor);
    if (p == std::string_view::npos) break;
    if (!detail::isAllWhitespace(body.substr(cursor, p - cursor))) return std::nullopt;
    const std::size_t gt = body.find('>', p);
    if (gt == std::string_view::npos) return std::nullopt;
    // A body ends at the first parameterEnd, so a value containing that literal text is cut there
    // and the remainder breaks the walk.
    const std::size_t end = body.find(parameterEnd, gt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const auto pname = quotedAttribute("name", body.substr(p, gt + 1 - p));
    if (!pname || pname->empty()) return std::nullopt;
    const std::string key(*pname);
    if (args.count(key)) return std::nullopt;
    const auto propertySchema = schema->property(key);
    // An undeclared parameter is allowed only when additionalProperties is not false; it is then
    // parsed without a schema.
    if (!propertySchema && schema->forbidsAdditionalProperties) return std::nullopt;
    auto value = parsedValue(body.substr(gt + 1, end - gt - 1), propertySchema);
    if (!value) return std::nullopt;
    args.emplace(key, std::move(*value));
    cursor = end + parameterEnd.size();
  }
  if (!detail::isAllWhitespace(body.substr(cursor))) return std::nullopt;
  // Required names are checked only after every parameter has been collected, so their order in
  // the body does not matter.
  for (const auto& r : schema->required)
    if (!args.count(r)) return std::nullopt;
  return ToolCall(ToolCall::Function(std::string(*name), std::move(args)));
}

// Walks frames left to right and hands each frame to parse alone, so a malformed frame is dropped
// while later frames still count. The walk stops at the first start tag that has no end tag after
// it.
std::vector<ToolCall> ATEMToolCallParser::parseEOS(std::string_view buffer, const ToolSpecs& tools) const {
  std::vector<ToolCall> calls;
  if (!startTag() || !endTag()) return calls;
  std::size_t from = 0;
  while (true) {
    const std::size_t s = buffer.find(*startTag(), from);
    if (s == std::string_view::npos) break;
    const std::size_t e = buffer.find(*endTag(), s + startTag()->size());
    if (e == std::string_view::npos) break;
    if (auto c = parse(buffer.substr(s, e + endTag()->size() - s), tools)) calls.push_back(std::move(*c));
    from = e + endTag()->size();
  }
  return calls;
}

}  // namespace orvane
