/*
 * Implements the normaliser kinds that turn text into text before pre-tokenisation. The factory
 * maps a configuration's type string to a class, and Sequence chains the results, each step's
 * output feeding the next. Replace uses StringReplacePattern, which holds either a literal or a
 * regex adjusted for Unicode white space. The Unicode-level steps rely on the platform layer for
 * scalars, grapheme clusters, categories and normalisation forms.
 */
#include "Sources/Tokenizers/Normalizer.h"

#include "Platform/Text/Unicode.h"
#include "Sources/Tokenizers/Detail/ConfigAccess.h"
#include "Sources/Tokenizers/Detail/PatternDialect.h"
#include "Sources/Tokenizers/StringSplitting.h"
#include "Sources/Tokenizers/TokenizerError.h"

namespace tokenizers {

using namespace detail;
using platform::NormalizationForm;

// ---- factory ----

NormalizerPtr NormalizerFactory::fromConfig(const Config& config) {
  // A null config, or one without a type, gives no normaliser, which Sequence then skips; an
  // unknown type throws.
  if (isNull(config)) return nullptr;
  auto type = stringMember(config, "type");
  if (!type) return nullptr;
  const std::string& t = *type;
  if (t == "Sequence") return std::make_shared<NormalizerSequence>(config);
  if (t == "Prepend") return std::make_shared<PrependNormalizer>(config);
  if (t == "Replace") return std::make_shared<ReplaceNormalizer>(config);
  if (t == "Lowercase") return std::make_shared<LowercaseNormalizer>(config);
  if (t == "NFD") return std::make_shared<NFDNormalizer>(config);
  if (t == "NFC") return std::make_shared<NFCNormalizer>(config);
  if (t == "NFKD") return std::make_shared<NFKDNormalizer>(config);
  if (t == "NFKC") return std::make_shared<NFKCNormalizer>(config);
  if (t == "Bert" || t == "BertNormalizer") return std::make_shared<BertNormalizer>(config);
  if (t == "Precompiled") return std::make_shared<PrecompiledNormalizer>(config);
  if (t == "StripAccents") return std::make_shared<StripAccentsNormalizer>(config);
  if (t == "Strip") return std::make_shared<StripNormalizer>(config);
  throw TokenizerConfigurationError("Unsupported Normalizer type: " + t);
}

// ---- StringReplacePattern ----

std::optional<StringReplacePattern> StringReplacePattern::from(const Config& config) {
  // Without content nothing is built. A pattern with neither a String nor a Regex entry also gives
  // none, which makes Replace a pass-through.
  auto content = stringMember(config, "content");
  if (!content) return std::nullopt;
  Config pattern = member(config, "pattern");
  if (auto s = stringMember(pattern, "String")) return StringReplacePattern{String{*s, *content}};
  if (auto r = stringMember(pattern, "Regex")) {
    try {
      return StringReplacePattern{Regexp{platform::Regex(withUnicodeWhitespace(*r)), *content}};
    } catch (const platform::RegexError&) {
      throw TokenizerConfigurationError("Cannot build regexp from " + *r);
    }
  }
  return std::nullopt;
}

std::string StringReplacePattern::replace(std::string_view text) const {
  if (const auto* s = std::get_if<String>(&value))
    return platform::replaceAllCanonical(text, s->pattern, s->replacement);
  const auto& r = std::get<Regexp>(value);
  return r.regexp.replaceAll(text, r.replacement);
}

// ---- classes ----

NormalizerSequence::NormalizerSequence(const Config& config) {
  auto list = listMember(config, "normalizers");
  if (!list) throw TokenizerConfigurationError("No normalizers in Sequence");
  for (const auto& c : *list)
    if (auto n = NormalizerFactory::fromConfig(c)) normalizers_.push_back(std::move(n));
}

std::string NormalizerSequence::normalize(std::string_view text) const {
  std::string current(text);
  // Each normaliser receives the previous output, so the configured order matters: Lowercase
  // placed before Replace means Replace sees lowercased text.
  for (const auto& n : normalizers_) current = n->normalize(current);
  return current;
}

PrependNormalizer::PrependNormalizer(const Config& config)
    : prepend_(stringMember(config, "prepend").value_or("")) {}

std::string PrependNormalizer::normalize(std::string_view text) const {
  // prepend defaults to empty, which makes this a plain copy.
  std::string out;
  out.reserve(prepend_.size() + text.size());
  out.append(prepend_).append(text);
  return out;
}

ReplaceNormalizer::ReplaceNormalizer(const Config& config) : pattern_(StringReplacePattern::from(config)) {}

std::string ReplaceNormalizer::normalize(std::string_view text) const {
  // Without a usable pattern the text passes through unchanged.
  return pattern_ ? pattern_->replace(text) : std::string(text);
}

std::string LowercaseNormalizer::normalize(std::string_view text) const { return platform::toLower(text); }
std::string NFDNormalizer::normalize(std::string_view text) const {
  return platform::normalize(text, NormalizationForm::nfd);
}
std::string NFCNormalizer::normalize(std::string_view text) const {
  return platform::normalize(text, NormalizationForm::nfc);
}
std::string NFKDNormalizer::normalize(std::string_view text) const {
  return platform::normalize(text, NormalizationForm::nfkd);
}
std::string NFKCNormalizer::normalize(std::string_view text) const {
  return platform::normalize(text, NormalizationForm::nfkc);
}

std::string detail::stripNonspacingMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = platform::nextScalar(text, i);
    if (platform::generalCategory(c) == platform::GeneralCategory::Mn) continue;
    // Non-spacing marks are dropped. A scalar read as U+FFFD is appended as its UTF-8 encoding,
    // not as the source bytes; every other scalar keeps its original bytes.
    if (c == 0xFFFD)
      platform::appendUtf8(out, c);
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

std::string StripAccentsNormalizer::normalize(std::string_view text) const {
  // Decomposing first splits accented letters into a base and a mark, so é becomes e plus U+0301,
  // which the stripping then removes.
  return stripNonspacingMarks(platform::normalize(text, NormalizationForm::nfd));
}

namespace {

char32_t firstScalar(std::string_view cluster) {
  std::size_t i = 0;
  return platform::nextScalar(cluster, i);
}

bool isChineseChar(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

}  // namespace

BertNormalizer::BertNormalizer(const Config& config) {
  shouldCleanText_ = boolMember(config, "cleanText").value_or(true);
  shouldHandleChineseChars_ = boolMember(config, "handleChineseChars").value_or(true);
  shouldLowercase_ = boolMember(config, "lowercase").value_or(true);
  // stripAccents defaults to the lowercase setting, so a config with lowercase false keeps accents
  // unless it asks otherwise.
  shouldStripAccents_ = boolMember(config, "stripAccents").value_or(shouldLowercase_);
}

std::string BertNormalizer::normalize(std::string_view input) const {
  std::string text(input);
  // The steps run in a fixed order: clean, space out CJK characters, strip accents, lowercase.
  if (shouldCleanText_) {
    std::string out;
    out.reserve(text.size());
    for (auto g : platform::graphemes(text)) {
      // Each grapheme cluster is judged by its first scalar only and kept or dropped whole. Tab,
      // newline and carriage return become a space, while NUL, U+FFFD and the control, format,
      // surrogate, private-use and unassigned categories are removed.
      char32_t c = firstScalar(g);
      if (c == 0x09 || c == 0x0A || c == 0x0D) {
        out.push_back(' ');
        continue;
      }
      using GC = platform::GeneralCategory;
      GC gc = platform::generalCategory(c);
      if (c == 0 || c == 0xFFFD || gc == GC::Cc || gc == GC::Cf || gc == GC::Cs || gc == GC::Co || gc == GC::Cn)
        continue;
      out.append(g);
    }
    text = std::move(out);
  }
  if (shouldHandleChineseChars_) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (auto g : platform::graphemes(text)) {
      // Each CJK ideograph is padded with a space on both sides, so "a中b" becomes "a 中 b" and
      // later splitting treats it as its own word.
      if (isChineseChar(firstScalar(g))) {
        out.push_back(' ');
        out.append(g);
        out.push_back(' ');
      } else {
        out.append(g);
      }
    }
    text = std::move(out);
  }
  if (shouldStripAccents_) text = stripNonspacingMarks(platform::normalize(text, NormalizationForm::nfd));
  if (shouldLowercase_) text = platform::toLower(text);
  return text;
}

std::string PrecompiledNormalizer::normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  bool sawTilde = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = platform::nextScalar(text, i);
    // The listed control characters vanish, and the listed separator-like characters each become
    // one space; everything else is copied byte for byte before NFKC.
    if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F ||
        c == 0x9F)
      continue;
    if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
        c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD) {
      out.push_back(' ');
      continue;
    }
    if (c == 0xFF5E) sawTilde = true;
    out.append(text.substr(start, i - start));
  }
  if (!sawTilde) return platform::normalize(out, NormalizationForm::nfkc);
  // U+FF5E must escape NFKC (which would make it "~").
  static constexpr std::string_view tilde = "\xEF\xBD\x9E";
  std::string result;
  bool first = true;
  // Each piece between tildes is normalised on its own and rejoined with the unchanged tilde
  // bytes.
  for (auto piece : split(out, tilde, SearchMode::literal, false)) {
    if (!first) result.append(tilde);
    result.append(platform::normalize(piece, NormalizationForm::nfkc));
    first = false;
  }
  return result;
}

