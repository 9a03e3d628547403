/*
 * Extracts tool calls written as Python call expressions. parseMultiple keeps the text after the
 * first start tag and before the next end tag, trims it, unwraps an outer [...] list and splits it
 * at top-level commas. For each body it takes the identifier just before the first top-level '('
 * as the name, and the keyword arguments up to the matching ')' as the arguments. Argument values
 * are typed by the tool's schema when the parameter is declared, and otherwise read as JSON, then
 * as Python literals, then as raw text. parse keeps the first call, while parseEOS parses each
 * section cut at the start tag and joins their calls.
 */
#include "Libraries/OrvaneCommon/Tool/Parsers/PythonicToolCallParser.h"

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/ParserUtilities.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/PythonLiteralParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/StructuredTextScanner.h"
#include "Platform/Text/Unicode.h"

namespace orvane {
namespace json = platform::json;

namespace {

// One scanner serves every call and is built on first use. Single and double quotes both open
// quoted runs, so commas, '=' and brackets inside string arguments carry no structure.
const StructuredTextScanner& scanner() {
  static const StructuredTextScanner s("'\"");
  return s;
}

// The run of letters, digits and "_" just before `end`.
std::string_view identifierEnding(std::string_view text, std::size_t end) {
  // Walks back one scalar at a time, so "tools.get_weather" ending at '(' yields "get_weather"
  // because '.' stops the walk.
  std::size_t start = end;
  while (start > 0) {
    std::size_t b = start - 1;
    while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80 && start - b < 4) --b;
    // Decoding from the lead byte must land exactly on `start`; otherwise the bytes do not form
    // one whole scalar ending there, and the walk stops.
    std::size_t p = b;
    const char32_t c = platform::nextScalar(text, p);
    if (p != start) break;
    if (!(c == U'_' || platform::isLetter(c) || platform::isNumber(c))) break;
    start = b;
  }
  return text.substr(start, end - start);
}

// With a leading '[', only the text up to its matching ']' is split, and anything after it is
// dropped. An unclosed list gives no bodies. Without '[', the whole text is split, so "f(a=1),
// g()" also gives two bodies.
std::vector<std::string_view> callBodies(std::string_view text) {
  std::string_view list = text;
  if (!text.empty() && text.front() == '[') {
    const auto close = scanner().endOfGroup(text, 0);
    if (!close) return {};
    list = text.substr(1, *close - 1);
  }
  return scanner().splitTopLevel(list, ',');
}

json::Value literalOrText(std::string_view text) {
  if (auto v = PythonLiteralParser::parse(text)) return *v;
  return json::Value(text);
}

// Containers try JSON first and then Python syntax such as single quotes or True. A quoted value
// is unquoted when the literal parser yields a string; otherwise it keeps its raw quoted text.
// Either way it then goes through schema conversion. An unquoted value uses the schema only when
// the parameter is declared; otherwise 3 becomes a number and foo stays the text "foo".
json::Value parseArgumentValue(std::string_view text, std::string_view key, std::string_view funcName,
                               const ToolSpecs& tools) {
  const char first = text.empty() ? '\0' : text.front();
  if (first == '{' || first == '[') {
    if (auto v = readJSONContainer(text)) return *v;
    return literalOrText(text);
  }
  if (first == '\'' || first == '"') {
    auto v = PythonLiteralParser::parse(text);
    const std::string s = (v && v->isString()) ? std::string(v->stringValue()) : std::string(text);
    return convertParameterValue(s, key, funcName, tools);
  }
  if (getParameterType(funcName, key, tools)) return convertParameterValue(text, key, funcName, tools);
  return literalOrText(text);
}

// Pieces without a top-level '=', or with an empty key, are skipped, so positional arguments are
// ignored. A repeated key keeps its first position but takes the later value.
json::Value parseArguments(std::string_view text, std::string_view funcName, const ToolSpecs& tools) {
  std::vector<std::pair<std::string, json::Value>> args;
  for (const auto piece : scanner().splitTopLevel(text, ',')) {
    const auto eq = scanner().firstTopLevelIndex('=', piece);
    if (!eq) continue;
    const std::string key(detail::trim(piece.substr(0, *eq)));
    if (key.empty()) continue;
    json::Value v = parseArgumentValue(detail::trim(piece.substr(*eq + 1)), key, funcName, tools);
    bool replaced = false;
    for (auto& a : args)
      if (a.first == key) a.second = v, replaced = true;
    if (!replaced) args.emplace_back(key, std::move(v));
  }
  // A lone object argument named properties, parameters, arguments, args or kwargs (any case) that
  // is not itself a declared parameter is unwrapped. For example, f(kwargs={'a': 1}) gives {"a":
  // 1}.
  if (args.size() == 1 && args[0].second.isObject()) {
    const std::string lower = detail::lowercased(args[0].first);
    for (auto w : {"properties", "parameters", "arguments", "args", "kwargs"})
      if (lower == w && !getParameterType(funcName, args[0].first, tools)) return args[0].second;
  }
  return json::Value::object(args);
}

}  // namespace

std::vector<ToolCall> PythonicToolCallParser::parseMultiple(std::string_view content, const ToolSpecs& tools) const {
  std::string_view text = content;
  if (startTag() && !startTag()->empty())
    if (const auto at = text.find(*startTag()); at != std::string_view::npos) text = text.substr(at + startTag()->size());
  if (endTag() && !endTag()->empty())
    if (const auto at = text.find(*endTag()); at != std::string_view::npos) text = text.substr(0, at);
  text = detail::trim(text);
  std::vector<ToolCall> calls;
  for (const auto rawBody : callBodies(text)) {
    const std::string_view body = detail::trim(rawBody);
    // Bodies without a '(' or without a matching ')' are skipped, and any text after the ')' is
    // ignored.
    const auto open = scanner().firstTopLevelIndex('(', body);
    if (!open) continue;
    const auto close = scanner().endOfGroup(body, *open);
    if (!close) continue;
    const std::string_view name = identifierEnding(body, *open);
    if (name.empty()) continue;
    json::Value args = parseArguments(body.substr(*open + 1, *close - *open - 1), name, tools);
    calls.emplace_back(ToolCall::Function(std::string(name), args));
  }
  return calls;
}

std::optional<ToolCall> PythonicToolCallParser::parse(std::string_view content, const ToolSpecs& tools) const {
  auto calls = parseMultiple(content, tools);
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

std::vector<ToolCall> PythonicToolCallParser::parseEOS(std::string_view buffer, const ToolSpecs& tools) const {
  // Without a start tag, the whole buffer is one section; with one, each piece from splitAtTag is
  // parsed on its own.
  if (!startTag()) return parseMultiple(buffer, tools);
  std::vector<ToolCall> calls;
  for (const auto piece : splitAtTag(buffer, *startTag())) {
    auto found = parseMultiple(piece, tools);
    for (auto& c : found) calls.push_back(std::move(c));
  }
  return calls;
}

}  // namespace orvane
