/*
 * Shared logic for the vocabulary models: batch token/id conversions built on each model's
 * single-item virtual lookups, a table that maps a tokenizer class name to a model family, and a
 * factory that builds the concrete model for that family. The family that knownTokenizer returns
 * is the value make switches on. make hands the same configs and added-token ids to every model's
 * constructor.
 */
#include "Sources/Tokenizers/PreTrainedTokenizerModel.h"

#include <array>
#include <utility>

#include "Sources/Tokenizers/BPETokenizer.h"
#include "Sources/Tokenizers/Config.h"
#include "Sources/Tokenizers/T5Tokenizer.h"
#include "Sources/Tokenizers/WordPieceTokenizer.h"

namespace tokenizers {

// Each token of tokenize(word) is looked up on its own. A token with no id is dropped, so out can
// grow by fewer entries than there are tokens.
void TokenizingModel::appendIds(std::string_view word, std::vector<TokenId>& out) const {
  for (const std::string& token : tokenize(word))
    if (auto id = convertTokenToId(token)) out.push_back(*id);
}

// The output keeps one slot per input, in input order, with an empty optional where the model has
// no id. The ids-to-tokens version below does the same.
std::vector<std::optional<TokenId>> TokenizingModel::convertTokensToIds(const std::vector<std::string>& tokens) const {
  std::vector<std::optional<TokenId>> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back(convertTokenToId(t));
  return out;
}

std::vector<std::optional<std::string>> TokenizingModel::convertIdsToTokens(const std::vector<TokenId>& ids) const {
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  for (TokenId id : ids) out.push_back(convertIdToToken(id));
  return out;
}

std::optional<TokenizingModelClass> TokenizerModel::knownTokenizer(std::string_view className) {
  using C = TokenizingModelClass;
  // Matching is exact and case-sensitive, so spelling variants such as the two DistilBERT names
  // each need their own entry.
  static constexpr std::array<std::pair<std::string_view, C>, 18> table = {{
      {"BertTokenizer", C::bert},
      {"CodeGenTokenizer", C::bpe},
      {"CodeLlamaTokenizer", C::bpe},
      {"CohereTokenizer", C::bpe},
      {"DistilbertTokenizer", C::bert},
      {"DistilBertTokenizer", C::bert},
      {"FalconTokenizer", C::bpe},
      {"GemmaTokenizer", C::bpe},
      {"GPT2Tokenizer", C::bpe},
      {"LlamaTokenizer", C::bpe},
      {"RobertaTokenizer", C::bpe},
      {"T5Tokenizer", C::t5},
      {"TokenizersBackend", C::bpe},
      {"PreTrainedTokenizer", C::bpe},
      {"Qwen2Tokenizer", C::bpe},
      {"WhisperTokenizer", C::bpe},
      {"XLMRobertaTokenizer", C::unigram},
      {"Xlm-RobertaTokenizer", C::unigram},
  }};
  for (const auto& [name, c] : table)
    if (name == className) return c;
  return std::nullopt;
}

TokenizingModelPtr TokenizerModel::make(TokenizingModelClass modelClass, const Config& tokenizerConfig,
                                        const Config& tokenizerData, const AddedTokenIds& addedTokens) {
  switch (modelClass) {
    case TokenizingModelClass::bpe:
      return std::make_shared<BPETokenizer>(tokenizerConfig, tokenizerData, addedTokens);
    case TokenizingModelClass::unigram:
      return std::make_shared<UnigramTokenizer>(tokenizerConfig, tokenizerData, addedTokens);
    case TokenizingModelClass::t5:
      return std::make_shared<T5Tokenizer>(tokenizerConfig, tokenizerData, addedTokens);
    case TokenizingModelClass::bert:
      return std::make_shared<BertTokenizer>(tokenizerConfig, tokenizerData, addedTokens);
  }
  // Reached only for a value outside the four enumerators.
  return nullptr;
}

// A "content" string inside the value takes precedence; otherwise the value itself is read as
// text.
std::optional<std::string> detail::tokenText(const Config& value) {
  if (auto content = value["content"].string()) return content;
  return value.string();
}

}  // namespace tokenizers
