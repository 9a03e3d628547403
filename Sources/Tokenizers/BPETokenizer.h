#pragma once
// Byte-pair encoding over a ranked merge list. A word is cut into Unicode
// scalars and adjacent pieces merge lowest rank first (leftmost among equals);
// pieces the vocabulary lacks become "<0xXX>" byte tokens. Every piece is a
// substring of the word, so merging works on symbol numbers and byte ranges
// and builds no strings. Merged words are kept in a bounded cache.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sources/Tokenizers/PreTrainedTokenizerModel.h"

namespace tokenizers {

namespace detail {
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
}  // namespace detail


class BPETokenizer final : public TokenizingModel {
 public:
  // Throws TokenizerConfigurationError("BPETokenizer requires merges") or
  // TokenizerError::missingVocab.
  BPETokenizer(const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokenIds& addedTokens);
  ~BPETokenizer() override;

  std::vector<std::string> tokenize(std::string_view word) const override;
  void appendIds(std::string_view word, std::vector<TokenId>& out) const override;
  // The merged pieces of one word.
  std::vector<std::string> bpe(std::string_view word) const;
  // One "<0xXX>" token per UTF-8 byte.
  static std::vector<std::string> hexaEncode(std::string_view text);

  std::optional<TokenId> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(TokenId id) const override;

  std::optional<std::string> bosToken() const override { return bosToken_; }
  std::optional<TokenId> bosTokenId() const override { return bosTokenId_; }
  std::optional<std::string> eosToken() const override { return eosToken_; }
  std::optional<TokenId> eosTokenId() const override { return eosTokenId_; }
  std::optional<std::string> unknownToken() const override { return unknownToken_; }
  std::optional<TokenId> unknownTokenId() const override { return unknownTokenId_; }
  bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }
  bool ignoreMerges() const { return ignoreMerges_; }
  std::size_t vocabCount() const { return vocabCount_; }

 private:
  struct Piece {
    std::uint32_t symbol;  // noSymbol when the text is no vocabulary or merge string
    std::uint32_t begin, end;
  };
  static constexpr std::uint32_t noSymbol = 0xFFFFFFFFu;
  struct Merge {
    std::uint32_t rank;
    std::uint32_t result;
  };
  class WordCache;

  class SymbolTable;

  std::uint32_t symbolOf(std::string_view text) const;
  std::optional<TokenId> lookup(std::string_view token) const;
  // Merges `word` into `pieces` (reused scratch space).
  void merge(std::string_view word, std::vector<Piece>& pieces) const;
  // A kept piece's id, or absent when the piece falls back to byte tokens.
  std::optional<TokenId> keptId(const Piece& p) const;
  void appendMergedIds(std::string_view word, std::vector<TokenId>& out) const;

  // Every vocabulary and merge text, numbered; texts stay in the parsed file.
  std::unique_ptr<SymbolTable> symbols_;
  std::vector<TokenId> symbolIds_;                   // per symbol: vocabulary id or -1
  std::vector<std::uint32_t> idSymbols_;             // per id (dense ids): symbol or noSymbol
  std::unordered_map<TokenId, std::uint32_t> sparseIdSymbols_;
  std::size_t vocabCount_ = 0;
  std::array<std::uint32_t, 128> asciiSymbols_{};    // one-byte scalars
  std::vector<std::uint32_t> twoByteSymbols_;        // scalars U+0080..U+07FF
  class MergeTable;
  std::unique_ptr<MergeTable> merges_;  // (left symbol, right symbol) -> merge
  std::array<TokenId, 256> byteTokenIds_{};          // "<0xXX>" ids or -1

  std::optional<std::string> bosToken_, eosToken_, unknownToken_;
  std::optional<TokenId> bosTokenId_, eosTokenId_, unknownTokenId_;
  bool fuseUnknownTokens_ = false;
  bool ignoreMerges_ = false;
  std::unique_ptr<WordCache> cache_;
};

}  // namespace tokenizers
