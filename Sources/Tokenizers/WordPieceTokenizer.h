/*
 * BertTokenizer owns one WordPieceVocabulary, a reverse map from ids to token text, a
 * BasicTokenizer and a WordpieceTokenizer. The WordpieceTokenizer holds only a pointer to the
 * vocabulary it was built with, so the tokenizer that owns that vocabulary must outlive it. For
 * the same reason BertTokenizer cannot be copied. The unknown token's text lives in
 * WordpieceTokenizer, and BertTokenizer looks up its id in the vocabulary on every request.
 */
#pragma once
// BERT-style WordPiece: optional spacing of CJK ideographs, a basic tokenizer
// (accent stripping, lower-casing, cuts at white space and punctuation), then
// greedy longest-match-first pieces with "##" continuations.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sources/Tokenizers/PreTrainedTokenizerModel.h"

namespace tokenizers {

// Keys compare under canonical equivalence (stored in NFC).
class WordPieceVocabulary {
 public:
  // Because keys compare under canonical equivalence, two spellings of the same text map to one
  // entry, and a later assign can replace an earlier id.
  void assign(std::string_view text, TokenId id);
  std::optional<TokenId> find(std::string_view text) const;
  const std::unordered_map<std::string, TokenId>& entries() const { return map_; }

 private:
  std::unordered_map<std::string, TokenId> map_;
};

class BasicTokenizer {
 public:
  explicit BasicTokenizer(bool doLowerCase) : doLowerCase_(doLowerCase) {}
  std::vector<std::string> tokenize(std::string_view text) const;
  std::string maybeStripAccents(std::string_view text) const;
  bool doLowerCase() const { return doLowerCase_; }

 private:
  bool doLowerCase_;
};

class WordpieceTokenizer {
 public:
  static constexpr std::size_t maxInputCharsPerWord = 100;
  explicit WordpieceTokenizer(const WordPieceVocabulary& vocab) : vocab_(&vocab) {}
  std::vector<std::string> tokenize(std::string_view word) const;
  const std::string& unkToken() const { return unkToken_; }

 private:
  // This pointer does not own the vocabulary, so the referenced WordPieceVocabulary must stay
  // alive and in place for every tokenize call.
  const WordPieceVocabulary* vocab_;
  std::string unkToken_ = "[UNK]";
};

class BertTokenizer final : public TokenizingModel {
 public:
  BertTokenizer(const std::unordered_map<std::string, TokenId>& vocab, bool tokenizeChineseChars,
                std::optional<std::string> bosToken, std::optional<std::string> eosToken, bool fuseUnknownTokens,
                bool doLowerCase);
  // Throws TokenizerError::missingVocab.
  BertTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokenIds& addedTokens);
  // Copying is deleted because wordpieceTokenizer_ points at this object's own vocab_. A
  // member-wise copy would keep pointing at the source object's vocabulary.
  BertTokenizer(const BertTokenizer&) = delete;
  BertTokenizer& operator=(const BertTokenizer&) = delete;

  std::vector<std::string> tokenize(std::string_view text) const override;
  std::optional<TokenId> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(TokenId id) const override;

  std::optional<std::string> bosToken() const override { return bosToken_; }
  std::optional<TokenId> bosTokenId() const override { return bosTokenId_; }
  std::optional<std::string> eosToken() const override { return eosToken_; }
  std::optional<TokenId> eosTokenId() const override { return eosTokenId_; }
  // This always returns a value, even when the vocabulary has no entry for that text.
  std::optional<std::string> unknownToken() const override { return wordpieceTokenizer_.unkToken(); }
  // The id is looked up anew on each call and is nullopt when the vocabulary lacks the unknown
  // token.
  std::optional<TokenId> unknownTokenId() const override { return vocab_.find(wordpieceTokenizer_.unkToken()); }
  bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

  static constexpr std::int64_t maxLen = 512;

 private:
  void build(const std::unordered_map<std::string, TokenId>& vocab);
  std::string tokenizeChineseCharsIfNeed(std::string_view text) const;

  // vocab_ is declared before wordpieceTokenizer_, so it is constructed first, and the pointer
  // taken from it refers to an object that already exists.
  WordPieceVocabulary vocab_;
  std::unordered_map<TokenId, std::string> idsToTokens_;
  BasicTokenizer basicTokenizer_;
  WordpieceTokenizer wordpieceTokenizer_;
  bool tokenizeChineseChars_;
  std::optional<std::string> bosToken_, eosToken_;
  std::optional<TokenId> bosTokenId_, eosTokenId_;
  bool fuseUnknownTokens_;
};

}  // namespace tokenizers
