/*
 * Serializes a JSON `Value` tree into text by recursing through writeValue, which sends strings to
 * writeString and floating values to formatDouble. Every piece is appended to one shared output
 * string, and the recursion depth becomes the indentation level. `WriteOptions` controls the
 * separators, whether keys are sorted, whether line breaks and indentation are used, and whether
 * non-ASCII text is escaped. formatDouble is also exposed on its own, so other code can format a
 * double exactly the way the writer does.
 */
#include "Platform/JSON/Writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "Platform/JSON/Value.h"

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

void writeString(std::string_view s, std::string& out, bool ensureAscii) {
  out.push_back('"');
  std::size_t k = 0;
  while (k < s.size()) {
    const auto c = static_cast<unsigned char>(s[k]);
    switch (c) {
      case '"': out += "\\\""; ++k; continue;
      case '\\': out += "\\\\"; ++k; continue;
      case '\n': out += "\\n"; ++k; continue;
      case '\r': out += "\\r"; ++k; continue;
      case '\t': out += "\\t"; ++k; continue;
      case '\b': out += "\\b"; ++k; continue;
      case '\f': out += "\\f"; ++k; continue;
      default: break;
    }
    if (c < 0x20) {
      appendEscape(out, c);
      ++k;
    } else if (c < 0x80 || !ensureAscii) {
      out.push_back(static_cast<char>(c));
      ++k;
    } else {
      // Decode one UTF-8 sequence (stored text is valid UTF-8) and escape it as UTF-16.
      std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (k + n > s.size()) n = s.size() - k;
      std::uint32_t cp = c & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
      for (std::size_t j = 1; j < n; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[k + j]) & 0x3F);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        appendEscape(out, 0xD800 + (cp >> 10));
        appendEscape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        appendEscape(out, cp);
      }
      k += n;
    }
  }
  out.push_back('"');
}

// Starts a new line and indents it by indent × level spaces. For example, indent 2 at level 3
// gives 6 spaces.
void newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

// Items stay on one line after the item separator; with an indent the
// separator's trailing spaces are dropped before the line break, as Python does.
std::string_view lineSeparator(const WriteOptions& o) {
  std::string_view s = o.itemSeparator;
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

void writeValue(const Value& v, std::string& out, const WriteOptions& o, int level) {
  switch (v.type()) {
    case Type::null: out += "null"; return;
    case Type::boolean: out += v.boolValue() ? "true" : "false"; return;
    case Type::integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.integerValue());
      out.append(buf, r.ptr);
      return;
    }
    case Type::floating: out += formatDouble(v.floatingValue()); return;
    case Type::string: writeString(v.stringValue(), out, o.ensureAscii); return;
    case Type::array: {
      const std::size_t n = v.size();
      out.push_back('[');
      // An empty array is always written as [] with no line break inside, even when indentation is
      // on.
      if (n == 0) {
        out.push_back(']');
        return;
      }
      for (std::size_t k = 0; k < n; ++k) {
        // The separator goes before every item except the first. With indentation, the newline
        // that follows replaces the trailing space.
        if (k > 0) out += o.indent >= 0 ? lineSeparator(o) : o.itemSeparator;
        if (o.indent >= 0) newline(out, o.indent, level + 1);
        writeValue(v.at(k), out, o, level + 1);
      }
      // The closing bracket goes back to the parent's level, so it lines up under the line that
      // opened the container.
      if (o.indent >= 0) newline(out, o.indent, level);
      out.push_back(']');
      return;
    }
    case Type::object: {
      const std::size_t n = v.size();
      out.push_back('{');
      if (n == 0) {
        out.push_back('}');
        return;
      }
      // Keys are written through this index permutation, so sorting never reorders the Value
      // itself. Without sortKeys, the stored order is kept.
      std::vector<std::size_t> order(n);
      for (std::size_t k = 0; k < n; ++k) order[k] = k;
      if (o.sortKeys) {
        // A stable sort keeps duplicate keys in their stored order. Keys compare byte-wise, as the
        // string `<` does.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return v.keyAt(a) < v.keyAt(b); });
      }
      for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) out += o.indent >= 0 ? lineSeparator(o) : o.itemSeparator;
        if (o.indent >= 0) newline(out, o.indent, level + 1);
        writeString(v.keyAt(order[k]), out, o.ensureAscii);
        out += o.keySeparator;
        writeValue(v.valueAt(order[k]), out, o, level + 1);
      }
      if (o.indent >= 0) newline(out, o.indent, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string formatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Zero is handled here because it keeps its sign: -0.0 prints as "-0.0".
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, laid out as Python's repr: positional for
  // decimal exponents -4..15, scientific otherwise.
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that read back to the same double. For
  // example, 123.5 gives "1.235e+02".
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is skipped before parsing the exponent.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // Positional layout. For 0.0001, the mantissa "1" with exponent -4 becomes "0." plus three zeros
  // plus "1". For 100.0, the digits "1" with intLen 3 are padded to "100" and get ".0".
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto intLen = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= intLen) {
        out += digits;
        out.append(intLen - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, intLen);
        out.push_back('.');
        out.append(digits, intLen, std::string::npos);
      }
    }
    return out;
  }
  // Scientific layout with at least two exponent digits. For example, 1e16 becomes "1e+16" and
  // 1.5e-7 becomes "1.5e-07".
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int a = exponent < 0 ? -exponent : exponent;
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

void write(const Value& value, std::string& out, const WriteOptions& options) {
  writeValue(value, out, options, 0);
}

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  write(value, out, options);
  return out;
}

}  // namespace platform::json
