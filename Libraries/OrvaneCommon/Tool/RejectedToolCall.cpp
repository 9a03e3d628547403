/*
 * Describes a rejected tool call: a reason, a format, an optional tool name, call id and detail,
 * and a bounded preview of the raw text. The constructor builds the preview with makePreview and
 * keeps the full byte count. toJSON and fromJSON convert to and from an object with the same keys;
 * fromJSON throws invalid_argument on a missing, mistyped or unknown field. hash mixes every
 * field. RejectedToolCallError carries a rejection and builds its message from the reason and
 * detail.
 */
#include "Libraries/OrvaneCommon/Tool/RejectedToolCall.h"

#include <functional>
#include <stdexcept>

#include "Platform/Text/Unicode.h"

namespace orvane {
namespace json = platform::json;

namespace {
// Both tables are indexed by Reason's integer value, so their order must follow the enum's order.
constexpr std::string_view kReasonNames[] = {"malformed_syntax", "incomplete_output",  "missing_tool_name",
                                             "undeclared_tool",  "invalid_arguments", "resource_limit_exceeded"};
constexpr std::string_view kDetails[] = {
    "The tool-call payload could not be parsed.",
    "Generation ended before the tool-call payload was complete.",
    "The tool-call payload did not contain a function name.",
    "The function was not present in the supplied tool definitions.",
    "The function arguments were not a JSON object.",
    "The tool-call payload exceeded the parser's safety limit.",
};

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
}  // namespace

std::string_view rawValue(RejectedToolCall::Reason reason) { return kReasonNames[static_cast<int>(reason)]; }

// Searches allReasons in order; an unknown name gives nothing.
std::optional<RejectedToolCall::Reason> rejectionReasonFromRawValue(std::string_view raw) {
  for (auto r : RejectedToolCall::allReasons)
    if (rawValue(r) == raw) return r;
  return std::nullopt;
}

std::string_view standardDetail(RejectedToolCall::Reason reason) { return kDetails[static_cast<int>(reason)]; }

RejectedToolCall::RejectedToolCall(Reason r, ToolCallFormat f, std::optional<std::string> name,
                                   std::optional<std::string> id, std::string_view rawText,
                                   std::optional<std::string> d, std::int64_t previewByteLimit)
    : reason(r), format(f), toolName(std::move(name)), callID(std::move(id)), detail(std::move(d)) {
  Preview p = makePreview(rawText, previewByteLimit);
  rawTextPreview = std::move(p.text);
  rawTextByteCount = p.byteCount;
  isPreviewTruncated = p.isTruncated;
}

// Empty text gives an empty, untruncated preview. Text that fits is kept whole, and a limit of
// zero or less gives an empty, truncated preview. Otherwise the head gets half the limit, rounded
// down, and the tail gets the rest; a limit of 5 keeps 2 head bytes and 3 tail bytes.
RejectedToolCall::Preview RejectedToolCall::makePreview(std::string_view text, std::int64_t limit) {
  const auto count = static_cast<std::int64_t>(text.size());
  if (count == 0) return {std::string(), 0, false};
  if (count <= limit) return {std::string(text), count, false};
  if (limit <= 0) return {std::string(), count, true};
  const std::int64_t prefixBudget = limit / 2;
  const std::int64_t suffixBudget = limit - prefixBudget;
  // ASCII text is cut at bytes. Other text is cut at grapheme boundaries so that no cluster is
  // split, which can leave the preview shorter than the limit.
  if (isAscii(text)) {
    std::string out(text.substr(0, static_cast<std::size_t>(prefixBudget)));
    out.append(text.substr(text.size() - static_cast<std::size_t>(suffixBudget)));
    return {std::move(out), count, true};
  }
  // Only the two ends are cut into clusters: the head window and the tail
  // window, each a little wider than its budget so the boundaries are right.
  const std::size_t margin = 64;
  const std::size_t headWindow = std::min(text.size(), static_cast<std::size_t>(prefixBudget) + margin);
  std::size_t prefixEnd = 0;
  // When the window is shorter than the text, its own end is a boundary only because of the cut.
  // It is accepted only when the window reaches the end of the text.
  for (std::size_t b : platform::graphemeBoundaries(text.substr(0, headWindow))) {
    if (b > static_cast<std::size_t>(prefixBudget)) break;
    if (b < headWindow || headWindow == text.size()) prefixEnd = b;
  }
  // The tail window starts 64 bytes before the suffix budget. Its offset 0 counts as a boundary
  // only when the window starts at the text's start.
  const std::size_t tailStartWindow =
      text.size() > static_cast<std::size_t>(suffixBudget) + margin ? text.size() - suffixBudget - margin : 0;
  std::size_t suffixStart = text.size();
  const std::string_view tail = text.substr(tailStartWindow);
  const auto bounds = platform::graphemeBoundaries(tail);
  // Walks the boundaries backwards and keeps the earliest one that still fits the suffix budget.
  for (auto it = bounds.rbegin(); it != bounds.rend(); ++it) {
    const std::size_t abs = tailStartWindow + *it;
    if (text.size() - abs > static_cast<std::size_t>(suffixBudget)) break;
    if (*it > 0 || tailStartWindow == 0) suffixStart = abs;
  }
  std::string out(text.substr(0, prefixEnd));
  out.append(text.substr(suffixStart));
  return {std::move(out), count, true};
}

json::Value RejectedToolCall::toJSON() const {
  std::vector<std::pair<std::string, json::Value>> m;
  m.emplace_back("reason", json::Value(rawValue(reason)));
  m.emplace_back("format", json::Value(orvane::rawValue(format)));
  if (toolName) m.emplace_back("toolName", json::Value(*toolName));
  if (callID) m.emplace_back("callID", json::Value(*callID));
  m.emplace_back("rawTextPreview", json::Value(rawTextPreview));
  m.emplace_back("rawTextByteCount", json::Value(rawTextByteCount));
  m.emplace_back("isPreviewTruncated", json::Value(isPreviewTruncated));
  if (detail) m.emplace_back("detail", json::Value(*detail));
  return json::Value::object(m);
}

// Required keys must be present. An optional key that is missing or null becomes absent, and any
// other non-string value throws.
RejectedToolCall RejectedToolCall::fromJSON(const json::Value& v) {
  auto required = [&](std::string_view key) {
    auto x = v.find(key);
    if (!x) throw std::invalid_argument("No value associated with key \"" + std::string(key) + "\".");
    return *x;
  };
  auto string = [&](std::string_view key, const json::Value& x) {
    if (!x.isString()) throw std::invalid_argument("Expected a string for key \"" + std::string(key) + "\".");
    return std::string(x.stringValue());
  };
  auto optionalString = [&](std::string_view key) -> std::optional<std::string> {
    auto x = v.find(key);
    if (!x || x->isNull()) return std::nullopt;
    return string(key, *x);
  };
  if (!v.isObject()) throw std::invalid_argument("Expected an object for a rejected tool call.");
  RejectedToolCall r;
  const auto reason = rejectionReasonFromRawValue(string("reason", required("reason")));
  if (!reason) throw std::invalid_argument("Cannot initialize Reason from an unknown string.");
  r.reason = *reason;
  const auto format = toolCallFormatFromRawValue(string("format", required("format")));
  if (!format) throw std::invalid_argument("Cannot initialize ToolCallFormat from an unknown string.");
  r.format = *format;
  r.toolName = optionalString("toolName");
  r.callID = optionalString("callID");
  r.rawTextPreview = string("rawTextPreview", required("rawTextPreview"));
  const auto count = required("rawTextByteCount");
  if (!count.isInteger()) throw std::invalid_argument("Expected an integer for key \"rawTextByteCount\".");
  r.rawTextByteCount = count.integerValue();
  const auto truncated = required("isPreviewTruncated");
  if (!truncated.isBool()) throw std::invalid_argument("Expected a boolean for key \"isPreviewTruncated\".");
  r.isPreviewTruncated = truncated.boolValue();
  r.detail = optionalString("detail");
  return r;
}

// A present optional adds 1 to its hash, so an empty string differs from an absent value. Each
// step XORs a value in and then multiplies by a constant.
std::size_t RejectedToolCall::hash() const {
  std::hash<std::string> h;
  std::size_t x = static_cast<std::size_t>(reason) * 31 + static_cast<std::size_t>(format);
  auto mix = [&](std::size_t v) { x = (x ^ v) * 0x100000001b3ULL; };
  mix(toolName ? h(*toolName) + 1 : 0);
  mix(callID ? h(*callID) + 1 : 0);
  mix(h(rawTextPreview));
  mix(static_cast<std::size_t>(rawTextByteCount));
  mix(isPreviewTruncated);
  mix(detail ? h(*detail) + 1 : 0);
  return x;
}

// The message reads "(reason): detail" when a detail is present, and "(reason)." otherwise.
RejectedToolCallError::RejectedToolCallError(RejectedToolCall rejection)
    : std::runtime_error("The model produced a rejected tool call (" + std::string(rawValue(rejection.reason)) + ")" +
                         (rejection.detail ? ": " + *rejection.detail : std::string("."))),
      rejection_(std::move(rejection)) {}

}  // namespace orvane
