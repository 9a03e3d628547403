/*
 * BERT-style tokenization in two passes. BasicTokenizer splits on whitespace, optionally
 * lowercases and strips accents, and isolates punctuation. WordpieceTokenizer then cuts each word
 * greedily into the longest vocabulary pieces, marking continuations with "##". BertTokenizer
 * spaces out CJK characters, chains the two passes, and owns the WordPieceVocabulary that the
 * wordpiece pass reads. Vocabulary keys are stored and looked up in NFC, so composed and
 * decomposed spellings share one id.
 */
#include "Sources/Tokenizers/WordPieceTokenizer.h"

#include <array>

#include "Platform/JSON/Value.h"
#include "Platform/Text/Unicode.h"
#include "Sources/Tokenizers/Config.h"
#include "Sources/Tokenizers/TokenizerError.h"

namespace tokenizers {

namespace {

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// ASCII text is already in NFC, so it skips the normalization call.
std::string canonical(std::string_view s) {
  return isAscii(s) ? std::string(s) : platform::normalize(s, platform::NormalizationForm::nfc);
}

char32_t firstScalar(std::string_view s) {
  std::size_t pos = 0;
  return s.empty() ? 0 : platform::nextScalar(s, pos);
}

bool isBertPunctuation(std::string_view character) {
  const char32_t c = firstScalar(character);
  // These ASCII ranges cover every printable character that is not a letter, digit or space,
  // including symbols such as $, + and ~ that are not Unicode punctuation. Only the grapheme's
  // first scalar is tested.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  return platform::isPunctuation(c);
}

bool isBertWhitespace(char32_t c) {
  // Only tab and space separators (Zs) split the text; newline and other control characters stay
  // inside pieces.
  return c == U'\t' || platform::generalCategory(c) == platform::GeneralCategory::Zs;
}

bool isCjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// A whitespace-separated piece that equals one of these exactly is emitted whole. Its brackets are
// not split off and it is not lowercased.
const std::array<std::string_view, 5> neverSplit = {"[UNK]", "[SEP]", "[PAD]", "[CLS]", "[MASK]"};

}  // namespace

// Keys are canonicalized first, so two texts with the same NFC form share one entry, and the later
// assignment wins.
void WordPieceVocabulary::assign(std::string_view text, TokenId id) { map_.insert_or_assign(canonical(text), id); }

std::optional<TokenId> WordPieceVocabulary::find(std::string_view text) const {
  auto it = map_.find(canonical(text));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::string BasicTokenizer::maybeStripAccents(std::string_view text) const {
  if (!doLowerCase_) return std::string(text);
  // Accents are stripped only when lowercasing is on: NFD splits é into e plus a combining mark,
  // and dropping category Mn leaves e.
  const std::string decomposed = platform::normalize(text, platform::NormalizationForm::nfd);
  std::string out;
  out.reserve(decomposed.size());
  for (std::size_t pos = 0; pos < decomposed.size();) {
    const char32_t c = platform::nextScalar(decomposed, pos);
    if (platform::generalCategory(c) != platform::GeneralCategory::Mn) platform::appendUtf8(out, c);
  }
  return out;
}

std::vector<std::string> BasicTokenizer::tokenize(std::string_view input) const {
  const std::string text = maybeStripAccents(input);
  std::vector<std::string> out;
  auto handlePiece = [&](std::string_view piece) {
    if (piece.empty()) return;
    for (std::string_view n : neverSplit)
      if (piece == n) {
        out.emplace_back(piece);
        return;
      }
    const std::string lowered = doLowerCase_ ? platform::toLower(piece) : std::string(piece);
    std::string word;
    // Walking by grapheme keeps a base character together with its marks; "hello," becomes hello
    // and ",".
    for (std::string_view character : platform::graphemes(lowered)) {
      if (isBertPunctuation(character)) {
        if (!word.empty()) out.push_back(std::move(word));
        word.clear();
        out.emplace_back(character);
      } else {
        word += character;
      }
    }
    if (!word.empty()) out.push_back(std::move(word));
  };
  std::size_t start = 0;
  // Each whitespace scalar closes the current piece. Consecutive separators produce empty pieces,
  // which handlePiece ignores.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (isBertWhitespace(platform::nextScalar(text, pos))) {
      handlePiece(std::string_view(text).substr(start, at - start));
      start = pos;
    }
  }
  handlePiece(std::string_view(text).substr(start));
  return out;
}

