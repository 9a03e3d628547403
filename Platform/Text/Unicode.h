#pragma once
// Unicode services over UTF-8 text (ICU underneath): conversions with position
// mapping, normalisation forms, case mapping, general categories, grapheme
// clusters and canonical equivalence. Invalid UTF-8 reads as U+FFFD, one per
// maximal ill-formed subsequence.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// A half-open range [begin, end) of positions (bytes for UTF-8, code units for UTF-16).
struct TextRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

// ---- UTF-8 / UTF-16 ----

std::u16string toUtf16(std::string_view utf8);
// As above; `byteOffsets` receives, for every UTF-16 position 0..n, the byte
// offset in `utf8` where that position starts (size n + 1).
std::u16string toUtf16(std::string_view utf8, std::vector<std::uint32_t>& byteOffsets);
// Lone surrogates become U+FFFD.
std::string toUtf8(std::u16string_view utf16);
std::string toUtf8(char32_t scalar);
void appendUtf8(std::string& out, char32_t scalar);

bool isValidUtf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

// Decodes the scalar starting at `pos` and advances `pos`; ill-formed input gives U+FFFD.
char32_t nextScalar(std::string_view text, std::size_t& pos);
std::vector<char32_t> scalars(std::string_view text);
std::size_t scalarCount(std::string_view text);

// ---- normalisation and case ----

enum class NormalizationForm { nfc, nfd, nfkc, nfkd };

std::string normalize(std::string_view text, NormalizationForm form);
bool isNormalized(std::string_view text, NormalizationForm form);

// Full, locale-independent case mappings.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
// Each word's first letter upper-cased, the rest lower-cased ("llama" -> "Llama").
std::string capitalized(std::string_view text);

// ---- character properties ----

// Unicode general categories (two-letter names as in the standard).
enum class GeneralCategory : std::uint8_t {
  Cn, Lu, Ll, Lt, Lm, Lo, Mn, Me, Mc, Nd, Nl, No, Zs, Zl, Zp, Cc, Cf, Co, Cs,
  Pd, Ps, Pe, Pc, Po, Sm, Sc, Sk, So, Pi, Pf
};

GeneralCategory generalCategory(char32_t scalar);
bool isWhiteSpace(char32_t scalar);       // the White_Space property
bool isLetter(char32_t scalar);           // L*
bool isMark(char32_t scalar);             // M*
bool isNumber(char32_t scalar);           // N*
bool isDecimalDigit(char32_t scalar);     // Nd
bool isPunctuation(char32_t scalar);      // P*
bool isUppercaseLetter(char32_t scalar);  // Lu or Lt
bool isAlphanumeric(char32_t scalar);     // L, M or N

// ---- grapheme clusters ("characters") ----

// Byte offsets of every extended grapheme cluster boundary, 0 and size() included.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);
std::size_t graphemeCount(std::string_view text);
// The clusters themselves, as views into `text`.
std::vector<std::string_view> graphemes(std::string_view text);

// ---- canonical equivalence ----

// True when the two texts have the same canonical decomposition.
bool canonicallyEqual(std::string_view a, std::string_view b);
// The first occurrence of `pattern` in `text` at or after byte `from`, compared
// character by character (grapheme clusters) under canonical equivalence; the
// range covers whole clusters of `text`. An empty pattern is never found.
std::optional<TextRange> findCanonical(std::string_view text, std::string_view pattern,
                                       std::size_t from = 0);
// Every non-overlapping occurrence, left to right.
std::vector<TextRange> findAllCanonical(std::string_view text, std::string_view pattern);
std::string replaceAllCanonical(std::string_view text, std::string_view pattern,
                                std::string_view replacement);
// Character-wise prefix and suffix tests under canonical equivalence (the
// empty text is a prefix and a suffix of every text).
bool hasPrefixCanonical(std::string_view text, std::string_view prefix);
bool hasSuffixCanonical(std::string_view text, std::string_view suffix);

}  // namespace platform
