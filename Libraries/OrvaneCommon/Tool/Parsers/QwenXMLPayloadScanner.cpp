/*
 * Scans the function-block syntax as a resumable state machine, builds tool calls from it, and
 * finds where a <tool_call> frame ends. Incremental::scan moves through opening, name, then body
 * alternating with key and value. It keeps byte offsets into the caller's growing buffer, so each
 * call resumes where the last stopped. Values are kept as offset ranges and are cut from the
 * latest text only on completion. parseCanonical runs one whole scan, allows only white space
 * after the block, then types values through Payload::toolCall. ToolCallFrameScanner::Incremental
 * chooses, after the start tag, between a brace-counted JSON object, a function block, or a plain
 * search for the end tag.
 */
#include "Libraries/OrvaneCommon/Tool/Parsers/QwenXMLPayloadScanner.h"

#include <algorithm>

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Libraries/OrvaneCommon/Tool/ToolArgumentNormalization.h"
#include "Libraries/OrvaneCommon/Tool/ToolSchemaValidator.h"

namespace orvane {
namespace json = platform::json;
using ScanResult = QwenXMLPayloadScanner::ScanResult;

namespace {

enum class Match : std::uint8_t { full, partial, mismatch };

// Compares the text at `pos` with `marker`; partial when the text ends first.
Match matchAt(std::string_view text, std::size_t pos, std::string_view marker) {
  // The compared length is clamped to the bytes left. For example, "<func" at 0 against
  // "<function=" compares 5 equal bytes and gives partial, so the caller waits instead of failing.
  const std::size_t n = std::min(marker.size(), pos <= text.size() ? text.size() - pos : 0);
  if (text.compare(pos, n, marker, 0, n) != 0) return Match::mismatch;
  return n == marker.size() ? Match::full : Match::partial;
}

// `consumed` is where the unusable text ends. A default ScanResult has kind needMore.
ScanResult malformed(std::size_t at) { return {ScanResult::Kind::malformed, {}, at}; }
ScanResult needMore() { return {}; }

}  // namespace

// Every case either returns or moves to another phase and loops. Because offsets persist, each
// later `text` must begin with the earlier text.
ScanResult QwenXMLPayloadScanner::Incremental::scan(std::string_view text) {
  while (true) {
    switch (phase_) {
      case Phase::opening:
        switch (matchAt(text, from_, functionOpen)) {
          case Match::mismatch: return malformed(from_);
          case Match::partial: return needMore();
          case Match::full: break;
        }
        // markStart_ marks where the name begins. searchFrom_ lets the '>' search skip bytes
        // already checked on earlier calls.
        markStart_ = searchFrom_ = from_ + functionOpen.size();
        phase_ = Phase::name;
        break;
      case Phase::name: {
        const std::size_t gt = text.find('>', searchFrom_);
        if (gt == std::string_view::npos) {
          searchFrom_ = text.size();
          return needMore();
        }
        const std::string_view name = text.substr(markStart_, gt - markStart_);
        // An empty name, or one holding white space, is malformed, with the unusable text ending
        // just past the '>'.
        if (name.empty() || detail::containsWhitespace(name)) return malformed(gt + 1);
        name_ = std::string(name);
        cursor_ = gt + 1;
        phase_ = Phase::body;
        break;
      }
      case Phase::body: {
        // At the end of the buffer, or where detail::scalarCutAt reports a cut, the scanner waits
        // for more. Only when the missing close is allowed and the buffer is fully used does the
        // block complete at the text's end.
        if (cursor_ >= text.size() || detail::scalarCutAt(text, cursor_)) {
          if (allow_ && cursor_ >= text.size()) {
            ScanResult r;
            r.kind = ScanResult::Kind::complete;
            r.payload.name = name_;
            for (const auto& [k, range] : parameters_)
              r.payload.parameters.emplace_back(k, text.substr(range.first, range.second - range.first));
            r.payload.end = text.size();
            return r;
          }
          return needMore();
        }
        if (const std::size_t ws = detail::whitespaceLengthAt(text, cursor_)) {
          cursor_ += ws;
          break;
        }
        // The function close is tried before the parameter open. A partial match of either waits,
        // and any other text here is malformed.
        const Match close = matchAt(text, cursor_, functionClose);
        if (close == Match::partial) return needMore();
        if (close == Match::full) {
          ScanResult r;
          r.kind = ScanResult::Kind::complete;
          r.payload.name = name_;
          for (const auto& [k, range] : parameters_)
            r.payload.parameters.emplace_back(k, text.substr(range.first, range.second - range.first));
          r.payload.end = cursor_ + functionClose.size();
          return r;
        }
        const Match open = matchAt(text, cursor_, parameterOpen);
        if (open == Match::partial) return needMore();
        if (open == Match::mismatch) return malformed(cursor_);
        markStart_ = searchFrom_ = cursor_ + parameterOpen.size();
        phase_ = Phase::key;
        break;
      }
      case Phase::key: {
        const std::size_t gt = text.find('>', searchFrom_);
        if (gt == std::string_view::npos) {
          searchFrom_ = text.size();
          return needMore();
        }
        const std::string_view key = text.substr(markStart_, gt - markStart_);
        if (key.empty() || detail::containsWhitespace(key)) return malformed(gt + 1);
        key_ = std::string(key);
        // The value begins right after '>' and keeps its raw bytes, newlines included.
        markStart_ = searchFrom_ = gt + 1;
        phase_ = Phase::value;
        break;
      }
      case Phase::value: {
        const std::size_t at = text.find(parameterClose, searchFrom_);
        if (at == std::string_view::npos) {
          const std::size_t keep = parameterClose.size() - 1;
          searchFrom_ = std::max(markStart_, text.size() > keep ? text.size() - keep : 0);
          return needMore();
        }
        // Parameters are recorded in text order, and repeated keys are kept.
        parameters_.emplace_back(std::move(key_), std::make_pair(markStart_, at));
        cursor_ = at + parameterClose.size();
        phase_ = Phase::body;
        break;
      }
      case Phase::done:
        return needMore();
    }
  }
}

ScanResult QwenXMLPayloadScanner::scan(std::string_view text, bool allowMissingFunctionClose, std::size_t from) {
  return Incremental(from, allowMissingFunctionClose).scan(text);
}

// Returns nothing when the block is incomplete or malformed, or when anything but white space
// follows it.
std::optional<ToolCall> QwenXMLPayloadScanner::parseCanonical(std::string_view text, const ToolSpecs& tools,
                                                              bool allowMissingFunctionClose) {
  const ScanResult r = scan(text, allowMissingFunctionClose);
  if (r.kind != ScanResult::Kind::complete) return std::nullopt;
  if (!detail::isAllWhitespace(text.substr(r.payload.end))) return std::nullopt;
  return r.payload.toolCall(tools);
}

// Property schemas are used only when tools are given and the tool's parameter schema is an object
// with an object "properties".
ToolCall QwenXMLPayloadScanner::Payload::toolCall(const ToolSpecs& tools) const {
  std::optional<json::Value> properties;
  if (tools) {
    const auto schema = ToolSchemaValidator::rawParametersSchema(name, *tools);
    if (schema && schema->isObject())
      if (auto p = schema->find("properties"); p && p->isObject()) properties = p;
  }
  JSONObject arguments;
  for (const auto& [key, raw] : parameters) {
    std::string_view value = raw;
    // Drops at most one leading and one trailing newline, so "\nParis\n" becomes "Paris".
    if (!value.empty() && value.front() == '\n') value.remove_prefix(1);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    JSONValue v{std::string(value)};
    if (properties) {
      std::optional<json::Value> propertySchema = properties->find(key);
      // A property schema that is absent or not an object is passed as none. Without properties,
      // every value stays a string.
      if (propertySchema && !propertySchema->isObject()) propertySchema.reset();
      v = ToolArgumentNormalization::normalize(v, propertySchema, 0);
    }
    // With repeated keys, the last value wins.
    arguments.insert_or_assign(key, std::move(v));
  }
  return ToolCall(ToolCall::Function(name, std::move(arguments)));
}

// Trims, then drops a leading start tag when present. When an end tag is given, a trailing end tag
// is cut off; one found anywhere else means text follows the frame, and the result is nothing.
// With no end tag present, the rest is returned unchanged.
std::optional<std::string_view> QwenXMLPayloadScanner::framedPayload(std::string_view text,
                                                                     const std::optional<std::string>& startTag,
                                                                     const std::optional<std::string>& endTag) {
  std::string_view t = detail::trim(text);
  if (startTag && !startTag->empty() && t.substr(0, startTag->size()) == *startTag)
    t = detail::trim(t.substr(startTag->size()));
  if (endTag && !endTag->empty()) {
    if (t.size() >= endTag->size() && t.substr(t.size() - endTag->size()) == *endTag)
      return detail::trim(t.substr(0, t.size() - endTag->size()));
    if (t.find(*endTag) != std::string_view::npos) return std::nullopt;
  }
  return t;
}

// ---- frame ends ----

std::optional<std::size_t> ToolCallFrameScanner::frameEnd(std::string_view text) {
  return Incremental().frameEnd(text);
}

// Returns the offset just past the end tag once it is known, and nothing while undecided or after
// a mismatch. Later `text` must extend the earlier text.
std::optional<std::size_t> ToolCallFrameScanner::Incremental::frameEnd(std::string_view text) {
  while (true) {
    switch (mode_) {
      case Mode::start:
        // The frame must start at offset 0 with no leading white space. A mismatch here is final.
        switch (matchAt(text, 0, startTag)) {
          case Match::mismatch: mode_ = Mode::never; return std::nullopt;
          case Match::partial: return std::nullopt;
          case Match::full: break;
        }
        pos_ = startTag.size();
        mode_ = Mode::decide;
        break;
      case Mode::decide: {
        pos_ = detail::skipWhitespace(text, pos_);
        // Waits for the first character after white space before choosing a mode.
        if (pos_ >= text.size() || detail::scalarCutAt(text, pos_)) return std::nullopt;
        if (text[pos_] == '{') {
          mode_ = Mode::object;
          break;
        }
        const Match f = matchAt(text, pos_, QwenXMLPayloadScanner::functionOpen);
        if (f == Match::partial) return std::nullopt;
        if (f == Match::full) {
          // The XML scanner starts at the function open within the same buffer and requires the
          // function close.
          xml_ = QwenXMLPayloadScanner::Incremental(pos_, false);
          mode_ = Mode::function;
        } else {
          // Plain mode searches for the end tag from just after the start tag.
          pos_ = startTag.size();
          mode_ = Mode::plain;
        }
        break;
      }
      case Mode::object:
        // Braces inside JSON strings are ignored, and escapes are tracked. Depth, string and
        // escape state survive across calls. The brace that brings the depth back to 0 ends the
        // object.
        for (; pos_ < text.size(); ++pos_) {
          const char c = text[pos_];
          if (inString_) {
            if (escaped_) escaped_ = false;
            else if (c == '\\') escaped_ = true;
            else if (c == '"') inString_ = false;
          } else if (c == '"') {
            inString_ = true;
          } else if (c == '{') {
            ++depth_;
          } else if (c == '}' && --depth_ == 0) {
            ++pos_;
            mode_ = Mode::tail;
            break;
          }
        }
        if (mode_ == Mode::object) return std::nullopt;
        break;
      case Mode::function: {
        const auto r = xml_.scan(text);
        if (r.kind == QwenXMLPayloadScanner::ScanResult::Kind::needMore) return std::nullopt;
        if (r.kind == QwenXMLPayloadScanner::ScanResult::Kind::malformed) {
          mode_ = Mode::never;
          return std::nullopt;
        }
        // payload.end lies just past "</function>".
        pos_ = r.payload.end;
        mode_ = Mode::tail;
        break;
      }
      case Mode::tail: {
        // Only white space may come between the object or block and the end tag; anything else is
        // final.
        pos_ = detail::skipWhitespace(text, pos_);
        if (pos_ >= text.size() || detail::scalarCutAt(text, pos_)) return std::nullopt;
        const Match m = matchAt(text, pos_, endTag);
        if (m == Match::partial) return std::nullopt;
        if (m == Match::mismatch) {
          mode_ = Mode::never;
          return std::nullopt;
        }
        result_ = pos_ + endTag.size();
        mode_ = Mode::done;
        break;
      }
      case Mode::plain: {
        const std::size_t at = text.find(endTag, pos_);
        if (at == std::string_view::npos) {
          // Keeps the last endTag.size() - 1 bytes so that an end tag cut by the buffer end is
          // still found.
          const std::size_t keep = endTag.size() - 1;
          pos_ = std::max(pos_, text.size() > keep ? text.size() - keep : 0);
          return std::nullopt;
        }
        result_ = at + endTag.size();
        mode_ = Mode::done;
        break;
      }
      case Mode::never:
        return std::nullopt;
      // Once the end is found, every later call returns the same offset.
      case Mode::done:
        return result_;
    }
  }
}

}  // namespace orvane
