/*
 * Builds decoders from a config by its "type" and runs them over the token strings of one decode
 * call, each returning a new list of pieces. Sequence feeds each decoder's output into the next.
 * ByteLevel maps byte-alphabet characters back to raw bytes, and ByteFallback turns "<0xHH>"
 * tokens into bytes; both repair invalid UTF-8. WordPiece, Replace, Strip and Metaspace edit each
 * token on its own, and Fuse joins everything into one piece. Configuration problems surface as
 * TokenizerConfigurationError.
 */
#include "Sources/Tokenizers/Decoder.h"

#include "Platform/Text/Regex.h"
#include "Platform/Text/Unicode.h"
#include "Sources/Tokenizers/ByteEncoder.h"
#include "Sources/Tokenizers/Detail/ConfigAccess.h"
#include "Sources/Tokenizers/TokenizerError.h"

namespace tokenizers {

using namespace detail;

DecoderPtr DecoderFactory::fromConfig(const Config& config, const AddedTokenSet* addedTokens) {
  if (isNull(config)) return nullptr;
  auto type = stringMember(config, "type");
  if (!type) return nullptr;
  const std::string& t = *type;
  if (t == "Sequence") return std::make_shared<DecoderSequence>(config);
  if (t == "WordPiece") return std::make_shared<WordPieceDecoder>(config);
  if (t == "ByteLevel") return std::make_shared<ByteLevelDecoder>(config, addedTokens);
  if (t == "Replace") return std::make_shared<ReplaceDecoder>(config);
  if (t == "ByteFallback") return std::make_shared<ByteFallbackDecoder>(config);
  if (t == "Fuse") return std::make_shared<FuseDecoder>(config);
  if (t == "Strip") return std::make_shared<StripDecoder>(config);
  if (t == "Metaspace") return std::make_shared<MetaspaceDecoder>(config);
  // An unknown type throws, so only a null config or a missing "type" is silently ignored.
  throw TokenizerConfigurationError("Unsupported Decoder type: " + t);
}

// ---- Sequence ----

DecoderSequence::DecoderSequence(const Config& config) {
  auto list = listMember(config, "decoders");
  if (!list) throw TokenizerConfigurationError("No decoders in Sequence");
  // Entries are built without the added-token set, and an entry that yields null is skipped.
  for (const auto& c : *list)
    if (auto d = DecoderFactory::fromConfig(c)) decoders_.push_back(std::move(d));
}

std::vector<std::string> DecoderSequence::decode(const std::vector<std::string>& tokens) const {
  // An empty sequence returns the tokens unchanged.
  if (decoders_.empty()) return tokens;
  std::vector<std::string> current = decoders_.front()->decode(tokens);
  for (std::size_t i = 1; i < decoders_.size(); ++i) current = decoders_[i]->decode(current);
  return current;
}

// ---- WordPiece ----

namespace {
const platform::Regex& wordPieceCleanup() {
  // $1 keeps the captured punctuation or contraction and drops the white space before it, e.g. "
  // ." becomes "." and " 's" becomes "'s".
  static const platform::Regex r(R"(\s(\.|\?|\!|\,|'\s|n't|'m|'s|'ve|'re))");
  return r;
}
}  // namespace

WordPieceDecoder::WordPieceDecoder(const Config& config) {
  // Calling the accessor here compiles the function-local static regex at construction instead of
  // on the first decode.
  wordPieceCleanup();
  auto prefix = stringMember(config, "prefix");
  if (!prefix) throw TokenizerConfigurationError("Missing `prefix` configuration for WordPieceDecoder.");
  prefix_ = *prefix;
  cleanup_ = boolMember(config, "cleanup").value_or(false);
}

std::string WordPieceDecoder::cleanupText(std::string text) const {
  std::string out = wordPieceCleanup().replaceAll(text, "$1");
  // Runs after the regex; " do not" is found by canonical-equivalence search.
  return platform::replaceAllCanonical(out, " do not", " don't");
}

std::vector<std::string> WordPieceDecoder::decode(const std::vector<std::string>& tokens) const {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string t;
    // With prefix "##", ["un", "##able", "to"] becomes ["un", "able", " to"]; the first token is
    // kept whole even if it carries the prefix.
    if (i == 0)
      t = tokens[0];
    else if (tokens[i].starts_with(prefix_))
      t = tokens[i].substr(prefix_.size());
    else
      t = " " + tokens[i];
    // Cleanup works on one token at a time, so a non-prefixed "." becomes " ." and then "."; a
    // space and punctuation split across tokens is not joined.
    out.push_back(cleanup_ ? cleanupText(std::move(t)) : std::move(t));
  }
  return out;
}

