/*
 * Rewrites JSON-like text with unquoted object keys into strict JSON before reading it. parse
 * first tries the text unchanged. Only if that fails does quote recurse through the groups, using
 * the scanner to split at top-level commas and find each part's first top-level colon. Keys are
 * quoted, and scalars are copied through trimmed.
 */
#include "Libraries/OrvaneCommon/Tool/Parsers/BareKeyJSONParser.h"

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/ParserUtilities.h"
#include "Platform/Text/Unicode.h"

namespace orvane {

namespace {

// Key characters are letters and digits as the platform classifies them, plus '_', '-' and '.'. So
// user.id gets quoted, but a key containing a space fails the rewrite.
bool isKeyScalar(char32_t c) { return platform::isAlphanumeric(c) || c == U'_' || c == U'-' || c == U'.'; }

// A key already in double quotes is kept with its inner text unchecked. An empty key, a
// single-quoted key or invalid UTF-8 fails.
std::optional<std::string> quotedKey(std::string_view key) {
  if (key.size() > 1 && key.front() == '"' && key.back() == '"') return std::string(key);
  if (key.empty() || !platform::isValidUtf8(key)) return std::nullopt;
  std::size_t pos = 0;
  while (pos < key.size())
    if (!isKeyScalar(platform::nextScalar(key, pos))) return std::nullopt;
  return "\"" + std::string(key) + "\"";
}

}  // namespace

// The group must close exactly at the last character: "{a:1} x" finds its end at index 4, not 6,
// and is refused.
std::optional<std::string_view> BareKeyJSONParser::groupBody(std::string_view text) const {
  if (text.empty()) return std::nullopt;
  const auto end = scanner_.endOfGroup(text, 0);
  if (!end || *end != text.size() - 1) return std::nullopt;
  return text.substr(1, text.size() - 2);
}

std::optional<std::string> BareKeyJSONParser::quotingBareKeys(std::string_view input) const {
  return quote(input, 0);
}

std::optional<std::string> BareKeyJSONParser::quote(std::string_view input, int depth) const {
  // The JSON reader refuses deeper nesting anyway; the bound keeps the stack safe.
  if (depth > 512) return std::nullopt;
  const std::string_view text = detail::trim(input);
  // Empty text after trimming becomes an empty string, which leaves the JSON reader to judge forms
  // like {a:}.
  if (text.empty()) return std::string();
  if (text.front() == '{') {
    const auto body = groupBody(text);
    if (!body) return std::nullopt;
    std::string out = "{";
    bool first = true;
    for (const auto part : scanner_.splitTopLevel(*body, ',')) {
      const auto colon = scanner_.firstTopLevelIndex(':', part);
      if (!colon) return std::nullopt;
      const auto key = quotedKey(detail::trim(part.substr(0, *colon)));
      if (!key) return std::nullopt;
      const auto value = quote(part.substr(*colon + 1), depth + 1);
      if (!value) return std::nullopt;
      if (!first) out += ',';
      first = false;
      out += *key + ":" + *value;
    }
    return out + "}";
  }
  if (text.front() == '[') {
    const auto body = groupBody(text);
    if (!body) return std::nullopt;
    std::string out = "[";
    bool first = true;
    for (const auto part : scanner_.splitTopLevel(*body, ',')) {
      const auto value = quote(part, depth + 1);
      if (!value) return std::nullopt;
      if (!first) out += ',';
      first = false;
      out += *value;
    }
    return out + "]";
  }
  // Non-container values are copied trimmed and unchecked; the JSON reader decides whether they
  // are valid.
  return std::string(text);
}

std::optional<platform::json::Value> BareKeyJSONParser::parse(std::string_view text) const {
  if (auto v = readJSONContainer(text)) return v;
  const auto rewritten = quotingBareKeys(text);
  if (!rewritten) return std::nullopt;
  return readJSONContainer(*rewritten);
}

}  // namespace orvane
