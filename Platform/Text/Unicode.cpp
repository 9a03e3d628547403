/*
 * Converts between UTF-8, UTF-16 and scalars with a hand-written decoder, and wraps ICU for
 * normalization, case mapping, character properties and grapheme boundaries. decodeAt is the one
 * decoder under conversion, validation, repair and scalar iteration, so all of them agree on where
 * an ill-formed sequence ends. The ICU-backed text functions pass their input through
 * withValidUtf8 first, so ICU only ever sees repaired UTF-8. Canonical search is built on
 * graphemeBoundaries and NFD: a byte search checked against cluster boundaries when both texts are
 * NFC, otherwise a comparison of decomposed clusters, with a separate scan for one-byte ASCII
 * patterns.
 */
#include "Platform/Text/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace platform {

namespace {

// Returned by decodeAt for every ill-formed sequence, and substituted by appendUtf8 for surrogates
// and values above U+10FFFF.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar; an ill-formed sequence yields U+FFFD and is skipped by
// its maximal well-formed prefix (at least one byte), as the Unicode standard
// recommends.
inline char32_t decodeAt(const unsigned char* s, std::size_t n, std::size_t& i) {
  // Precondition: i < n, because s[i] is read without a check.
  unsigned char b0 = s[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  // lo and hi bound only the second byte; the loop resets them to 80..BF for every later byte.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c;
  // Lead bytes 80..C1 and F5..FF fall to the final else: continuation bytes, overlong two-byte
  // leads and leads beyond the Unicode range.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    // E0 needs a second byte of at least A0, which rejects overlong three-byte forms; ED stops at
    // 9F, which keeps the surrogates D800..DFFF out.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    // F0 needs at least 90 (no overlong four-byte forms); F4 stops at 8F, so nothing above
    // U+10FFFF decodes.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    // A truncated sequence consumes its lead and the valid continuations seen so far: E2 82 at the
    // end of input advances i by 2 and yields one U+FFFD.
    if (j >= n) {
      i = j;
      return kReplacement;
    }
    unsigned char b = s[j];
    // The offending byte is not consumed and starts the next decode: E2 41 yields U+FFFD, then
    // 'A'.
    if (b < lo || b > hi) {
      i = j;
      return kReplacement;
    }
    lo = 0x80;
    hi = 0xBF;
    // Worked example, E2 82 AC: c starts at 2, becomes (2<<6)|02 = 0x82, then (0x82<<6)|2C =
    // 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  i = j;
  return c;
}

// Relies on c <= 0x10FFFF, which decodeAt guarantees. U+1F600: 0x1F600-0x10000 = 0xF600 gives high
// D800+0x3D = D83D and low DC00+0x200 = DE00.
inline void appendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// ICU owns the returned instances, so a reference is handed out and nothing is freed.
const icu::Normalizer2& normalizer(NormalizationForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalizationForm::nfc: n = icu::Normalizer2::getNFCInstance(status); break;
    case NormalizationForm::nfd: n = icu::Normalizer2::getNFDInstance(status); break;
    case NormalizationForm::nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalizationForm::nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("Unicode normalization data is unavailable");
  return *n;
}

// ICU measures text in 32-bit signed lengths.
void checkLength(std::size_t size) {
  // Rejects sizes above INT32_MAX/2 with std::length_error, before any narrowing to int32_t.
  if (size > static_cast<std::size_t>(INT32_MAX) / 2) throw std::length_error("text too long for Unicode processing");
}

// The length check comes first, so the int32_t cast below cannot truncate.
icu::StringPiece piece(std::string_view s) {
  checkLength(s.size());
  return icu::StringPiece(s.data(), static_cast<int32_t>(s.size()));
}

// ICU's UTF-8 routines expect well-formed input for the exact outputs we
// promise, so text is repaired first (a no-op copy avoided when valid).
template <class Fn>
std::string withValidUtf8(std::string_view text, Fn&& fn) {
  // Valid text is passed as it is; otherwise fn runs inside this scope so that the view into
  // `fixed` stays alive for the whole call.
  if (isValidUtf8(text)) return fn(text);
  std::string fixed = repairUtf8(text);
  return fn(std::string_view(fixed));
}

// One character break iterator per thread: creating one loads rule data.
icu::BreakIterator& characterBreaks() {
  // A separate iterator per thread, because setText changes the iterator's state. If creation
  // throws, initialization has not completed, so the next call on that thread tries again.
  thread_local std::unique_ptr<icu::BreakIterator> iter = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) throw std::runtime_error("Unicode break data is unavailable");
    return it;
  }();
  return *iter;
}

}  // namespace

