/*
 * Reads one tool call written as a JSON object. parse needs both tags configured; it cuts the text
 * after the start tag when the text does not already open with '{', drops one trailing end tag,
 * and passes the rest to parsePayload. parsePayload first reads the text as a call object, then
 * retries it as a call wrapped in one extra outer brace pair. parseToolCall takes the name and
 * arguments from the root or from a nested "function" object, preferring the root "id" over a
 * nested one.
 */
#include "Libraries/OrvaneCommon/Tool/Parsers/JSONToolCallParser.h"

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/ParserUtilities.h"

namespace orvane {
namespace json = platform::json;

namespace {
bool endsWith(std::string_view s, std::string_view e) { return s.size() >= e.size() && s.substr(s.size() - e.size()) == e; }
}  // namespace

std::optional<ToolCall> JSONToolCallParser::parse(std::string_view content, const ToolSpecs&) const {
  // Either tag being absent yields no call, even though the start tag may be empty.
  if (!startTag() || !endTag()) return std::nullopt;
  std::string_view text = detail::trim(content);
  // The start tag is searched only when the trimmed text does not already begin with '{'; anything
  // before the tag is dropped.
  if ((text.empty() || text.front() != '{') && !startTag()->empty()) {
    const std::size_t at = text.find(*startTag());
    if (at != std::string_view::npos) text = detail::trim(text.substr(at + startTag()->size()));
  }
  // At most one trailing end tag is removed.
  if (endsWith(text, *endTag())) text.remove_suffix(endTag()->size());
  return parsePayload(text);
}

std::optional<ToolCall> JSONToolCallParser::parsePayload(std::string_view payload) const {
  const std::string_view text = detail::trim(payload);
  if (auto call = parseToolCall(text)) return call;
  return parseRedundantOuterBraces(text);
}

std::optional<ToolCall> JSONToolCallParser::parseToolCall(std::string_view text) {
  const auto root = readJSONContainer(text);
  if (!root || !root->isObject()) return std::nullopt;
  std::optional<std::string> id;
  if (const auto v = root->find("id"); v && v->isString()) id = std::string(v->stringValue());
  json::Value working = *root;
  // A "function" object replaces the root as the source of "name" and "arguments", so a root-level
  // name is then ignored.
  if (const auto f = root->find("function"); f && f->isObject()) {
    working = *f;
    if (!id)
      if (const auto v = f->find("id"); v && v->isString()) id = std::string(v->stringValue());
  }
  const auto name = working.find("name");
  auto arguments = working.find("arguments");
  if (!name || !name->isString() || !arguments) return std::nullopt;
  // Arguments given as a string are parsed again: "{\"x\":1}" becomes the object {x: 1}, while
  // malformed JSON or a scalar string gives no call.
  if (arguments->isString()) {
    arguments = readJSONContainer(arguments->stringValue());
    if (!arguments) return std::nullopt;
  }
  // An array of arguments is rejected here.
  if (!arguments->isObject()) return std::nullopt;
  return ToolCall(ToolCall::Function(std::string(name->stringValue()), *arguments), std::move(id));
}

std::optional<ToolCall> JSONToolCallParser::parseRedundantOuterBraces(std::string_view text) const {
  // After the first brace is skipped, the leading object must be followed by nothing but "}}"
  // apart from white space.
  if (text.substr(0, 2) != "{{") return std::nullopt;
  const auto split = jsonObjectScanner_.splitLeadingObject(text.substr(1));
  if (!split || detail::trim(split->trailing) != "}}") return std::nullopt;
  return parseToolCall(split->object);
}

}  // namespace orvane
