/*
 * Provides UTF-8 decoding and encoding plus Python-style string helpers, and JSON output for
 * template values. decodeUtf8 reads one code point at a time and turns malformed bytes into U+FFFD
 * while moving forward one byte. Counting, offsets, strip, title case and the repr and JSON
 * writers all build on it. Case changes use ICU for non-ASCII text. appendPyFloat prints floats
 * the way Python's repr does, and appendJsonString and appendJson use it for numbers.
 */
#include "Platform/Jinja/Detail/Text.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "Platform/Jinja/Value.h"

namespace platform::jinja::detail {

// pos must be below s.size(). Example: bytes C3 A9 give cp = (0x03 << 6) | 0x29 = U+00E9, and pos
// advances by 2.
char32_t decodeUtf8(std::string_view s, std::size_t& pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    // A stray continuation byte or an invalid lead byte yields U+FFFD and consumes one byte, so
    // decoding resumes at the next byte.
    ++pos;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the string is treated the same way, one byte at a time.
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  static constexpr char32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Example: C0 80 decodes to 0, below the two-byte minimum 0x80, so it is rejected as overlong.
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

// Writes without range checks, so c must be a valid code point, such as decodeUtf8 returns.
// Example: U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::size_t codePointCount(std::string_view s) {
  // In pure ASCII one byte is one code point. Otherwise each invalid byte counts as one, matching
  // how decodeUtf8 steps.
  if (isAscii(s)) return s.size();
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) decodeUtf8(s, pos);
  return n;
}

// Returns the byte offset of each code point plus a final s.size(), so entry i+1 minus entry i is
// the length of code point i. Example: "aé" gives {0, 1, 3}.
std::vector<std::size_t> codePointOffsets(std::string_view s) {
  std::vector<std::size_t> offsets;
  offsets.reserve(s.size() + 1);
  for (std::size_t pos = 0; pos < s.size();) {
    offsets.push_back(pos);
    decodeUtf8(s, pos);
  }
  offsets.push_back(s.size());
  return offsets;
}

// Python's white space set, used by strip and title case.
bool isPyWhitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into s. With chars null, white space is stripped; otherwise any code point in
// chars is stripped, so an empty chars string strips nothing.
std::string_view pyStrip(std::string_view s, const std::string* chars, bool left, bool right) {
  std::vector<char32_t> set;
  if (chars) {
    for (std::size_t p = 0; p < chars->size();) set.push_back(decodeUtf8(*chars, p));
  }
  auto strippable = [&](char32_t c) {
    return chars ? std::find(set.begin(), set.end(), c) != set.end() : isPyWhitespace(c);
  };
  std::size_t begin = 0, end = s.size();
  if (left) {
    while (begin < end) {
      std::size_t p = begin;
      char32_t c = decodeUtf8(s, p);
      if (!strippable(c)) break;
      begin = p;
    }
  }
  if (right) {
    while (end > begin) {
      std::size_t start = end - 1;
      // Walks back over at most three continuation bytes to find the lead byte. Example: for "xé"
      // with end 3, start stops at offset 1 and decoding there ends exactly at 3.
      while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
        --start;
      std::size_t p = start;
      char32_t c = decodeUtf8(s, p);
      if (p != end) {  // not one well-formed code point: take the last byte alone
        start = end - 1;
        p = start;
        c = decodeUtf8(s, p);
      }
      if (!strippable(c)) break;
      end = start;
    }
  }
  return s.substr(begin, end - begin);
}

namespace {

// Mode 0 uppercases and any other mode lowercases, using the root locale, so no language-specific
// rules apply. Full case mapping can change the length: "ß" uppercases to "SS".
std::string icuCase(std::string_view s, int mode) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (mode == 0)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string toUpper(std::string_view s) {
  // Non-ASCII text goes through ICU; ASCII is shifted in place by 32.
  if (!isAscii(s)) return icuCase(s, 0);
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string toLower(std::string_view s) {
  if (!isAscii(s)) return icuCase(s, 1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Title-cases the first code point and lowercases the rest. An ASCII first byte goes through
// toUpper; anything else goes through u_totitle.
std::string capitalize(std::string_view s) {
  if (s.empty()) return {};
  std::size_t p = 0;
  char32_t first = decodeUtf8(s, p);
  std::string out;
  if (first < 0x80)
    out = toUpper(s.substr(0, p));
  else
    appendUtf8(out, static_cast<char32_t>(u_totitle(static_cast<UChar32>(first))));
  return out + toLower(s.substr(p));
}

// Works one code point at a time, so "hello-world (foo)" becomes "Hello-World (Foo)". An
// apostrophe is not a separator: "it's" becomes "It's".
std::string titleCase(std::string_view s) {
  // Words start after a run of '-', white space or an opening bracket.
  auto separator = [](char32_t c) {
    return c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || isPyWhitespace(c);
  };
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  bool wordStart = true;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = decodeUtf8(s, pos);
    std::string_view piece = s.substr(start, pos - start);
    if (separator(c)) {
      out.append(piece);
      wordStart = true;
    } else if (wordStart) {
      out += toUpper(piece);
      wordStart = false;
    } else {
      out += toLower(piece);
    }
  }
  return out;
}

// ASCII letters, digits and '_'; beyond ASCII, whatever ICU counts as alphanumeric.
bool isWordChar(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return u_isalnum(static_cast<UChar32>(c)) != 0;
}

// Uses to_chars with no precision, which gives the shortest digits that read back exactly, then
// places the decimal point. Example: 1234.5 gives "1.2345e+03", digits 12345 and decpt 4, so
// "1234.5".
void appendPyFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int decpt = exponent + 1;  // value = 0.digits * 10^decpt
  if (negative) out.push_back('-');
  // Example: 1e16 has decpt 17 and prints "1e+16"; 1e-5 has decpt -4 and prints "1e-05"; 0.0001
  // has decpt -3 and prints "0.0001".
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += eb;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(decpt));
  }
}