// ---- UTF-8 / UTF-16 ----

std::u16string toUtf16(std::string_view utf8) {
  // Each input byte yields at most one code unit (a four-byte sequence gives two), so utf8.size()
  // is an upper bound for the reserve.
  std::u16string out;
  out.reserve(utf8.size());
  auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t i = 0, n = utf8.size();
  while (i < n) {
    if (s[i] < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    appendUtf16(out, decodeAt(s, n, i));
  }
  return out;
}

// Each code unit records the byte offset of the scalar that produced it, and both halves of a
// surrogate pair record the same offset. Example: "aé" (61 C3 A9) gives units [0061, 00E9] and
// offsets [0, 1, 3].
std::u16string toUtf16(std::string_view utf8, std::vector<std::uint32_t>& byteOffsets) {
  std::u16string out;
  out.reserve(utf8.size());
  byteOffsets.clear();
  byteOffsets.reserve(utf8.size() + 1);
  auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t i = 0, n = utf8.size();
  while (i < n) {
    auto start = static_cast<std::uint32_t>(i);
    char32_t c = decodeAt(s, n, i);
    appendUtf16(out, c);
    byteOffsets.push_back(start);
    if (c >= 0x10000) byteOffsets.push_back(start);
  }
  // The closing entry maps the end position n to the byte length.
  byteOffsets.push_back(static_cast<std::uint32_t>(n));
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF are written as U+FFFD, so the output is always
  // well-formed UTF-8.
  if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
  if (c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9: 0xE9>>6 = 3 gives C3, and 0xE9&0x3F = 0x29 gives A9.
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

std::string toUtf8(char32_t scalar) {
  std::string out;
  appendUtf8(out, scalar);
  return out;
}

std::string toUtf8(std::u16string_view utf16) {
  std::string out;
  // An estimate only; the string grows if more is needed.
  out.reserve(utf16.size() * 3 / 2 + 1);
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    // Only a high surrogate directly followed by a low one combines: D83D DE00 gives 0x10000 +
    // (0x3D<<10) + 0x200 = 0x1F600. A lone surrogate of either kind reaches appendUtf8 unchanged
    // and becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    appendUtf8(out, c);
  }
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t c = decodeAt(s, n, i);
    // decodeAt returns U+FFFD both for an error and for a genuine U+FFFD. Only the genuine one
    // consumes exactly EF BF BD; an error never does, because those three bytes decode
    // successfully.
    if (c == kReplacement && !(i - start == 3 && s[start] == 0xEF && s[start + 1] == 0xBF &&
                               s[start + 2] == 0xBD))
      return false;
  }
  return true;
}

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    if (s[i] < 0x80) {
      out.push_back(static_cast<char>(s[i++]));
      continue;
    }
    std::size_t start = i;
    char32_t c = decodeAt(s, n, i);
    // Well-formed sequences are copied byte for byte; each ill-formed one becomes the three bytes
    // of U+FFFD.
    if (c == kReplacement)
      appendUtf8(out, c);
    else
      out.append(bytes.substr(start, i - start));
  }
  return out;
}

// Precondition: pos < text.size(); each call advances pos by at least one byte.
char32_t nextScalar(std::string_view text, std::size_t& pos) {
  return decodeAt(reinterpret_cast<const unsigned char*>(text.data()), text.size(), pos);
}

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  // Terminates because every nextScalar call advances i; each ill-formed sequence counts as one
  // scalar.
  for (std::size_t i = 0; i < text.size();) out.push_back(nextScalar(text, i));
  return out;
}

std::size_t scalarCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) nextScalar(text, i);
  return count;
}

// ---- normalisation and case ----

