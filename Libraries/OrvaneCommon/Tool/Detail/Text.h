#pragma once
// Text helpers shared by the tool-call code. Positions are UTF-8 byte offsets;
// every marker searched for is ASCII, so byte searches meet whole characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::detail {

// Strips Unicode White_Space (line breaks included) from both ends.
std::string_view trim(std::string_view text);
std::string_view trimStart(std::string_view text);
std::string_view trimEnd(std::string_view text);
// Strips only spaces and tabs.
std::string_view trimSpacesAndTabs(std::string_view text);
// Byte length of the white-space character at `pos`, 0 when there is none.
std::size_t whitespaceLengthAt(std::string_view text, std::size_t pos);
std::size_t skipWhitespace(std::string_view text, std::size_t pos);
bool isAllWhitespace(std::string_view text);
bool containsWhitespace(std::string_view text);

// Every occurrence of `what` removed.
std::string removeAll(std::string_view text, std::string_view what);

// A JSON string literal with the quotes; escapes ", \, / and control characters.
std::string jsonStringLiteral(std::string_view text);
// A double as a plain decimal numeral, never with an exponent (1.5, -0.25, 10).
std::string plainDecimal(double value);

// The whole text read as a double, independent of the locale: an optional
// sign, then decimal digits with point and exponent, or with `hexadecimal` a
// 0x significand with an optional p exponent. Absent when the text is not one
// whole number; out-of-range values read as infinities.
std::optional<double> parseDouble(std::string_view text, bool hexadecimal);

// Unicode lower case.
std::string lowercased(std::string_view text);

}  // namespace orvane::detail

namespace orvane::detail {
// True when the UTF-8 sequence starting at `pos` runs past the end of `text`
// (a streamed chunk cut a character in two).
inline bool scalarCutAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const auto c = static_cast<unsigned char>(text[pos]);
  const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return pos + len > text.size();
}
}  // namespace orvane::detail
