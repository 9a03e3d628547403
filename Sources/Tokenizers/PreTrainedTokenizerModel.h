#pragma once
// The vocabulary model inside a tokenizer (BPE, Unigram, WordPiece): one
// pre-tokenized word in, token strings out, and the token <-> id maps.
// Immutable after construction; any number of threads may use one at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tokenizers {

class Config;

using TokenId = std::int64_t;
// Added-token text to id, as the tokenizer collected it from "added_tokens".
using AddedTokenIds = std::unordered_map<std::string, TokenId>;

class TokenizingModel {
 public:
  virtual ~TokenizingModel() = default;

  virtual std::vector<std::string> tokenize(std::string_view word) const = 0;
  std::vector<std::string> operator()(std::string_view word) const { return tokenize(word); }

  // The ids of tokenize(word) appended to `out`, skipping tokens without an id.
  // Models override this where they can avoid making the token strings.
  virtual void appendIds(std::string_view word, std::vector<TokenId>& out) const;

  virtual std::optional<TokenId> convertTokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> convertIdToToken(TokenId id) const = 0;
  std::vector<std::optional<TokenId>> convertTokensToIds(const std::vector<std::string>& tokens) const;
  std::vector<std::optional<std::string>> convertIdsToTokens(const std::vector<TokenId>& ids) const;

  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<TokenId> bosTokenId() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<TokenId> eosTokenId() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  virtual std::optional<TokenId> unknownTokenId() const = 0;
  virtual bool fuseUnknownTokens() const = 0;
};

using TokenizingModelPtr = std::shared_ptr<const TokenizingModel>;

// The tokenizing-model classes a tokenizer_config.json can name.
enum class TokenizingModelClass { bpe, unigram, t5, bert };

struct TokenizerModel {
  // Class name (with "Fast" already removed) to model class; absent when unregistered.
  static std::optional<TokenizingModelClass> knownTokenizer(std::string_view className);
  // Builds the model; throws TokenizerError or TokenizerConfigurationError.
  static TokenizingModelPtr make(TokenizingModelClass modelClass, const Config& tokenizerConfig,
                                 const Config& tokenizerData, const AddedTokenIds& addedTokens);
};

namespace detail {
// "unk_token"-style value: a text, or an object's "content" text.
std::optional<std::string> tokenText(const Config& value);
}  // namespace detail

}  // namespace tokenizers