std::string normalize(std::string_view text, NormalizationForm form) {
  // Already normalized input comes back as a copy of t (repaired if it was invalid), so the
  // rebuild is skipped.
  const icu::Normalizer2& n = normalizer(form);
  return withValidUtf8(text, [&](std::string_view t) {
    UErrorCode status = U_ZERO_ERROR;
    if (n.isNormalizedUTF8(piece(t), status) && U_SUCCESS(status)) return std::string(t);
    // ICU functions do nothing when status already holds a failure, so status is reset before the
    // real normalization.
    status = U_ZERO_ERROR;
    std::string out;
    out.reserve(t.size() + t.size() / 8);
    icu::StringByteSink<std::string> sink(&out);
    // Options 0 and no Edits object: only the normalized bytes are produced.
    n.normalizeUTF8(0, piece(t), sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalization failed");
    return out;
  });
}

bool isNormalized(std::string_view text, NormalizationForm form) {
  // Unlike normalize, invalid UTF-8 is not repaired here; it simply reports false.
  if (!isValidUtf8(text)) return false;
  UErrorCode status = U_ZERO_ERROR;
  bool yes = normalizer(form).isNormalizedUTF8(piece(text), status);
  return U_SUCCESS(status) && yes;
}

std::string toLower(std::string_view text) {
  return withValidUtf8(text, [](std::string_view t) {
    std::string out;
    out.reserve(t.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale ID selects ICU's root rules rather than the process's default locale.
    icu::CaseMap::utf8ToLower("", 0, piece(t), sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode case mapping failed");
    return out;
  });
}

std::string toUpper(std::string_view text) {
  return withValidUtf8(text, [](std::string_view t) {
    std::string out;
    out.reserve(t.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToUpper("", 0, piece(t), sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode case mapping failed");
    return out;
  });
}

std::string capitalized(std::string_view text) {
  return withValidUtf8(text, [](std::string_view t) {
    std::string out;
    out.reserve(t.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // A null iterator makes ICU use word boundaries of the given locale.
    icu::CaseMap::utf8ToTitle("", 0, nullptr, piece(t), sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode case mapping failed");
    return out;
  });
}

// ---- character properties ----

GeneralCategory generalCategory(char32_t scalar) {
  // GeneralCategory's enumerators follow ICU's UCharCategory numbering (Cn = 0 through Pf = 29),
  // which this cast relies on.
  return static_cast<GeneralCategory>(u_charType(static_cast<UChar32>(scalar)));
}

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

namespace {
// Turns the category into a one-bit mask, so a whole family such as L* is tested with one AND.
inline std::uint32_t categoryMask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }
}  // namespace

bool isLetter(char32_t c) { return (categoryMask(c) & U_GC_L_MASK) != 0; }
bool isMark(char32_t c) { return (categoryMask(c) & U_GC_M_MASK) != 0; }
bool isNumber(char32_t c) { return (categoryMask(c) & U_GC_N_MASK) != 0; }
bool isDecimalDigit(char32_t c) { return (categoryMask(c) & U_GC_ND_MASK) != 0; }
bool isPunctuation(char32_t c) { return (categoryMask(c) & U_GC_P_MASK) != 0; }
// Titlecase letters (Lt) count as uppercase here.
bool isUppercaseLetter(char32_t c) { return (categoryMask(c) & (U_GC_LU_MASK | U_GC_LT_MASK)) != 0; }
bool isAlphanumeric(char32_t c) {
  return (categoryMask(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// ---- grapheme clusters ----

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
  std::vector<std::size_t> out;
  // 0 is always the first entry, so empty text gives {0} and a grapheme count of 0.
  out.push_back(0);
  if (text.empty()) return out;
  // Pure ASCII without CR: every byte is a cluster.
  bool simple = true;
  for (unsigned char ch : text) {
    // CR is excluded because CR LF forms a single cluster.
    if (ch >= 0x80 || ch == '\r') {
      simple = false;
      break;
    }
  }
  if (simple) {
    out.reserve(text.size() + 1);
    for (std::size_t i = 1; i <= text.size(); ++i) out.push_back(i);
    return out;
  }
  checkLength(text.size());
  UErrorCode status = U_ZERO_ERROR;
  // The UText refers to the bytes of text without copying them; it is closed before returning.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode text could not be opened");
  icu::BreakIterator& it = characterBreaks();
  // setText replaces whatever text the per-thread iterator held before, so reusing it across calls
  // is fine; each next() returns the following boundary.
  it.setText(ut, status);
  for (int32_t p = it.next(); p != icu::BreakIterator::DONE; p = it.next())
    out.push_back(static_cast<std::size_t>(p));
  utext_close(ut);
  // Ensures the last entry is text.size() even when the iterator did not report it.
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

// Boundaries include both 0 and the end, so clusters = boundaries - 1.
std::size_t graphemeCount(std::string_view text) { return graphemeBoundaries(text).size() - 1; }

std::vector<std::string_view> graphemes(std::string_view text) {
  auto b = graphemeBoundaries(text);
  std::vector<std::string_view> out;
  out.reserve(b.size() - 1);
  // The views point into text and must not outlive it.
  for (std::size_t i = 0; i + 1 < b.size(); ++i) out.push_back(text.substr(b[i], b[i + 1] - b[i]));
  return out;
}

// ---- canonical equivalence ----

bool canonicallyEqual(std::string_view a, std::string_view b) {
  // Byte-equal texts skip both normalizations.
  if (a == b) return true;
  return normalize(a, NormalizationForm::nfd) == normalize(b, NormalizationForm::nfd);
}

namespace {

// Searches one text for one pattern, cluster by cluster.
class CanonicalSearch {
 public:
  // Holds views, so text and pattern must outlive the object; the cluster vectors are filled only
  // on the slow path.
  CanonicalSearch(std::string_view text, std::string_view pattern)
      : text_(text), pattern_(pattern), bounds_(graphemeBoundaries(text)) {
    fast_ = isNormalized(text, NormalizationForm::nfc) && isNormalized(pattern, NormalizationForm::nfc);
    if (!fast_) {
      // The pattern is split into its own clusters before each is decomposed, so precomposed é and
      // e + U+0301 compare equal cluster for cluster.
      for (auto g : graphemes(pattern)) patternClusters_.push_back(normalize(g, NormalizationForm::nfd));
      textClusters_.reserve(bounds_.size() - 1);
      for (std::size_t i = 0; i + 1 < bounds_.size(); ++i)
        textClusters_.push_back(
            normalize(text.substr(bounds_[i], bounds_[i + 1] - bounds_[i]), NormalizationForm::nfd));
    }
  }

  std::optional<TextRange> find(std::size_t from) const {
    // from == text_.size() is accepted but finds nothing.
    if (pattern_.empty() || from > text_.size()) return std::nullopt;
    return fast_ ? findFast(from) : findSlow(from);
  }

 private:
  // bounds_ is ascending, which binary_search requires.
  bool isBoundary(std::size_t pos) const {
    return std::binary_search(bounds_.begin(), bounds_.end(), pos);
  }

  // Both texts are NFC: equal clusters are equal bytes, so a byte match that
  // starts and ends on cluster boundaries is a match.
  std::optional<TextRange> findFast(std::size_t from) const {
    // A byte hit whose start or end falls inside a cluster of the text is rejected, and the search
    // resumes at p+1, so a later or overlapping hit can still match.
    for (std::size_t p = text_.find(pattern_, from); p != std::string_view::npos;
         p = text_.find(pattern_, p + 1)) {
      if (isBoundary(p) && isBoundary(p + pattern_.size())) return TextRange{p, p + pattern_.size()};
    }
    return std::nullopt;
  }

  std::optional<TextRange> findSlow(std::size_t from) const {
    // The first cluster starting at or after from; a from inside a cluster moves on to the start
    // of the next cluster.
    std::size_t first = std::lower_bound(bounds_.begin(), bounds_.end(), from) - bounds_.begin();
    std::size_t clusters = textClusters_.size(), k = patternClusters_.size();
    // i + k <= clusters keeps the window inside the text. A match of k = 2 clusters at i = 3
    // covers [bounds_[3], bounds_[5]).
    for (std::size_t i = first; i + k <= clusters; ++i) {
      bool ok = true;
      for (std::size_t j = 0; j < k && ok; ++j) ok = textClusters_[i + j] == patternClusters_[j];
      if (ok) return TextRange{bounds_[i], bounds_[i + k]};
    }
    return std::nullopt;
  }

  std::string_view text_, pattern_;
  std::vector<std::size_t> bounds_;
  bool fast_ = true;
  std::vector<std::string> patternClusters_, textClusters_;
};

// A one-byte ASCII pattern (other than CR and LF) is a whole character exactly
// when the scalar after it does not extend it and the one before it is not a
// prepended mark; no other spelling is canonically equivalent to it.
bool singleAsciiPattern(std::string_view pattern) {
  return pattern.size() == 1 && static_cast<unsigned char>(pattern[0]) < 0x80 && pattern[0] != '\r' &&
         pattern[0] != '\n';
}

// Only a non-ASCII neighbour is looked up: the scalar after p must not be Extend, ZWJ or
// SpacingMark, and the scalar ending just before p must not be Prepend.
bool standsAlone(std::string_view text, std::size_t p) {
  if (p + 1 < text.size() && static_cast<unsigned char>(text[p + 1]) >= 0x80) {
    std::size_t i = p + 1;
    auto gcb = u_getIntPropertyValue(static_cast<UChar32>(nextScalar(text, i)), UCHAR_GRAPHEME_CLUSTER_BREAK);
    if (gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ || gcb == U_GCB_SPACING_MARK) return false;
  }
  if (p > 0 && static_cast<unsigned char>(text[p - 1]) >= 0x80) {
    std::size_t b = p - 1;
    while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
    std::size_t i = b;
    auto gcb = u_getIntPropertyValue(static_cast<UChar32>(nextScalar(text, i)), UCHAR_GRAPHEME_CLUSTER_BREAK);
    if (gcb == U_GCB_PREPEND) return false;
  }
  return true;
}

std::optional<TextRange> findSingleAscii(std::string_view text, char c, std::size_t from) {
  for (std::size_t p = text.find(c, from); p != std::string_view::npos; p = text.find(c, p + 1))
    if (standsAlone(text, p)) return TextRange{p, p + 1};
  return std::nullopt;
}

}  // namespace

std::optional<TextRange> findCanonical(std::string_view text, std::string_view pattern,
                                       std::size_t from) {
  // from at or past the end finds nothing, so a search continued from the end of a final match
  // stops.
  if (pattern.empty() || from >= text.size()) return std::nullopt;
  if (singleAsciiPattern(pattern)) return findSingleAscii(text, pattern[0], from);
  // Each call builds a new CanonicalSearch and redoes the boundary and normalization work;
  // findAllCanonical builds one and reuses it.
  return CanonicalSearch(text, pattern).find(from);
}

std::vector<TextRange> findAllCanonical(std::string_view text, std::string_view pattern) {
  std::vector<TextRange> out;
  if (pattern.empty() || text.empty()) return out;
  if (singleAsciiPattern(pattern)) {
    std::size_t from = 0;
    while (auto r = findSingleAscii(text, pattern[0], from)) {
      out.push_back(*r);
      // Continuing from the match end keeps matches non-overlapping; each range has size 1, so the
      // loop always advances.
      from = r->end;
    }
    return out;
  }
  CanonicalSearch search(text, pattern);
  // A non-empty pattern has at least one cluster, so each range is non-empty and from always
  // advances.
  for (std::size_t from = 0; auto r = search.find(from);) {
    out.push_back(*r);
    from = r->end;
  }
  return out;
}

std::string replaceAllCanonical(std::string_view text, std::string_view pattern,
                                std::string_view replacement) {
  auto ranges = findAllCanonical(text, pattern);
  if (ranges.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + ranges.size() * replacement.size());
  std::size_t last = 0;
  for (const auto& r : ranges) {
    // Copies the unmatched text between the previous match and this one.
    out.append(text.substr(last, r.begin - last));
    out.append(replacement);
    last = r.end;
  }
  out.append(text.substr(last));
  return out;
}

namespace {

// Compares the first (or last) clusters of `text` with all clusters of `part`.
bool clustersMatch(std::string_view text, std::string_view part, bool atEnd) {
  if (part.empty()) return true;
  auto a = graphemes(text), b = graphemes(part);
  if (b.size() > a.size()) return false;
  // With atEnd, the last clusters are compared: a has 5 clusters and b has 2, so offset 3 compares
  // a[3] and a[4].
  std::size_t offset = atEnd ? a.size() - b.size() : 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (!canonicallyEqual(a[offset + i], b[i])) return false;
  return true;
}

}  // namespace

bool hasPrefixCanonical(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (text.starts_with(prefix)) {
    // The same bytes: a match unless the text's character goes on past the
    // prefix (a cluster boundary never depends on text that far ahead).
    if (text.size() == prefix.size()) return true;
    // Only the prefix plus 64 bytes is scanned, so a long text costs no more than that.
    auto b = graphemeBoundaries(text.substr(0, std::min(text.size(), prefix.size() + 64)));
    if (std::binary_search(b.begin(), b.end(), prefix.size())) return true;
  }
  // Texts that differ in bytes, or that share the bytes but not the boundary, are decided cluster
  // by cluster.
  return clustersMatch(text, prefix, false);
}

bool hasSuffixCanonical(std::string_view text, std::string_view suffix) {
  if (suffix.empty()) return true;
  // There is no byte shortcut for suffixes; the decision is always made cluster by cluster.
  return clustersMatch(text, suffix, true);
}

}  // namespace platform
