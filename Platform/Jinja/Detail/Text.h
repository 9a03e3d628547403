#pragma once

// Text helpers with Python's semantics: code points, whitespace, reprs, JSON.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::jinja {
class Value;
}

namespace platform::jinja::detail {

// Decodes one code point at pos and advances; an invalid byte reads as U+FFFD
// and advances by one, so every byte sequence walks to its end.
char32_t decodeUtf8(std::string_view s, std::size_t& pos);
void appendUtf8(std::string& out, char32_t c);
bool isAscii(std::string_view s);
std::size_t codePointCount(std::string_view s);
// Byte offset of every code point start, then s.size().
std::vector<std::size_t> codePointOffsets(std::string_view s);

// str.isspace() of Python for one code point.
bool isPyWhitespace(char32_t c);
// str.strip/lstrip/rstrip: with no chars, Python white space.
std::string_view pyStrip(std::string_view s, const std::string* chars, bool left, bool right);

std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);
// str.capitalize(): first code point upper, the rest lower.
std::string capitalize(std::string_view s);
// Jinja's title filter: each word after -, white space or an opening bracket.
std::string titleCase(std::string_view s);
bool isWordChar(char32_t c);

// float.__repr__ of Python: shortest round trip, "1.0", "1e+16", "inf", "nan".
void appendPyFloat(std::string& out, double d);
// str.__repr__ of Python.
void appendPyStringRepr(std::string& out, std::string_view s);

struct JsonOptions {
  std::optional<std::string> indent;  // per level; none for one line
  bool ensureAscii = false;
  bool sortKeys = false;
  std::string itemSeparator = ", ";
  std::string keySeparator = ": ";
};
// json.dumps of Python; throws std::invalid_argument for a value JSON cannot hold.
void appendJson(std::string& out, const Value& v, const JsonOptions& options, int depth = 0);
void appendJsonString(std::string& out, std::string_view s, bool ensureAscii);

}  // namespace platform::jinja::detail
