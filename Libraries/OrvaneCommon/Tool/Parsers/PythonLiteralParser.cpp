/*
 * Reads Python-style literals into JSON values with a recursive-descent Reader that advances a
 * byte offset over the text. whole reads one value, and when a top-level comma follows, collects
 * the comma-separated values into an array. Strings take either quote, containers are lists,
 * tuples and dicts, and bare words become booleans, null, integers or floats. Nesting is bounded
 * by PythonLiteralParser::maxDepth, counted in value(). Any failure gives no value for the whole
 * text.
 */
#include "Libraries/OrvaneCommon/Tool/Parsers/PythonLiteralParser.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Platform/Text/Unicode.h"

namespace orvane {
namespace json = platform::json;

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<json::Value> whole() {
    auto first = value();
    if (!first) return std::nullopt;
    skip();
    // A single value followed only by white space is returned unwrapped.
    if (atEnd()) return first;
    if (peek() != ',') return std::nullopt;
    std::vector<json::Value> items{std::move(*first)};
    while (true) {
      ++pos_;  // ","
      skip();
      // A trailing top-level comma is accepted: "1, 2," gives [1, 2] and "1," gives [1].
      if (atEnd()) break;
      auto v = value();
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
      skip();
      if (atEnd()) break;
      if (peek() != ',') return std::nullopt;
    }
    return json::Value::array(items);
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip() { pos_ = detail::skipWhitespace(text_, pos_); }
  bool consume(char c) {
    if (!atEnd() && peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::optional<json::Value> value() {
    // Depth is checked before it is raised, so at most maxDepth value calls are nested; deeper
    // input fails instead of recursing further.
    if (depth_ >= PythonLiteralParser::maxDepth) return std::nullopt;
    ++depth_;
    auto v = valueInner();
    --depth_;
    return v;
  }

  std::optional<json::Value> valueInner() {
    skip();
    if (atEnd()) return std::nullopt;
    const char c = peek();
    if (c == '\'' || c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      return json::Value(*s);
    }
    if (c == '[' || c == '(') return array();
    if (c == '{') return object();
    return atom();
  }

  std::optional<std::string> string() {
    const char quote = peek();
    ++pos_;
    std::string out;
    while (true) {
      if (atEnd()) return std::nullopt;
      const char c = text_[pos_++];
      // Only the opening quote closes the string, so the other quote character is kept as text.
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) return std::nullopt;
      const char e = text_[pos_];
      switch (e) {
        case '\\': case '\'': case '"': out += e; ++pos_; break;
        case 'n': out += '\n'; ++pos_; break;
        case 'r': out += '\r'; ++pos_; break;
        case 't': out += '\t'; ++pos_; break;
        case 'b': out += '\b'; ++pos_; break;
        case 'f': out += '\f'; ++pos_; break;
        case 'u':
        case 'U': {
          ++pos_;
          const auto scalar = unicodeScalar(e == 'u' ? 4 : 8);
          if (!scalar) return std::nullopt;
          platform::appendUtf8(out, *scalar);
          break;
        }
        // An unknown escape keeps its backslash, and the escaped character is read as ordinary
        // text on the next pass, so \d stays backslash and d.
        default:
          out += '\\';  // the next character is appended as it comes
      }
    }
  }

  std::optional<char32_t> unicodeScalar(int digits) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      if (atEnd()) return std::nullopt;
      const char c = text_[pos_++];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      // Eight hex digits at most, so v fits in 32 bits.
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    // Surrogate halves and values above U+10FFFF are rejected, so an escaped surrogate pair is not
    // combined and fails.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(v);
  }

  std::optional<json::Value> array() {
    const char open = text_[pos_++];
    // '[' must close with ']' and '(' with ')'; a mismatched close fails.
    const char close = open == '[' ? ']' : ')';
    skip();
    std::vector<json::Value> items;
    if (consume(close)) return json::Value::array(items);
    bool sawComma = false;
    while (true) {
      auto v = value();
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
      skip();
      if (consume(close)) break;
      if (!consume(',')) return std::nullopt;
      sawComma = true;
      skip();
      // A trailing comma before the close is accepted.
      if (consume(close)) break;
    }
    // Parentheses around one value without a comma only group it: "(5)" gives 5, "(5,)" gives [5]
    // and "()" gives [].
    if (open == '(' && items.size() == 1 && !sawComma) return items.front();
    return json::Value::array(items);
  }

  std::optional<json::Value> object() {
    ++pos_;  // "{"
    skip();
    std::vector<std::pair<std::string, json::Value>> members;
    // A repeated key keeps its first position with the last value: {'a':1,'b':2,'a':3} gives a=3,
    // then b=2.
    auto put = [&](std::string k, json::Value v) {
      for (auto& m : members)
        if (m.first == k) {
          m.second = std::move(v);
          return;
        }
      members.emplace_back(std::move(k), std::move(v));
    };
    if (consume('}')) return json::Value::object(members);
    while (true) {
      // Keys must be quoted strings; a numeric key fails.
      if (atEnd() || (peek() != '\'' && peek() != '"')) return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      skip();
      if (!consume(':')) return std::nullopt;
      auto v = value();
      if (!v) return std::nullopt;
      put(std::move(*key), std::move(*v));
      skip();
      if (consume('}')) break;
      if (!consume(',')) return std::nullopt;
      skip();
      if (consume('}')) break;
    }
    return json::Value::object(members);
  }

  std::optional<json::Value> atom() {
    const std::size_t start = pos_;
    while (!atEnd()) {
      const char c = peek();
      // An atom ends at a comma, a closing bracket or white space.
      if (c == ',' || c == ']' || c == '}' || c == ')' || detail::whitespaceLengthAt(text_, pos_)) break;
      ++pos_;
    }
    const std::string_view a = text_.substr(start, pos_ - start);
    if (a.empty()) return std::nullopt;
    if (a == "True" || a == "true") return json::Value(true);
    if (a == "False" || a == "false") return json::Value(false);
    if (a == "None" || a == "null" || a == "nil") return json::Value();
    std::string digits;
    for (char c : a)
      if (c != '_') digits += c;
    if (digits.empty()) return std::nullopt;
    {
      std::size_t i = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
      // A lone sign does not count as all digits.
      bool allDigits = i < digits.size();
      for (std::size_t k = i; k < digits.size(); ++k) allDigits &= digits[k] >= '0' && digits[k] <= '9';
      if (allDigits) {
        std::int64_t v = 0;
        const char* b = digits.data() + (digits[0] == '+' ? 1 : 0);
        const auto r = std::from_chars(b, digits.data() + digits.size(), v);
        // An integer out of 64-bit range, or with trailing characters, falls through to the
        // floating-point path.
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return json::Value(v);
      }
    }
    const auto d = detail::parseDouble(digits, true);
    // A result that is infinite or NaN makes the atom fail.
    if (d && std::isfinite(*d)) return json::Value(*d);
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// Each call uses a fresh Reader, so no position or depth carries over between calls.
std::optional<json::Value> PythonLiteralParser::parse(std::string_view text) { return Reader(text).whole(); }

}  // namespace orvane