std::string_view detail::trimWhitespaceCharacters(std::string_view text, bool left, bool right) {
  if (text.empty() || (!left && !right)) return text;
  // Works on grapheme boundaries, so lo and hi index clusters and the result never cuts a cluster;
  // a cluster counts as white space when its first scalar does. Example: "  ab " trimmed on both
  // sides has boundaries 0 to 5, giving lo 2, hi 4 and the view "ab".
  auto b = platform::graphemeBoundaries(text);
  std::size_t lo = 0, hi = b.size() - 1;  // cluster indexes
  auto white = [&](std::size_t k) { return platform::isWhiteSpace(firstScalar(text.substr(b[k], b[k + 1] - b[k]))); };
  if (left)
    while (lo < hi && white(lo)) ++lo;
  if (right)
    while (hi > lo && white(hi - 1)) --hi;
  return text.substr(b[lo], b[hi] - b[lo]);
}

StripNormalizer::StripNormalizer(const Config& config)
    : leftStrip_(boolMember(config, "stripLeft").value_or(true)),
      rightStrip_(boolMember(config, "stripRight").value_or(true)) {}

std::string StripNormalizer::normalize(std::string_view text) const {
  return std::string(trimWhitespaceCharacters(text, leftStrip_, rightStrip_));
}

}  // namespace tokenizers