namespace {

// ASCII controls are not printable. U+FFFD counts as printable so invalid bytes show as the
// replacement character. Beyond ASCII, ICU's category decides, which also marks non-ASCII spaces
// as not printable.
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c == 0xFFFD) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Lower-case hex padded with zeros, e.g. prefix "\x", width 2 and value 7 give "\x07".
void appendHex(std::string& out, const char* prefix, unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, value);
  out += buf;
}

}  // namespace

void appendPyStringRepr(std::string& out, std::string_view s) {
  bool hasSingle = s.find('\'') != std::string_view::npos;
  bool hasDouble = s.find('"') != std::string_view::npos;
  char quote = hasSingle && !hasDouble ? '"' : '\'';
  out.push_back(quote);
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t c = decodeUtf8(s, pos);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (isPrintable(c)) {
      // A lone invalid byte is written as the encoding of U+FFFD, while a real U+FFFD in the
      // input, three bytes long, is copied unchanged.
      if (c == 0xFFFD && pos - start == 1)
        appendUtf8(out, c);
      else
        out.append(s.substr(start, pos - start));
    } else if (c < 0x100) {
      appendHex(out, "\\x", static_cast<unsigned>(c), 2);
    } else if (c < 0x10000) {
      appendHex(out, "\\u", static_cast<unsigned>(c), 4);
    } else {
      appendHex(out, "\\U", static_cast<unsigned>(c), 8);
    }
  }
  out.push_back(quote);
}

void appendJsonString(std::string& out, std::string_view s, bool ensureAscii) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Plain ASCII runs are copied as they are.
    std::size_t run = pos;
    while (run < s.size()) {
      auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++run;
    }
    out.append(s, pos, run - pos);
    pos = run;
    if (pos >= s.size()) break;
    std::size_t start = pos;
    char32_t c = decodeUtf8(s, pos);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || (ensureAscii && c >= 0x7F)) {
      if (c >= 0x10000) {
        char32_t v = c - 0x10000;
        appendHex(out, "\\u", static_cast<unsigned>(0xD800 + (v >> 10)), 4);
        appendHex(out, "\\u", static_cast<unsigned>(0xDC00 + (v & 0x3FF)), 4);
      } else {
        appendHex(out, "\\u", static_cast<unsigned>(c), 4);
      }
    } else if (c == 0xFFFD && pos - start == 1) {
      appendUtf8(out, c);  // an invalid byte never reaches the output as is
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

namespace {

// Bounds the recursion of appendJson over nested lists and dicts.
constexpr int kMaxNesting = 512;

// Only called when o.indent is set; repeats the indent string once per level.
void newline(std::string& out, const JsonOptions& o, int depth) {
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) out += *o.indent;
}

}  // namespace

// depth counts the enclosing containers and sets the indentation. NaN and infinities are written
// as NaN, Infinity and -Infinity. Kinds other than those handled throw invalid_argument.
void appendJson(std::string& out, const Value& v, const JsonOptions& o, int depth) {
  if (depth > kMaxNesting) throw std::invalid_argument("value nested too deeply for JSON");
  switch (v.kind()) {
    case Value::Kind::None: out += "null"; return;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case Value::Kind::Int: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.asInt());
      out.append(buf, r.ptr);
      return;
    }
    case Value::Kind::Float: {
      double d = v.asDouble();
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d < 0 ? "-Infinity" : "Infinity";
      else
        appendPyFloat(out, d);
      return;
    }
    case Value::Kind::String: appendJsonString(out, v.asString(), o.ensureAscii); return;
    case Value::Kind::List: {
      const List& items = v.asList();
      // Empty containers stay "[]" or "{}" even when indenting.
      if (items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator comes before the newline. Example: with indent "  " and separator ",", [1,
        // 2] at depth 0 prints as "[\n  1,\n  2\n]".
        if (i) out += o.itemSeparator;
        if (o.indent) newline(out, o, depth + 1);
        appendJson(out, items[i], o, depth + 1);
      }
      if (o.indent) newline(out, o, depth);
      out.push_back(']');
      return;
    }
    case Value::Kind::Dict: {
      const Dict& d = v.asDict();
      if (d.empty()) {
        out += "{}";
        return;
      }
      std::vector<const Dict::Entry*> entries;
      entries.reserve(d.size());
      for (const auto& e : d) entries.push_back(&e);
      // stable_sort compares keys only; without sortKeys the dict's own iteration order is kept.
      if (o.sortKeys)
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Dict::Entry* a, const Dict::Entry* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (const Dict::Entry* e : entries) {
        if (!first) out += o.itemSeparator;
        first = false;
        if (o.indent) newline(out, o, depth + 1);
        appendJsonString(out, e->first, o.ensureAscii);
        out += o.keySeparator;
        appendJson(out, e->second, o, depth + 1);
      }
      if (o.indent) newline(out, o, depth);
      out.push_back('}');
      return;
    }
    default:
      throw std::invalid_argument("Object of type " + std::string(v.typeName()) + " is not JSON serializable");
  }
}

}  // namespace platform::jinja::detail
