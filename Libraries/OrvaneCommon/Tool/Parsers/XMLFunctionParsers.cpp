// The function-block dialects: XML function and Qwen 3.5.
#include "Libraries/OrvaneCommon/Tool/Parsers/ParserUtilities.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/Qwen35ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/QwenXMLPayloadScanner.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/XMLFunctionParser.h"

namespace orvane {

namespace {
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
}  // namespace

// Only a payload starting with "<function=" is accepted. A missing end tag is tolerated by
// framedPayload, but the block itself must close, with nothing but white space after it.
std::optional<ToolCall> XMLFunctionParser::parse(std::string_view content, const ToolSpecs& tools) const {
  const auto payload = QwenXMLPayloadScanner::framedPayload(content, startTag(), endTag());
  if (!payload || !startsWith(*payload, QwenXMLPayloadScanner::functionOpen)) return std::nullopt;
  return QwenXMLPayloadScanner::parseCanonical(*payload, tools, false);
}

// A payload may be a function block or a JSON object. Either way, the parsed name must pass
// isDeclaredTool, or nothing is returned.
std::optional<ToolCall> Qwen35ToolCallParser::parse(std::string_view content, const ToolSpecs& tools) const {
  const auto payload = QwenXMLPayloadScanner::framedPayload(content, startTag(), endTag());
  if (!payload) return std::nullopt;
  std::optional<ToolCall> candidate;
  if (startsWith(*payload, QwenXMLPayloadScanner::functionOpen))
    candidate = QwenXMLPayloadScanner::parseCanonical(*payload, tools, false);
  else if (startsWith(*payload, "{"))
    candidate = jsonParser_.parsePayload(*payload);
  if (!candidate || !isDeclaredTool(candidate->function.name, tools)) return std::nullopt;
  return candidate;
}

}  // namespace orvane
