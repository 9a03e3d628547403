#pragma once
// Small text helpers of the phonemizer: ASCII fast paths over the Unicode layer.
// "Characters" are user-perceived characters.

#include <string>
#include <string_view>
#include <vector>

namespace sonarel::detail {

bool isAscii(std::string_view s);
std::size_t charCount(std::string_view s);
std::vector<std::string_view> chars(std::string_view s);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string capitalized(std::string_view s);
std::string trim(std::string_view s);  // whitespace and newlines at both ends
inline bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}
inline bool startsWith(std::string_view s, std::string_view pre) {
  return s.size() >= pre.size() && s.compare(0, pre.size(), pre) == 0;
}
inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
// The first Unicode scalar of a character.
char32_t firstScalar(std::string_view ch);
bool isLetterChar(std::string_view ch);
bool isNumericChar(std::string_view ch);
// Drops the last n characters.
std::string dropLast(std::string_view s, std::size_t n);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace sonarel::detail
