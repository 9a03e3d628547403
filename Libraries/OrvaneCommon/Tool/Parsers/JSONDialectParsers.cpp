// Llama 3, Mistral and Kimi K2: dialects that carry JSON arguments.
#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/KimiK2ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/Llama3ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/MistralToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/ParserUtilities.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/PythonicToolCallParser.h"

namespace orvane {
namespace json = platform::json;

namespace {

// Drops everything through the first "<|python_tag|>" and then trims. Without the tag, the whole
// text is only trimmed.
std::string_view afterPythonTag(std::string_view text) {
  constexpr std::string_view tag = "<|python_tag|>";
  const std::size_t at = text.find(tag);
  if (at != std::string_view::npos) text = text.substr(at + tag.size());
  return detail::trim(text);
}

// One Llama function object; a value of the wrong type under a known key fails.
std::optional<ToolCall> llamaFunction(const json::Value& v) {
  if (!v.isObject()) return std::nullopt;
  std::optional<std::string> id;
  // A null id counts as absent, but any other non-string id fails the whole object.
  if (const auto x = v.find("id"); x && !x->isNull()) {
    if (!x->isString()) return std::nullopt;
    id = std::string(x->stringValue());
  }
  const auto name = v.find("name");
  if (!name || !name->isString()) return std::nullopt;
  std::optional<json::Value> parameters, arguments;
  if (const auto x = v.find("parameters"); x && !x->isNull()) {
    if (!x->isObject()) return std::nullopt;
    parameters = x;
  }
  if (const auto x = v.find("arguments"); x && !x->isNull()) {
    if (!x->isObject()) return std::nullopt;
    arguments = x;
  }
  // "parameters" wins when both keys are objects. With neither, the arguments are an empty object.
  const json::Value args = parameters ? *parameters : arguments ? *arguments : json::Value::object({});
  return ToolCall(ToolCall::Function(std::string(name->stringValue()), args), std::move(id));
}

// A Pythonic parser with no frame tags, built on first use and reused by both Llama methods as the
// fallback.
const PythonicToolCallParser& untaggedPythonic() {
  static const PythonicToolCallParser p(std::nullopt, std::nullopt);
  return p;
}

}  // namespace

// JSON is tried first. If the text is not a container or not a valid function object, the same
// text goes to the Pythonic parser.
std::optional<ToolCall> Llama3ToolCallParser::parse(std::string_view content, const ToolSpecs& tools) const {
  const std::string_view text = afterPythonTag(content);
  if (const auto v = readJSONContainer(text))
    if (auto call = llamaFunction(*v)) return call;
  return untaggedPythonic().parse(text, tools);
}

std::vector<ToolCall> Llama3ToolCallParser::parseEOS(std::string_view buffer, const ToolSpecs& tools) const {
  const std::string_view text = afterPythonTag(buffer);
  if (const auto v = readJSONContainer(text)) {
    // An array counts only if every element is a valid function object. One bad element discards
    // all of them and sends the text to the Pythonic fallback.
    if (v->isArray()) {
      std::vector<ToolCall> calls;
      bool ok = true;
      v->forEachElement([&](const json::Value& e) {
        if (!ok) return;
        auto c = llamaFunction(e);
        if (!c) ok = false;
        else calls.push_back(std::move(*c));
      });
      if (ok) return calls;
    } else if (auto call = llamaFunction(*v)) {
      return {std::move(*call)};
    }
  }
  return untaggedPythonic().parseMultiple(text, tools);
}

// Reads NAME[CALL_ID]ID[ARGS]{json} after an optional leading start tag. For example,
// get_weather[CALL_ID]a1[ARGS]{"city":"Oslo"} gives the name get_weather and the id a1. The split
// uses the first "[ARGS]", and the arguments must be a JSON object.
std::optional<ToolCall> MistralToolCallParser::parse(std::string_view content, const ToolSpecs&) const {
  std::string_view text = detail::trim(content);
  if (startTag() && text.substr(0, startTag()->size()) == *startTag())
    text = detail::trim(text.substr(startTag()->size()));
  constexpr std::string_view argsMarker = "[ARGS]", idMarker = "[CALL_ID]";
  const std::size_t at = text.find(argsMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view namePart = detail::trim(text.substr(0, at));
  const std::string_view argumentText = detail::trim(text.substr(at + argsMarker.size()));
  std::optional<std::string> id;
  // Text after the id marker becomes the id only when non-empty; the name is whatever precedes the
  // marker.
  if (const std::size_t idAt = namePart.find(idMarker); idAt != std::string_view::npos) {
    const std::string_view idText = detail::trim(namePart.substr(idAt + idMarker.size()));
    if (!idText.empty()) id = std::string(idText);
    namePart = detail::trim(namePart.substr(0, idAt));
  }
  if (namePart.empty()) return std::nullopt;
  const auto args = readJSONContainer(argumentText);
  if (!args || !args->isObject()) return std::nullopt;
  return ToolCall(ToolCall::Function(std::string(namePart), *args), std::move(id));
}

// Frame and per-call markers are removed wherever they occur before the header is read.
std::optional<ToolCall> KimiK2ToolCallParser::parse(std::string_view content, const ToolSpecs&) const {
  std::string text(content);
  if (startTag()) text = detail::removeAll(text, *startTag());
  if (endTag()) text = detail::removeAll(text, *endTag());
  text = detail::removeAll(text, "<|tool_call_begin|>");
  text = detail::removeAll(text, "<|tool_call_end|>");
  const std::string_view t = detail::trim(text);
  constexpr std::string_view argMarker = "<|tool_call_argument_begin|>";
  const std::size_t at = t.find(argMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view header = detail::trim(t.substr(0, at));
  // The last colon splits off the index: "functions.get_weather:0" drops ":0" and then the prefix,
  // giving get_weather. Without the prefix, everything up to the first dot is dropped, so
  // "ns.tool:1" gives tool. The index is not kept as an id.
  const std::size_t colon = header.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = detail::trim(header.substr(0, colon));
  constexpr std::string_view prefix = "functions.";
  if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  else if (const std::size_t dot = name.find('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  if (name.empty()) return std::nullopt;
  const auto args = readJSONContainer(detail::trim(t.substr(at + argMarker.size())));
  if (!args || !args->isObject()) return std::nullopt;
  return ToolCall(ToolCall::Function(std::string(name), *args));
}

// Splits at start tags and then at per-call begin markers, parses each piece alone, and skips
// pieces that fail.
std::vector<ToolCall> KimiK2ToolCallParser::parseEOS(std::string_view buffer, const ToolSpecs& tools) const {
  std::vector<ToolCall> calls;
  for (const auto section : splitAtTag(buffer, *startTag()))
    for (const auto piece : splitAtTag(section, "<|tool_call_begin|>"))
      if (auto c = parse(piece, tools)) calls.push_back(std::move(*c));
  return calls;
}

}  // namespace orvane
