/*
 * Scans bytes for a balanced JSON object at the start of a text, tracking only whether it is
 * inside a string, whether it follows a backslash, and the brace depth. splitLeadingObject scans a
 * complete text in one pass. Incremental keeps the same state between calls, so a growing buffer
 * is walked only once. evaluatePrefix looks at just the first tokens to say early whether an
 * object is starting.
 */
#include "Libraries/OrvaneCommon/Tool/JSONLeadingObjectScanner.h"

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"

namespace orvane {

std::optional<JSONLeadingObjectScanner::Split> JSONLeadingObjectScanner::splitLeadingObject(
    std::string_view text) const {
  const std::size_t start = detail::skipWhitespace(text, 0);
  if (start >= text.size() || text[start] != startCharacter) return std::nullopt;
  bool inString = false, escaped = false;
  int depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    // Inside a string braces are ignored, and a backslash makes the next byte literal, so \" does
    // not end the string.
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // With the default '{' start, the opening brace raises depth to 1, so the brace that brings
      // it back from 1 closes the leading object.
      if (depth == 1) return Split{text.substr(start, i + 1 - start), text.substr(i + 1)};
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<JSONLeadingObjectScanner::Split> JSONLeadingObjectScanner::Incremental::split(std::string_view text) {
  if (failed_) return std::nullopt;
  if (!started_) {
    pos_ = detail::skipWhitespace(text, pos_);
    // A cut multi-byte character at the head may still turn out to be white space, so the call
    // waits for more bytes instead of failing.
    if (pos_ >= text.size() || detail::scalarCutAt(text, pos_)) return std::nullopt;
    if (text[pos_] != start_) {
      failed_ = true;
      return std::nullopt;
    }
    started_ = true;
    objectStart_ = pos_;
  }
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
    } else if (c == '}') {
      // The split views point into this call's text.
      if (depth_ == 1) return Split{text.substr(objectStart_, pos_ + 1 - objectStart_), text.substr(pos_ + 1)};
      --depth_;
    }
  }
  return std::nullopt;
}

JSONLeadingObjectScanner::PrefixState JSONLeadingObjectScanner::evaluatePrefix(std::string_view text,
                                                                               std::size_t from) const {
  std::size_t i = detail::skipWhitespace(text, from);
  if (i >= text.size() || text[i] != startCharacter) return PrefixState::notObject;
  i = detail::skipWhitespace(text, i + 1);
  if (i >= text.size()) return PrefixState::incomplete;
  // After the start character and any white space, a quote opens a key and a closing brace an
  // empty object; empty or all-white-space text is notObject, not incomplete.
  return (text[i] == '"' || text[i] == '}') ? PrefixState::objectStart : PrefixState::notObject;
}

}  // namespace orvane
