// Dialects that write names and arguments between fixed markers: MiniMax M2 and GLM-4.
#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/GLM4ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/MiniMaxM2ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/ParserUtilities.h"
#include "Libraries/OrvaneCommon/Tool/ToolArgumentNormalization.h"

namespace orvane {
namespace json = platform::json;

namespace {

// Every occurrence of each configured tag is removed, including any inside argument values.
std::string withoutTags(std::string_view content, const ToolCallParser& p) {
  std::string text(content);
  if (p.startTag()) text = detail::removeAll(text, *p.startTag());
  if (p.endTag()) text = detail::removeAll(text, *p.endTag());
  return text;
}

// A repeated key overwrites the earlier value.
void put(JSONObject& args, std::string key, JSONValue v) { args.insert_or_assign(std::move(key), std::move(v)); }

constexpr std::string_view kInvokeOpen = "<invoke name=";

}  // namespace

std::optional<ToolCall> MiniMaxM2ToolCallParser::parse(std::string_view content, const ToolSpecs& tools) const {
  const std::string stripped = withoutTags(content, *this);
  const std::string_view text = detail::trim(stripped);
  const std::size_t open = text.find(kInvokeOpen);
  const std::size_t close = text.find("</invoke>");
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  const std::size_t invokeStart = open + kInvokeOpen.size();
  if (close < invokeStart) return std::nullopt;  // "</invoke>" before the name: no call
  const std::string_view invoke = text.substr(invokeStart, close - invokeStart);
  // The name runs up to the first '>': for `"get">`, extractName turns `"get"` into get.
  const std::size_t gt = invoke.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  const std::string name(extractName(invoke.substr(0, gt)));
  if (name.empty()) return std::nullopt;
  // The tool's properties object, or an empty object when the tool is not declared, so parameters
  // are then normalized without a schema.
  const json::Value schemas = getParameterConfig(name, tools);
  const std::string_view body = invoke.substr(gt + 1);
  JSONObject args;
  std::size_t cursor = 0;
  while (true) {
    const std::size_t p = body.find("<parameter name=", cursor);
    if (p == std::string_view::npos) break;
    const std::size_t keyStart = p + 16;
    const std::size_t kgt = body.find('>', keyStart);
    // A parameter missing its '>' or its close ends the scan; parameters already read are kept.
    if (kgt == std::string_view::npos) break;
    const std::string key(extractName(body.substr(keyStart, kgt - keyStart)));
    const std::size_t end = body.find("</parameter>", kgt + 1);
    if (end == std::string_view::npos) break;
    // Spaces and tabs are trimmed, then one leading and one trailing newline, so a value written
    // on its own lines keeps its inner line breaks.
    std::string_view value = detail::trimSpacesAndTabs(body.substr(kgt + 1, end - kgt - 1));
    if (!value.empty() && value.front() == '\n') value.remove_prefix(1);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    std::optional<json::Value> schema = schemas.find(key);
    // A schema entry that is not an object counts as no schema.
    if (schema && !schema->isObject()) schema.reset();
    put(args, key, ToolArgumentNormalization::normalize(JSONValue(value), schema, 0));
    cursor = end + 12;
  }
  // An invoke with no parameters still yields a call with an empty argument object.
  return ToolCall(ToolCall::Function(name, std::move(args)));
}

std::vector<ToolCall> MiniMaxM2ToolCallParser::parseEOS(std::string_view buffer, const ToolSpecs& tools) const {
  std::vector<ToolCall> calls;
  for (const auto section : splitAtTag(buffer, *startTag())) {
    // A section may hold several invokes: each one is read on its own.
    std::size_t at = section.find(kInvokeOpen);
    while (at != std::string_view::npos) {
      const std::size_t next = section.find(kInvokeOpen, at + kInvokeOpen.size());
      const std::string_view one = section.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
      if (auto c = parse(one, tools)) calls.push_back(std::move(*c));
      at = next;
    }
  }
  return calls;
}

// The name is the trimmed text before the first "<arg_key>", so text with no "<arg_key>" gives no
// call, even for a tool that takes no arguments.
std::optional<ToolCall> GLM4ToolCallParser::parse(std::string_view content, const ToolSpecs& tools) const {
  const std::string stripped = withoutTags(content, *this);
  const std::string_view text = detail::trim(stripped);
  const std::size_t firstKey = text.find("<arg_key>");
  if (firstKey == std::string_view::npos) return std::nullopt;
  const std::string name(detail::trim(text.substr(0, firstKey)));
  if (name.empty()) return std::nullopt;
  JSONObject args;
  std::size_t cursor = 0;
  while (true) {
    const std::size_t k = text.find("<arg_key>", cursor);
    if (k == std::string_view::npos) break;
    // The offsets 9, 10, 11 and 12 are the lengths of "<arg_key>", "</arg_key>", "<arg_value>" and
    // "</arg_value>".
    const std::size_t ke = text.find("</arg_key>", k + 9);
    if (ke == std::string_view::npos) break;
    const std::size_t v = text.find("<arg_value>", ke + 10);
    if (v == std::string_view::npos) break;
    const std::size_t ve = text.find("</arg_value>", v + 11);
    if (ve == std::string_view::npos) break;
    const std::string key(detail::trim(text.substr(k + 9, ke - k - 9)));
    const std::string_view value = detail::trim(text.substr(v + 11, ve - v - 11));
    const auto type = getParameterType(name, key, tools);
    JSONValue arg{std::string(value)};
    // Unless the declared type is "string", a value that reads as a JSON array or object replaces
    // the raw text; scalars stay strings, so [1,2] becomes an array while 5 stays "5".
    if (!(type && *type == "string"))
      if (const auto parsed = readJSONContainer(value)) arg = JSONValue::from(*parsed);
    put(args, key, std::move(arg));
    cursor = ve + 12;
  }
  return ToolCall(ToolCall::Function(name, std::move(args)));
}

}  // namespace orvane