std::vector<std::string> WordpieceTokenizer::tokenize(std::string_view word) const {
  std::vector<std::size_t> offsets;
  for (std::size_t pos = 0; pos < word.size();) {
    offsets.push_back(pos);
    platform::nextScalar(word, pos);
  }
  const std::size_t n = offsets.size();
  offsets.push_back(word.size());
  // A word longer than maxInputCharsPerWord scalars becomes the single unknown token, as does a
  // word with any position that no piece matches.
  if (n > maxInputCharsPerWord) return {unkToken_};
  std::vector<std::string> pieces;
  std::string candidate;
  for (std::size_t start = 0; start < n;) {
    std::size_t end = n;
    bool found = false;
    // Longest match first: with the pieces un, ##aff and ##able, "unaffable" tries the whole
    // remainder and shrinks it until un matches, then ##aff, then ##able.
    for (; end > start; --end) {
      candidate.assign(start > 0 ? "##" : "");
      candidate.append(word.substr(offsets[start], offsets[end] - offsets[start]));
      if (vocab_->find(candidate)) {
        found = true;
        break;
      }
    }
    if (!found) return {unkToken_};
    pieces.push_back(candidate);
    start = end;
  }
  return pieces;
}

BertTokenizer::BertTokenizer(const std::unordered_map<std::string, TokenId>& vocab, bool tokenizeChineseChars,
                             std::optional<std::string> bosToken, std::optional<std::string> eosToken,
                             bool fuseUnknownTokens, bool doLowerCase)
    : basicTokenizer_(doLowerCase),
      wordpieceTokenizer_(vocab_),
      tokenizeChineseChars_(tokenizeChineseChars),
      bosToken_(std::move(bosToken)),
      eosToken_(std::move(eosToken)),
      fuseUnknownTokens_(fuseUnknownTokens) {
  // build runs after the members are initialized, so the vocabulary that the wordpiece pass reads
  // is filled before any tokenize call, and the bos and eos ids are looked up only once it is
  // complete.
  build(vocab);
}

namespace {
std::unordered_map<std::string, TokenId> bertVocabulary(const Config& tokenizerData, const AddedTokenIds& added) {
  const platform::json::Value vocab = tokenizerData["model"]["vocab"].json();
  if (!vocab.isObject()) throw TokenizerError::missingVocab();
  std::unordered_map<std::string, TokenId> out;
  out.reserve(vocab.size());
  vocab.forEachMember([&](std::string_view key, const platform::json::Value& v) {
    if (v.isInteger()) out.insert_or_assign(std::string(key), v.integerValue());
  });
  // The sources are applied in order: the model vocab, then the added_tokens entries that have
  // both id and content, then the addedTokens map. A later source's id wins for the same text.
  tokenizerData["added_tokens"].json().forEachElement([&](const platform::json::Value& e) {
    auto id = e["id"].asInteger();
    auto content = e["content"].asString();
    if (id && content) out.insert_or_assign(std::string(*content), *id);
  });
  for (const auto& [text, id] : added) out.insert_or_assign(text, id);
  return out;
}
}  // namespace

// Missing options default to CJK spacing on, fuse_unk off and lowercasing on.
BertTokenizer::BertTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                             const AddedTokenIds& addedTokens)
    : BertTokenizer(bertVocabulary(tokenizerData, addedTokens), tokenizerConfig["handle_chinese_chars"].boolean(true),
                    tokenizerConfig["bos_token"].string(), tokenizerConfig["eos_token"].string(),
                    tokenizerConfig["fuse_unk"].boolean(false), tokenizerConfig["do_lower_case"].boolean(true)) {}

void BertTokenizer::build(const std::unordered_map<std::string, TokenId>& vocab) {
  for (const auto& [text, id] : vocab) {
    vocab_.assign(text, id);
    // When two texts share an id, the unordered map's iteration order decides which text
    // idsToTokens_ keeps.
    idsToTokens_.insert_or_assign(id, text);
  }
  if (bosToken_) bosTokenId_ = vocab_.find(*bosToken_);
  if (eosToken_) eosTokenId_ = vocab_.find(*eosToken_);
}

std::string BertTokenizer::tokenizeChineseCharsIfNeed(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (std::string_view character : platform::graphemes(text)) {
    // Each CJK grapheme is surrounded by spaces, so the whitespace split makes it a word of its
    // own.
    if (isCjk(firstScalar(character))) {
      out += ' ';
      out += character;
      out += ' ';
    } else {
      out += character;
    }
  }
  return out;
}

std::vector<std::string> BertTokenizer::tokenize(std::string_view text) const {
  const std::string spaced = tokenizeChineseChars_ ? tokenizeChineseCharsIfNeed(text) : std::string(text);
  std::vector<std::string> out;
  for (const std::string& word : basicTokenizer_.tokenize(spaced)) {
    auto pieces = wordpieceTokenizer_.tokenize(word);
    out.insert(out.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  }
  return out;
}

std::optional<TokenId> BertTokenizer::convertTokenToId(std::string_view token) const {
  if (auto id = vocab_.find(token)) return id;
  return unknownTokenId();
}

std::optional<std::string> BertTokenizer::convertIdToToken(TokenId id) const {
  auto it = idsToTokens_.find(id);
  if (it == idsToTokens_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tokenizers
