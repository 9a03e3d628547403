/*
 * The three queries are visitors over scan. Each either stops the walk at its answer or collects
 * positions. Quoted and escaped spans are never visited, so separators and brackets inside them
 * are ignored.
 */
#include "Libraries/OrvaneCommon/Tool/Parsers/StructuredTextScanner.h"

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"

namespace orvane {

std::optional<std::size_t> StructuredTextScanner::firstTopLevelIndex(char c, std::string_view text) const {
  std::optional<std::size_t> found;
  scan(text, 0, [&](std::size_t pos, char ch, int depth) {
    if (depth == 0 && ch == c) {
      found = pos;
      return false;
    }
    return true;
  });
  return found;
}

// Closers are reported after the depth drops, so the partner of the opener at `openedAt` arrives
// at depth 0. A different closer at depth 0 stops the walk with no result. Inner pairs are not
// matched by kind.
std::optional<std::size_t> StructuredTextScanner::endOfGroup(std::string_view text, std::size_t openedAt) const {
  if (openedAt >= text.size()) return std::nullopt;
  char partner;
  switch (text[openedAt]) {
    case '(': partner = ')'; break;
    case '[': partner = ']'; break;
    case '{': partner = '}'; break;
    default: return std::nullopt;
  }
  std::optional<std::size_t> found;
  scan(text, openedAt, [&](std::size_t pos, char ch, int depth) {
    if (pos == openedAt || depth != 0) return true;
    if (ch == partner) {
      found = pos;
      return false;
    }
    if (ch == ')' || ch == ']' || ch == '}') return false;
    return true;
  });
  return found;
}

// Empty parts between separators are kept. For example, "a,,b," gives "a", "" and "b", and ""
// gives no parts.
std::vector<std::string_view> StructuredTextScanner::splitTopLevel(std::string_view text, char separator) const {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  scan(text, 0, [&](std::size_t pos, char ch, int depth) {
    if (depth == 0 && ch == separator) {
      parts.push_back(text.substr(start, pos - start));
      start = pos + 1;
    }
    return true;
  });
  const std::string_view last = text.substr(start);
  if (!detail::isAllWhitespace(last)) parts.push_back(last);
  return parts;
}

}  // namespace orvane
