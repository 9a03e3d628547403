/*
 * Implements exact-code-unit text: each value is held as UTF-8 and converted to UTF-16 only when
 * code units are asked for. Character positions are counted in extended grapheme clusters by the
 * platform Unicode helpers. Equality and hashing compare raw bytes, while operator< orders by
 * UTF-16 code units, which needs a surrogate adjustment. An out-of-range position in index or
 * slice prints "Index out of bounds" and aborts rather than throwing.
 */
#include "Sources/Tokenizers/ConfigBinaryDistinct.h"

#include <cstdio>
#include <cstdlib>

#include "Platform/Text/Unicode.h"

namespace tokenizers {

std::u16string BinaryDistinctCharacter::bytes() const { return platform::toUtf16(text_); }

std::string BinaryDistinctCharacter::description() const {
  std::string out = "BinaryDistinctCharacter('" + text_ + "', bytes: [";
  const std::u16string units = bytes();
  for (std::size_t k = 0; k < units.size(); ++k) {
    char buf[16];
    // %02X is a minimum width, so a unit above 0xFF prints four digits; a supplementary character
    // shows as two entries, e.g. U+1F600 gives "0xD83D", "0xDE00".
    std::snprintf(buf, sizeof buf, "\"0x%02X\"", static_cast<unsigned>(units[k]));
    if (k > 0) out += ", ";
    out += buf;
  }
  out += "])";
  return out;
}

BinaryDistinctString::BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters) {
  // Each character's UTF-8 text is appended with no separator.
  for (const auto& c : characters) text_ += c.string();
}

BinaryDistinctString BinaryDistinctString::fromUtf16(std::u16string_view units) {
  return BinaryDistinctString(platform::toUtf8(units));
}

std::u16string BinaryDistinctString::value() const { return platform::toUtf16(text_); }

std::size_t BinaryDistinctString::count() const { return platform::graphemeCount(text_); }

std::size_t BinaryDistinctString::index(std::size_t position, std::ptrdiff_t offsetBy) const {
  const auto result = static_cast<std::ptrdiff_t>(position) + offsetBy;
  // The end position equal to count() is allowed; with count 3, position 2 plus 1 gives 3, plus 2
  // aborts. count() re-segments the text on every call.
  if (result < 0 || static_cast<std::size_t>(result) > count()) {
    std::fputs("Index out of bounds\n", stderr);
    std::abort();
  }
  return static_cast<std::size_t>(result);
}

std::optional<std::size_t> BinaryDistinctString::index(std::size_t position, std::ptrdiff_t offsetBy,
                                                        std::size_t limitedBy) const {
  const auto result = static_cast<std::ptrdiff_t>(position) + offsetBy;
  // Only limitedBy bounds the result here; it is not compared with count().
  if (result < 0 || static_cast<std::size_t>(result) > limitedBy) return std::nullopt;
  return static_cast<std::size_t>(result);
}

std::vector<BinaryDistinctCharacter> BinaryDistinctString::characters() const {
  std::vector<BinaryDistinctCharacter> out;
  for (std::string_view g : platform::graphemes(text_)) out.emplace_back(g);
  return out;
}

BinaryDistinctString BinaryDistinctString::slice(std::size_t from, std::size_t to) const {
  const std::vector<std::size_t> bounds = platform::graphemeBoundaries(text_);
  // bounds holds the start of every character and the end of the text.
  const std::size_t n = text_.empty() || bounds.empty() ? 0 : bounds.size() - 1;
  if (from > to || to > n) {
    std::fputs("Index out of bounds\n", stderr);
    std::abort();
  }
  // Returning early for an empty range also avoids indexing bounds when the text is empty (from ==
  // to == 0).
  if (from == to) return {};
  return BinaryDistinctString(text_.substr(bounds[from], bounds[to] - bounds[from]));
}

BinaryDistinctString BinaryDistinctString::lowercased() const { return platform::toLower(text_); }

BinaryDistinctString BinaryDistinctString::replacingOccurrences(const BinaryDistinctString& of,
                                                                const BinaryDistinctString& with) const {
  // An empty pattern leaves the text unchanged instead of being searched for.
  if (of.empty()) return *this;
  // Matching uses canonical equivalence, so a decomposed spelling of `of` is replaced even though
  // == would call it different.
  return platform::replaceAllCanonical(text_, of.text_, with.text_);
}

bool operator<(const BinaryDistinctString& a, const BinaryDistinctString& b) {
  const std::string& x = a.text_;
  const std::string& y = b.text_;
  std::size_t i = 0;
  while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
  // One string is a prefix of the other: the shorter sorts first, and equal strings give false.
  if (i == x.size() || i == y.size()) return x.size() < y.size() && i == x.size();
  // Back up to the start of the differing character and compare it as UTF-16.
  std::size_t start = i;
  while (start > 0 && (static_cast<unsigned char>(x[start]) & 0xC0) == 0x80) --start;
  // All bytes before i match, so stepping back over continuation bytes (top bits 10) lands both
  // strings on the same lead byte, and both differing scalars are decoded from there.
  std::size_t px = start, py = start;
  const char32_t cx = platform::nextScalar(x, px);
  const char32_t cy = platform::nextScalar(y, py);
  auto firstUnit = [](char32_t c) -> std::uint32_t {
    // A supplementary scalar's first UTF-16 unit is its high surrogate; U+10000 gives 0xD800, so
    // it sorts before U+E000 even though its scalar value is larger.
    return c >= 0x10000 ? 0xD800 + ((c - 0x10000) >> 10) : static_cast<std::uint32_t>(c);
  };
  const std::uint32_t ux = firstUnit(cx), uy = firstUnit(cy);
  if (ux != uy) return ux < uy;
  // Equal first units mean both are supplementary with the same high surrogate, and scalar order
  // then matches low-surrogate order.
  return cx < cy;
}

}  // namespace tokenizers