// ---- ByteLevel ----

std::string convertTokensToString(const std::vector<std::string>& tokens) {
  std::string bytes;
  std::size_t total = 0;
  for (const auto& t : tokens) total += t.size();
  bytes.reserve(total);
  for (const auto& t : tokens) {
    for (std::size_t i = 0; i < t.size();) {
      std::size_t start = i;
      char32_t c = platform::nextScalar(t, i);
      // A negative result means the character is not in the byte alphabet.
      int b = byteForScalar(c);
      if (b >= 0)
        bytes.push_back(static_cast<char>(b));
      else
        bytes.append(t, start, i - start);  // not of the byte alphabet: kept as it is
    }
  }
  // Joined bytes may split or mangle multi-byte sequences, so repair happens once over the whole
  // run.
  return platform::repairUtf8(bytes);
}

ByteLevelDecoder::ByteLevelDecoder(const Config&, const AddedTokenSet* addedTokens) {
  // The set is copied, so the caller's set need not outlive the decoder.
  if (addedTokens) addedTokens_ = *addedTokens;
}

std::vector<std::string> ByteLevelDecoder::decode(const std::vector<std::string>& tokens) const {
  std::vector<std::string> out, pending;
  for (const auto& t : tokens) {
    // Added tokens pass through unchanged and close the current byte run, so each run between them
    // becomes exactly one piece.
    if (addedTokens_.count(t)) {
      if (!pending.empty()) {
        out.push_back(convertTokensToString(pending));
        pending.clear();
      }
      out.push_back(t);
    } else {
      pending.push_back(t);
    }
  }
  if (!pending.empty()) out.push_back(convertTokensToString(pending));
  return out;
}

// ---- Replace ----

ReplaceDecoder::ReplaceDecoder(const Config& config) : pattern_(StringReplacePattern::from(config)) {}

std::vector<std::string> ReplaceDecoder::decode(const std::vector<std::string>& tokens) const {
  // A config with no usable pattern leaves the tokens unchanged.
  if (!pattern_) return tokens;
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back(pattern_->replace(t));
  return out;
}

// ---- ByteFallback ----

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "<0xHH>" -> HH; a sign is allowed before one digit ("<0x+A>"), a minus gives no byte.
int byteToken(const std::string& t) {
  // Exactly six characters: "<0x", two characters, ">".
  if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return -1;
  int hi = hexDigit(t[3]), lo = hexDigit(t[4]);
  if (hi >= 0 && lo >= 0) return hi * 16 + lo;
  // A '+' in place of the high digit reads the low digit alone: "<0x+A>" gives 10.
  if (t[3] == '+' && lo >= 0) return lo;
  return -1;
}
}  // namespace

std::vector<std::string> ByteFallbackDecoder::decode(const std::vector<std::string>& tokens) const {
  std::vector<std::string> out;
  std::string pending;
  for (const auto& t : tokens) {
    int b = byteToken(t);
    if (b >= 0) {
      // Consecutive byte tokens accumulate, so a character spread over several tokens decodes
      // together: "<0xC3>", "<0xA9>" give "é".
      pending.push_back(static_cast<char>(b));
      continue;
    }
    if (!pending.empty()) {
      // Each run is flushed as one piece before the non-byte token, with invalid UTF-8 repaired.
      out.push_back(platform::repairUtf8(pending));
      pending.clear();
    }
    out.push_back(t);
  }
  if (!pending.empty()) out.push_back(platform::repairUtf8(pending));
  return out;
}

