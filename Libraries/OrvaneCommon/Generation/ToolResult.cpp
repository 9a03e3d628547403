/*
 * Turns a JSON value into the text handed back as a tool result. converted walks the value once,
 * renaming every object member with snakeCaseKey and recording the path of the first non-finite
 * number or non-UTF-8 string or key, with paths like "$.items[2].name". toolResult and
 * toolResultOrThrow share that walk and differ only in how they report a failure: as none or as
 * ToolResultError. decodeJSON5 forwards to the platform JSON5 parser.
 */
#include "Libraries/OrvaneCommon/Generation/ToolResult.h"

#include <cctype>
#include <cmath>
#include <utility>
#include <vector>

#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Value.h"
#include "Platform/JSON/Writer.h"

namespace orvane {

namespace {

// Strict UTF-8 check. The lead byte gives the length (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx
// 4), for example 0xE2 >> 4 == 14 gives 3. Each following byte must be 10xxxxxx.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // 0x7F >> len keeps only the lead byte's payload bits: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by length, this rejects overlong forms. C0 80 decodes to 0, below the two-byte
    // minimum 0x80, so it fails. Code points above U+10FFFF and surrogates fail too.
    static constexpr std::uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The value with snake_case member names; records the first place that
// cannot be encoded.
platform::json::Value converted(const platform::json::Value& v, const std::string& path,
                                std::optional<std::string>& failure) {
  using platform::json::Type;
  // Only floating and string values can fail; integers, booleans and null pass through unchanged.
  // The !failure tests keep the first bad path, and the walk still finishes the whole value.
  switch (v.type()) {
    case Type::floating:
      if (!std::isfinite(v.floatingValue()) && !failure) failure = path;
      return v;
    case Type::string:
      if (!validUtf8(v.stringValue()) && !failure) failure = path;
      return v;
    case Type::array: {
      std::vector<platform::json::Value> items;
      items.reserve(v.size());
      std::size_t index = 0;
      v.forEachElement([&](const platform::json::Value& e) {
        items.push_back(converted(e, path + "[" + std::to_string(index++) + "]", failure));
      });
      return platform::json::Value::array(items);
    }
    case Type::object: {
      std::vector<std::pair<std::string, platform::json::Value>> members;
      members.reserve(v.size());
      v.forEachMember([&](std::string_view key, const platform::json::Value& e) {
        // A bad key is reported as "<key>" under its parent, since its text cannot go into the
        // path. Child paths use the snake_case name, so a failure under "maxTokens" reads
        // "$.max_tokens".
        if (!validUtf8(key) && !failure) failure = path + ".<key>";
        std::string name = snakeCaseKey(key);
        members.emplace_back(name, converted(e, path + "." + name, failure));
      });
      return platform::json::Value::object(members);
    }
    default:
      return v;
  }
}

}  // namespace

ToolResultError::ToolResultError(std::string path)
    : path_(std::move(path)),
      message_("The tool result cannot be encoded as JSON: the value at " + path_ +
               " is not a finite number or not UTF-8 text.") {}

// Every character is lowercased; underscores go only before word starts. For "requestURLPath", 'U'
// follows lower 't' and gets "_". 'R' and 'L' are followed by capitals and get none. 'P' is a
// capital followed by 'a' and gets "_", giving "request_url_path".
std::string snakeCaseKey(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  auto upper = [&](std::size_t i) { return i < key.size() && std::isupper(static_cast<unsigned char>(key[i])); };
  auto lower = [&](std::size_t i) { return i < key.size() && std::islower(static_cast<unsigned char>(key[i])); };
  for (std::size_t i = 0; i < key.size(); ++i) {
    // A word starts at an upper-case letter after a lower-case one or a digit,
    // and at the last capital of a run that a lower-case letter follows.
    if (upper(i) && i > 0 && !out.empty() && out.back() != '_' &&
        (lower(i - 1) || std::isdigit(static_cast<unsigned char>(key[i - 1])) || (upper(i - 1) && lower(i + 1))))
      out.push_back('_');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(key[i]))));
  }
  return out;
}

std::optional<std::string> toolResult(const platform::json::Value& value) {
  std::optional<std::string> failure;
  const platform::json::Value snake = converted(value, "$", failure);
  // The value is written only after the whole walk finds nothing, so no partial text escapes.
  if (failure) return std::nullopt;
  return platform::json::write(snake);
}

std::string toolResultOrThrow(const platform::json::Value& value) {
  std::optional<std::string> failure;
  const platform::json::Value snake = converted(value, "$", failure);
  if (failure) throw ToolResultError(*failure);
  return platform::json::write(snake);
}

platform::json::Value decodeJSON5(std::string_view text) { return platform::json::parseJSON5(text); }

}  // namespace orvane
