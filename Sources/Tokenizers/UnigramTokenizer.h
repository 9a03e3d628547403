#pragma once
// SentencePiece unigram model: every piece has a log-probability score and a
// word is cut into the pieces with the highest total, found by a Viterbi
// search over a lattice of the pieces that start at each scalar position.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sources/Tokenizers/PreTrainedTokenizerModel.h"
#include "Sources/Tokenizers/Trie.h"

namespace tokenizers {

struct TokenLatticeNode {
  TokenId tokenId;
  std::int64_t startOffset;  // in scalars
  std::int64_t length;       // in scalars
  float score;
  std::int64_t prev = -1;  // index of the chosen predecessor in the lattice, -1 for none
  float backtraceScore = 0;
};

class TokenLattice {
 public:
  TokenLattice(std::size_t scalarCount, TokenId bosTokenId, TokenId eosTokenId);
  void insert(std::int64_t startOffset, std::int64_t length, float score, TokenId tokenId);
  // The best path's nodes in text order, boundary nodes left out; empty when
  // there is no complete path.
  std::vector<TokenLatticeNode> viterbi();

 private:
  std::size_t n_;
  std::vector<TokenLatticeNode> nodes_;
  std::vector<std::vector<std::uint32_t>> beginNodes_, endNodes_;
};

class UnigramTokenizer : public TokenizingModel {
 public:
  struct SentencePieceToken {
    std::string token;
    float score;
  };

  // Throws TokenizerError::missingVocab / malformedVocab.
  UnigramTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokenIds& addedTokens);

  std::vector<std::string> tokenize(std::string_view word) const override;
  std::optional<TokenId> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(TokenId id) const override;

  std::optional<std::string> bosToken() const override { return std::string(" "); }
  std::optional<TokenId> bosTokenId() const override { return bosTokenId_; }
  std::optional<std::string> eosToken() const override { return eosToken_; }
  std::optional<TokenId> eosTokenId() const override { return eosTokenId_; }
  std::optional<std::string> unknownToken() const override { return unknownPiece_.token; }
  std::optional<TokenId> unknownTokenId() const override { return unknownTokenId_; }
  bool fuseUnknownTokens() const override { return true; }

  float minScore() const { return minScore_; }
  float unknownTokenScore() const { return unknownPiece_.score; }

 private:
  std::vector<SentencePieceToken> vocab_;
  SentencePieceToken unknownPiece_;
  std::optional<TokenId> unknownTokenId_;
  float minScore_ = 999;
  std::unordered_map<std::string, TokenId> tokensToIds_;
  std::optional<TokenId> bosTokenId_, eosTokenId_;
  std::optional<std::string> eosToken_;
  Trie<char32_t> trie_;
};

}  // namespace tokenizers
