/*
 * Builds pre-tokenizers from configuration and cuts text into pieces. The factory picks a class by
 * "type", most classes share an expression compiled once in a function-local static, and
 * preTokenize returns owned strings. The list overload runs each text through the single-text
 * overload and concatenates the results, which lets Sequence feed each stage the whole output of
 * the one before. Byte-level pieces are respelled byte by byte through a table built once from the
 * byte encoder. Split and Metaspace cut text with the splitting helpers according to a delimiter
 * behavior.
 */
#include "Sources/Tokenizers/PreTokenizer.h"

#include <algorithm>
#include <array>

#include "Platform/Log/Log.h"
#include "Platform/Text/Unicode.h"
#include "Sources/Tokenizers/ByteEncoder.h"
#include "Sources/Tokenizers/Detail/ConfigAccess.h"
#include "Sources/Tokenizers/Detail/PatternDialect.h"
#include "Sources/Tokenizers/TokenizerError.h"

namespace tokenizers {

using namespace detail;

namespace {

// Every fixed expression goes through the same \s rewrite as the files' own.
platform::Regex fixed(std::string_view pattern) { return platform::Regex(withUnicodeWhitespace(pattern)); }

// Runs stop at whitespace and at punctuation, and each punctuation character stands alone.
// Whitespace between matches is dropped by the match loop.
const platform::Regex& bertRegex() {
  static const platform::Regex r = fixed(
      R"([^\s\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+|[\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E])");
  return r;
}
// Punctuation is split off one character at a time.
const platform::Regex& punctuationRegex() {
  // Unlike the Bert expression, whitespace stays inside the runs between punctuation, so "a b."
  // gives "a b" and ".".
  static const platform::Regex r = fixed(
      R"([^\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+|[\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E])");
  return r;
}
// "Whitespace": runs of word characters and runs of other non-space characters.
const platform::Regex& whitespaceRegex() {
  static const platform::Regex r = fixed(R"(\w+|[^\w\s]+)");
  return r;
}
// "WhitespaceSplit": runs of non-space characters.
const platform::Regex& whitespaceSplitRegex() {
  static const platform::Regex r = fixed(R"(\S+)");
  return r;
}
const platform::Regex& digitsIndividualRegex() {
  // The digit expressions contain no \s and are compiled directly. Example: "a12b" gives "a", "1",
  // "2", "b", while the grouped form below gives "a", "12", "b".
  static const platform::Regex r(R"([^\d]+|\d)");
  return r;
}
const platform::Regex& digitsGroupedRegex() {
  static const platform::Regex r(R"([^\d]+|\d+)");
  return r;
}

std::vector<std::string> toStrings(const std::vector<std::string_view>& pieces) {
  return std::vector<std::string>(pieces.begin(), pieces.end());
}

// Each UTF-8 byte spelled by its byte-level character (one or two bytes of UTF-8).
struct ByteSpelling {
  // Only the first size bytes matter; unused bytes stay zero from the table's
  // value-initialisation.
  char bytes[2];
  std::uint8_t size;
};

const std::array<ByteSpelling, 256>& byteSpellings() {
  // Built once on first use. Each entry copies the encoder's spelling for that byte, which has to
  // fit in two bytes.
  static const std::array<ByteSpelling, 256> table = [] {
    std::array<ByteSpelling, 256> t{};
    for (int b = 0; b < 256; ++b) {
      const std::string& s = byteEncoderTable()[b];
      t[b].size = static_cast<std::uint8_t>(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) t[b].bytes[i] = s[i];
    }
    return t;
  }();
  return table;
}

std::string byteEncode(std::string_view piece) {
  const auto& table = byteSpellings();
  // Two bytes per input byte is the most any spelling needs, so the buffer never grows. Both bytes
  // are always written but o advances only by size, so a one-byte spelling's spare byte is
  // overwritten by the next spelling. Example: spellings of sizes 1, 2 and 1 fill 4 of 6 bytes,
  // and the resize keeps those 4.
  std::string out(piece.size() * 2, '\0');
  char* o = out.data();
  for (unsigned char b : piece) {
    const ByteSpelling& s = table[b];
    o[0] = s.bytes[0];
    o[1] = s.bytes[1];
    o += s.size;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace

const platform::Regex& detail::byteLevelPreTokenizeRegex() {
  // Example: "Hello  world" gives "Hello", " " and " world". The run \s+(?!\S) gives up its last
  // space, so that space can lead the next word.
  static const platform::Regex r = fixed(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  return r;
}

std::vector<std::string> PreTokenizer::preTokenize(const std::vector<std::string>& texts,
                                                   PreTokenizerOptions options) const {
  // An empty list gives an empty result. The first text's pieces are moved in whole, and later
  // ones are appended by move in input order.
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto pieces = preTokenize(std::string_view(t), options);
    if (out.empty())
      out = std::move(pieces);
    else
      out.insert(out.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  }
  return out;
}

// ---- factory ----

PreTokenizerPtr PreTokenizerFactory::fromConfig(const Config& config) {
  // Follows the same order as the other factories: null gives null, a missing "type" gives null,
  // and an unknown type throws.
  if (isNull(config)) return nullptr;
  auto type = stringMember(config, "type");
  if (!type) return nullptr;
  const std::string& t = *type;
  if (t == "Sequence") return std::make_shared<PreTokenizerSequence>(config);
  if (t == "ByteLevel") return std::make_shared<ByteLevelPreTokenizer>(config);
  if (t == "Punctuation") return std::make_shared<PunctuationPreTokenizer>(config);
  if (t == "Digits") return std::make_shared<DigitsPreTokenizer>(config);
  if (t == "Split") return std::make_shared<SplitPreTokenizer>(config);
  if (t == "Whitespace") return std::make_shared<WhitespacePreTokenizer>(config);
  if (t == "WhitespaceSplit") return std::make_shared<WhitespaceSplitPreTokenizer>(config);
  if (t == "Metaspace") return std::make_shared<MetaspacePreTokenizer>(config);
  if (t == "BertPreTokenizer") return std::make_shared<BertPreTokenizer>(config);
  throw TokenizerConfigurationError("Unsupported PreTokenizer type: " + t);
}

// ---- Sequence ----

PreTokenizerSequence::PreTokenizerSequence(const Config& config) {
  // The list member is required. Entries whose configuration yields null are skipped, so an empty
  // or all-null list leaves the text as one piece.
  auto list = listMember(config, "pretokenizers");
  if (!list) throw TokenizerConfigurationError("No pretokenizers in Sequence");
  for (const auto& c : *list)
    if (auto p = PreTokenizerFactory::fromConfig(c)) preTokenizers_.push_back(std::move(p));
}

std::vector<std::string> PreTokenizerSequence::preTokenize(std::string_view text,
                                                           PreTokenizerOptions options) const {
  // Each stage receives every piece the previous stage made, through the list overload, with the
  // same options. Empty text still starts as one empty piece.
  std::vector<std::string> pieces{std::string(text)};
  for (const auto& p : preTokenizers_) pieces = p->preTokenize(pieces, options);
  return pieces;
}

// ---- ByteLevel ----

ByteLevelPreTokenizer::ByteLevelPreTokenizer(const Config& config)
    : addPrefixSpace_(boolMember(config, "addPrefixSpace").value_or(false)),
      trimOffsets_(boolMember(config, "trimOffsets").value_or(true)),
      useRegex_(boolMember(config, "useRegex").value_or(true)) {}

std::vector<std::string> ByteLevelPreTokenizer::preTokenize(const std::vector<std::string>& texts,
                                                             PreTokenizerOptions options) const {
  // The shortcut gives the same pieces as the per-text path when neither option is set: each text
  // is byte-encoded whole, and empty texts become empty pieces.
  if (useRegex_ || addPrefixSpace_) return PreTokenizer::preTokenize(texts, options);
  // Without an expression every piece maps to exactly one piece.
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(byteEncode(t));
  return out;
}

std::vector<std::string> ByteLevelPreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions) const {
  std::string prefixed;
  // The prefix is added to empty text too, so "" becomes " ". text then views the local copy,
  // which lives until every piece has been byte-encoded into its own string.
  if (addPrefixSpace_ && (text.empty() || text.front() != ' ')) {
    prefixed.reserve(text.size() + 1);
    prefixed.push_back(' ');
    prefixed.append(text);
    text = prefixed;
  }
  std::vector<std::string> out;
  // Without the expression, the whole section becomes one piece.
  if (!useRegex_) {
    out.push_back(byteEncode(text));
    return out;
  }
  // Text outside the matches is dropped, and each match is byte-encoded separately.
  for (auto r : byteLevelPreTokenizeRegex().findAll(text)) out.push_back(byteEncode(text.substr(r.begin, r.size())));
  return out;
}

// ---- match-list pre-tokenizers ----

std::vector<std::string> RegexMatchPreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions) const {
  std::vector<std::string> out;
  // Each match becomes one owned piece, so empty text or no matches gives an empty list.
  for (auto r : regex_->findAll(text)) out.emplace_back(text.substr(r.begin, r.size()));
  return out;
}

PunctuationPreTokenizer::PunctuationPreTokenizer(const Config&) : RegexMatchPreTokenizer(punctuationRegex()) {}
WhitespacePreTokenizer::WhitespacePreTokenizer(const Config&) : RegexMatchPreTokenizer(whitespaceRegex()) {}
WhitespaceSplitPreTokenizer::WhitespaceSplitPreTokenizer(const Config&)
    : RegexMatchPreTokenizer(whitespaceSplitRegex()) {}
BertPreTokenizer::BertPreTokenizer(const Config&) : RegexMatchPreTokenizer(bertRegex()) {}
// An absent individualDigits counts as false, which selects digit runs.
DigitsPreTokenizer::DigitsPreTokenizer(const Config& config)
    : RegexMatchPreTokenizer(boolMember(config, "individualDigits").value_or(false) ? digitsIndividualRegex()
                                                                                    : digitsGroupedRegex()) {}

// ---- Split ----

SplitPreTokenizer::SplitPreTokenizer(const Config& config) {
  // An absent or unrecognised behavior keeps the isolated default.
  invert_ = boolMember(config, "invert").value_or(false);
  if (auto b = stringMember(config, "behavior")) {
    if (*b == "Removed")
      behavior_ = SplitDelimiterBehavior::removed;
    else if (*b == "MergedWithPrevious")
      behavior_ = SplitDelimiterBehavior::mergedWithPrevious;
    else if (*b == "MergedWithNext")
      behavior_ = SplitDelimiterBehavior::mergedWithNext;
    else if (*b == "Contiguous")
      behavior_ = SplitDelimiterBehavior::contiguous;
  }
  Config pattern = member(config, "pattern");
  // A String pattern takes precedence over a Regex one. A Regex goes through the same whitespace
  // rewrite as the fixed expressions.
  if (auto s = stringMember(pattern, "String")) {
    literal_ = *s;
  } else if (auto r = stringMember(pattern, "Regex")) {
    try {
      regex_.emplace(withUnicodeWhitespace(*r));
    } catch (const platform::RegexError& e) {
      // A failed compile leaves regex_ empty instead of throwing.
      static const platform::Logger log("tokenizers", "PreTokenizer");
      log.error(std::string("Split pattern does not compile; the pre-tokenizer keeps its input whole: ") + e.what());
    }
  }
}

namespace {
// With "invert", the text between matches is the delimiter.
std::vector<platform::TextRange> gapsBetween(const std::vector<platform::TextRange>& matches, std::size_t size) {
  std::vector<platform::TextRange> gaps;
  // last tracks the end of the furthest match so far, so overlapping matches create no gaps.
  // Example: matches [2,4) and [4,6) in 8 bytes give the gaps [0,2) and [6,8).
  std::size_t last = 0;
  for (const auto& m : matches) {
    if (m.begin > last) gaps.push_back({last, m.begin});
    last = std::max(last, m.end);
  }
  if (last < size) gaps.push_back({last, size});
  return gaps;
}
}  // namespace

std::vector<std::string> SplitPreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions) const {
  // With no usable pattern, the section is returned whole, even when it is empty.
  if (!regex_ && !literal_) return {std::string(text)};
  auto matches = regex_ ? regex_->findAll(text) : ranges(text, *literal_, SearchMode::literal);
  // With invert, the gaps between matches become the delimiters that splitAt handles under
  // behavior_.
  if (invert_) matches = gapsBetween(matches, text.size());
  return toStrings(splitAt(text, matches, behavior_));
}

// ---- Metaspace ----

MetaspacePreTokenizer::MetaspacePreTokenizer(const Config& config) {
  auto addPrefix = boolMember(config, "addPrefixSpace");
  // An absent addPrefixSpace leaves the flag false, yet when there is no prependScheme it selects
  // the always scheme.
  addPrefixSpace_ = addPrefix.value_or(false);
  // strRep defaults to the replacement, so the inserted mark and the mark searched for are usually
  // the same.
  replacement_ = stringMember(config, "replacement").value_or(" ");
  stringReplacement_ = stringMember(config, "strRep").value_or(replacement_);
  if (auto scheme = stringMember(config, "prependScheme")) {
    // Any scheme other than "first" or "never" counts as always.
    prependScheme_ = *scheme == "first" ? PrependScheme::first
                     : *scheme == "never" ? PrependScheme::never
                                          : PrependScheme::always;
  } else {
    prependScheme_ = addPrefix.value_or(true) ? PrependScheme::always : PrependScheme::never;
  }
}

std::vector<std::string> MetaspacePreTokenizer::preTokenize(std::string_view text,
                                                            PreTokenizerOptions options) const {
  std::string replaced = platform::replaceAllCanonical(text, " ", stringReplacement_);
  // The check uses replacement_ while the inserted text is stringReplacement_. Text that already
  // starts with the mark is not prefixed again.
  bool hasMark = !replacement_.empty() && replaced.starts_with(replacement_);
  bool prefix = !hasMark && (prependScheme_ == PrependScheme::always ||
                             (prependScheme_ == PrependScheme::first && options.firstSection));
  if (prefix) replaced.insert(0, stringReplacement_);
  // The mark is searched literally: a mark such as "." is not an expression.
  if (replacement_.empty()) return replaced.empty() ? std::vector<std::string>{} : std::vector<std::string>{replaced};
  // Each mark starts a new piece. Example with replacement "_": "hello world" becomes
  // "_hello_world", which splits into "_hello" and "_world".
  return toStrings(split(replaced, replacement_, SearchMode::literal, SplitDelimiterBehavior::mergedWithNext));
}

}  // namespace tokenizers
