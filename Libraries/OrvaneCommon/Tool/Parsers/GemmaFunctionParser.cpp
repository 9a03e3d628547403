/*
 * Parses Gemma-style call:NAME{key:value,...} text. Frame tags are stripped only if present. The
 * name runs from "call:" to the first top-level brace, and the body is split at top-level commas
 * and first colons. Each value is read literally when wrapped in the escape marker, converted by
 * its declared parameter type, read as a bare-key container, or kept as text. A repeated key keeps
 * the last value at the first key's position.
 */
#include "Libraries/OrvaneCommon/Tool/Parsers/GemmaFunctionParser.h"

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/ParserUtilities.h"

namespace orvane {
namespace json = platform::json;

namespace {
// Names that start with "dict" or "list" count too, in any case: "List[str]" lowercases to
// "list[str]".
bool isStructured(std::string_view type) {
  const std::string t = detail::lowercased(type);
  return t == "object" || t == "array" || t.rfind("dict", 0) == 0 || t.rfind("list", 0) == 0;
}
}  // namespace

// Only scanner_ is given the escape marker; the value parser's scanner gets just the double quote.
GemmaFunctionParser::GemmaFunctionParser(std::string startTag, std::string endTag, std::string escapeMarker)
    : TaggedToolCallParser(std::move(startTag), std::move(endTag)),
      escapeMarker_(escapeMarker),
      scanner_("\"", std::move(escapeMarker)),
      structuredValues_(StructuredTextScanner("\"")) {}

std::optional<ToolCall> GemmaFunctionParser::parse(std::string_view content, const ToolSpecs& tools) const {
  if (!startTag() || !endTag() || !escapeMarker_) return std::nullopt;
  std::string_view text = content;
  if (const auto at = text.find(*startTag()); at != std::string_view::npos) text = text.substr(at + startTag()->size());
  if (const auto at = text.find(*endTag()); at != std::string_view::npos) text = text.substr(0, at);
  const auto callAt = text.find("call:");
  if (callAt == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(callAt + 5);
  const auto open = scanner_.firstTopLevelIndex('{', rest);
  if (!open) return std::nullopt;
  const auto close = scanner_.endOfGroup(rest, *open);
  if (!close) return std::nullopt;
  // The name is the untrimmed text between "call:" and '{'.
  const std::string name(rest.substr(0, *open));
  if (name.empty()) return std::nullopt;
  const std::string_view body = rest.substr(*open + 1, *close - *open - 1);
  std::vector<std::pair<std::string, json::Value>> args;
  for (const auto part : scanner_.splitTopLevel(body, ',')) {
    const auto colon = scanner_.firstTopLevelIndex(':', part);
    // Parts without a top-level colon, or with an empty key, are skipped silently, and keys are
    // not trimmed.
    if (!colon) continue;
    const std::string key(part.substr(0, *colon));
    if (key.empty()) continue;
    const std::string_view valueText = detail::trim(part.substr(*colon + 1));
    json::Value value;
    const std::string& marker = *escapeMarker_;
    // Text after the marker, up to the next marker or the end, goes to convertParameterValue and
    // is never read as a container.
    if (!marker.empty() && valueText.substr(0, marker.size()) == marker) {
      std::string_view literal = valueText.substr(marker.size());
      if (const auto end = literal.find(marker); end != std::string_view::npos) literal = literal.substr(0, end);
      value = convertParameterValue(literal, key, name, tools);
    } else if (const auto type = getParameterType(name, key, tools)) {
      std::optional<json::Value> structured;
      // Structured declared types try container reading first and fall back to type conversion.
      // Parameters with no declared type fall back to the raw text instead.
      if (isStructured(*type)) structured = structuredValues_.parse(valueText);
      value = structured ? *structured : convertParameterValue(valueText, key, name, tools);
    } else {
      auto structured = structuredValues_.parse(valueText);
      value = structured ? *structured : json::Value(valueText);
    }
    // A later duplicate overwrites the stored value but keeps the first position.
    bool replaced = false;
    for (auto& a : args)
      if (a.first == key) a.second = value, replaced = true;
    if (!replaced) args.emplace_back(key, std::move(value));
  }
  return ToolCall(ToolCall::Function(name, json::Value::object(args)));
}

}  // namespace orvane