// ---- Fuse ----

std::vector<std::string> FuseDecoder::decode(const std::vector<std::string>& tokens) const {
  std::string joined;
  for (const auto& t : tokens) joined += t;
  // The result is always one piece; empty input gives [""].
  return {std::move(joined)};
}

// ---- Strip ----

StripDecoder::StripDecoder(const Config& config) {
  auto content = stringMember(config, "content");
  if (!content) throw TokenizerConfigurationError("Incorrect StripDecoder configuration: can't parse `content`.");
  auto start = integerMember(config, "start");
  if (!start) throw TokenizerConfigurationError("Incorrect StripDecoder configuration: can't parse `start`.");
  auto stop = integerMember(config, "stop");
  if (!stop) throw TokenizerConfigurationError("Incorrect StripDecoder configuration: can't parse `stop`.");
  content_ = *content;
  // start_ and stop_ are not range-checked here; values below 1 disable trimming in the helpers.
  start_ = *start;
  stop_ = *stop;
}

std::string trimmingFromStart(std::string_view text, std::string_view character, std::int64_t count) {
  // Text is unchanged when count is below 1, the text is empty, or `character` is not exactly one
  // grapheme cluster.
  if (count < 1 || text.empty() || platform::graphemeCount(character) != 1) return std::string(text);
  auto b = platform::graphemeBoundaries(text);
  std::size_t k = 0;
  // k counts matching leading clusters, capped at count; the comparison is canonical, so a
  // decomposed spelling of `character` also matches.
  while (k + 1 < b.size() && static_cast<std::int64_t>(k) < count &&
         platform::canonicallyEqual(text.substr(b[k], b[k + 1] - b[k]), character))
    ++k;
  // b[k] is the start of the first kept cluster: "__ab" with "_" and count 1 gives "_ab".
  return std::string(text.substr(b[k]));
}

std::string trimmingFromEnd(std::string_view text, std::string_view character, std::int64_t count) {
  if (count < 1 || text.empty() || platform::graphemeCount(character) != 1) return std::string(text);
  auto b = platform::graphemeBoundaries(text);
  // k starts at the end boundary and walks back one cluster per match.
  std::size_t k = b.size() - 1, removed = 0;
  while (k > 0 && static_cast<std::int64_t>(removed) < count &&
         platform::canonicallyEqual(text.substr(b[k - 1], b[k] - b[k - 1]), character)) {
    --k;
    ++removed;
  }
  return std::string(text.substr(0, b[k]));
}

std::vector<std::string> StripDecoder::decode(const std::vector<std::string>& tokens) const {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  // Leading characters are trimmed first with start_, then trailing ones with stop_.
  for (const auto& t : tokens) out.push_back(trimmingFromEnd(trimmingFromStart(t, content_, start_), content_, stop_));
  return out;
}

// ---- Metaspace ----

MetaspaceDecoder::MetaspaceDecoder(const Config& config) {
  // prependScheme wins over addPrefixSpace, and any value except "never" turns the prefix space
  // on.
  if (auto scheme = stringMember(config, "prependScheme"))
    addPrefixSpace_ = *scheme != "never";
  else
    addPrefixSpace_ = boolMember(config, "addPrefixSpace").value_or(true);
  replacement_ = stringMember(config, "replacement").value_or("_");
}

std::vector<std::string> MetaspaceDecoder::decode(const std::vector<std::string>& tokens) const {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back(platform::replaceAllCanonical(t, replacement_, " "));
  // Only one leading space of the first piece is removed.
  if (addPrefixSpace_ && !out.empty() && out.front().starts_with(' ')) out.front().erase(0, 1);
  return out;
}

}  // namespace tokenizers
