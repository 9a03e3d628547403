/*
 * Implements the UTF-8 text helpers the tool-call code uses: white-space tests and trimming,
 * substring removal, JSON string quoting, exponent-free number formatting, locale-independent
 * number parsing and lower-casing. Most helpers take an ASCII fast path and decode scalars only
 * for bytes of 0x80 and above. White space is judged one scalar at a time through
 * whitespaceLengthAt.
 */
#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>

#include "Platform/JSON/Writer.h"
#include "Platform/Text/Unicode.h"

namespace orvane::detail {

std::size_t whitespaceLengthAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  // ASCII white space here is the space plus the range tab, line feed, vertical tab, form feed and
  // carriage return.
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  std::size_t next = pos;
  // nextScalar advances next past the decoded scalar, so the difference is its byte length.
  const char32_t scalar = platform::nextScalar(text, next);
  return platform::isWhiteSpace(scalar) ? next - pos : 0;
}

std::size_t skipWhitespace(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const std::size_t n = whitespaceLengthAt(text, pos);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

std::string_view trimStart(std::string_view text) { return text.substr(skipWhitespace(text, 0)); }

std::string_view trimEnd(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const unsigned char c = static_cast<unsigned char>(text[end - 1]);
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        --end;
        continue;
      }
      break;
    }
    // Walks back over at most three continuation bytes to the lead byte of the last character, so
    // the whole scalar can be tested.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // Trims only when the scalar starting there is white space and ends exactly at end; for
    // example the three-byte U+3000 gives 3, which equals end - start.
    if (whitespaceLengthAt(text, start) == end - start) {
      end = start;
      continue;
    }
    break;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trimEnd(trimStart(text)); }

std::string_view trimSpacesAndTabs(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

bool isAllWhitespace(std::string_view text) { return skipWhitespace(text, 0) == text.size(); }

bool containsWhitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (whitespaceLengthAt(text, pos)) return true;
    // Advances by whole scalars, so a continuation byte is never tested as the start of a
    // character.
    platform::nextScalar(text, pos);
  }
  return false;
}

std::string removeAll(std::string_view text, std::string_view what) {
  std::string out;
  // An empty pattern would match at every position and never advance, so the text is returned
  // unchanged.
  if (what.empty()) return std::string(text);
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    // Matches are found left to right without overlap: removing "aa" from "aaa" leaves "a".
    const std::size_t at = text.find(what, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    pos = at + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string jsonStringLiteral(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          // Bytes of 0x80 and above are copied unchanged, so UTF-8 text passes through unescaped.
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string plainDecimal(double value) {
  // Whole numbers below 1e18 in magnitude are printed through long long, with no point at all.
  if (value == std::trunc(value) && std::fabs(value) < 1e18) {
    return std::to_string(static_cast<long long>(value));
  }
  // Shortest round-trip digits, then the exponent spelled out.
  const std::string repr = platform::json::formatDouble(value);
  std::string digits;
  bool negative = false;
  int pointAt = -1;
  int exponent = 0;
  std::size_t i = 0;
  if (i < repr.size() && repr[i] == '-') negative = true, ++i;
  for (; i < repr.size(); ++i) {
    const char c = repr[i];
    if (c >= '0' && c <= '9') digits += c;
    else if (c == '.') pointAt = static_cast<int>(digits.size());
    else if (c == 'e' || c == 'E') {
      exponent = std::atoi(repr.c_str() + i + 1);
      break;
    }
  }
  // Without a point, all digits lie before it.
  if (pointAt < 0) pointAt = static_cast<int>(digits.size());
  // Example: "1.5e-7" gives digits "15", pointAt 1 and exponent -7, so intDigits is -6 and the
  // result is 0.00000015.
  int intDigits = pointAt + exponent;  // digits before the point
  std::string intPart, fracPart;
  if (intDigits <= 0) {
    intPart = "0";
    fracPart = std::string(static_cast<std::size_t>(-intDigits), '0') + digits;
  } else if (intDigits >= static_cast<int>(digits.size())) {
    intPart = digits + std::string(static_cast<std::size_t>(intDigits - static_cast<int>(digits.size())), '0');
  } else {
    intPart = digits.substr(0, static_cast<std::size_t>(intDigits));
    fracPart = digits.substr(static_cast<std::size_t>(intDigits));
  }
  while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
  std::size_t nz = 0;
  while (nz + 1 < intPart.size() && intPart[nz] == '0') ++nz;
  intPart.erase(0, nz);
  std::string out = negative ? "-" : "";
  out += intPart;
  if (!fracPart.empty()) out += "." + fracPart;
  return out;
}

std::optional<double> parseDouble(std::string_view text, bool hexadecimal) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts neither a leading plus nor a 0x
  // prefix; a second sign after it is rejected.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  auto format = std::chars_format::general;
  // A bare "0x" is too short for this branch, so it is read as decimal and fails when from_chars
  // stops at the x.
  if (hexadecimal && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    format = std::chars_format::hex;
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  }
  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value, format);
  // Any unread byte means the text is not one whole number.
  if (r.ptr != text.data() + text.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Too large overflows to infinity; too small underflows to zero.
    bool large = false;
    for (char c : text) {
      if (c == 'e' || c == 'E' || c == 'p' || c == 'P') break;
      if (c >= '1' && c <= '9') large = true;
    }
    const std::size_t e = text.find_first_of(format == std::chars_format::hex ? "pP" : "eE");
    if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-') large = false;
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string lowercased(std::string_view text) {
  // Non-ASCII text goes to the platform's Unicode lower-casing; pure ASCII is mapped byte by byte.
  for (unsigned char c : text)
    if (c >= 0x80) return platform::toLower(text);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace orvane::detail
