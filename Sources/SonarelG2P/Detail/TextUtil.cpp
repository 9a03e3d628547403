/*
 * Each helper first scans for bytes at or above 0x80 and for carriage return, and only then calls
 * the Unicode layer; otherwise it works byte by byte, where one byte is one character.
 */
#include "Sources/SonarelG2P/Detail/TextUtil.h"

#include "Platform/Text/Unicode.h"

namespace sonarel::detail {

// A carriage return sends the string down the grapheme path because a CR LF pair is one grapheme
// cluster, so counting bytes would give one too many.
bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || c == '\r') return false;
  return true;
}

std::size_t charCount(std::string_view s) { return isAscii(s) ? s.size() : platform::graphemeCount(s); }

std::vector<std::string_view> chars(std::string_view s) {
  if (!isAscii(s)) return platform::graphemes(s);
  std::vector<std::string_view> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
  return out;
}

std::string lower(std::string_view s) {
  if (!isAscii(s)) return platform::toLower(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  if (!isAscii(s)) return platform::toUpper(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string capitalized(std::string_view s) {
  // ASCII letters and apostrophes are one word (an apostrophe between letters
  // does not end a word): the first letter up, the rest down.
  bool plain = true;
  for (unsigned char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'')) plain = false;
  if (!plain) return platform::capitalized(s);
  // Example: "o'NEIL" lowers to "o'neil" and the first non-apostrophe byte is raised, giving
  // "O'neil"; an empty or all-apostrophe string comes back unchanged.
  std::string out = lower(s);
  for (char& c : out)
    if (c != '\'') {
      c = static_cast<char>(c - 'a' + 'A');
      break;
    }
  return out;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t p = b;
    const char32_t c = platform::nextScalar(s, p);
    if (!platform::isWhiteSpace(c)) break;
    b = p;
  }
  while (e > b) {
    // Steps back over UTF-8 continuation bytes, whose top bits are 10, to the lead byte of the
    // last scalar.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    const char32_t c = platform::nextScalar(s, p);
    if (!platform::isWhiteSpace(c)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

char32_t firstScalar(std::string_view ch) {
  std::size_t p = 0;
  // Empty input yields U+0000, which is neither a letter nor a number.
  return ch.empty() ? U'\0' : platform::nextScalar(ch, p);
}

bool isLetterChar(std::string_view ch) { return platform::isLetter(firstScalar(ch)); }
bool isNumericChar(std::string_view ch) { return platform::isNumber(firstScalar(ch)); }

std::string dropLast(std::string_view s, std::size_t n) {
  if (n == 0) return std::string(s);
  const auto cs = chars(s);
  if (n >= cs.size()) return {};
  // This character's view points into s, so its offset is the byte length to keep; "café" with n =
  // 1 keeps the 3 bytes "caf".
  const auto& last = cs[cs.size() - n];
  return std::string(s.substr(0, static_cast<std::size_t>(last.data() - s.data())));
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace sonarel::detail
