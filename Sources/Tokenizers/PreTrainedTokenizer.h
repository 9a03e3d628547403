#pragma once
// The tokenizer every caller gets: added tokens split out first, then the
// normaliser, pre-tokenizer and tokenizing model per section, the
// post-processor's special tokens, and ids; decoding runs the decoder and the
// clean-up rules. Immutable after construction; any number of threads may
// encode and decode at once.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/JSON/Value.h"
#include "Sources/Tokenizers/AddedTokens.h"
#include "Sources/Tokenizers/Config.h"
#include "Sources/Tokenizers/PreTrainedTokenizerModel.h"

namespace tokenizers {

class Normalizer;
class PreTokenizer;
class PostProcessor;
class Decoder;
namespace detail {
class WordSplitScanner;
}

// Which template to render: a template text itself, or one of the named
// templates of the tokenizer configuration.
struct ChatTemplateArgument {
  enum class Kind { literal, name };
  Kind kind;
  std::string text;
  static ChatTemplateArgument literal(std::string text) { return {Kind::literal, std::move(text)}; }
  static ChatTemplateArgument name(std::string text) { return {Kind::name, std::move(text)}; }
};

// Chat messages and tool specifications are JSON values.
using ChatValues = std::vector<platform::json::Value>;
// Extra template variables, in order.
using ChatContext = std::vector<std::pair<std::string, platform::json::Value>>;

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  virtual std::vector<std::string> tokenize(std::string_view text) const = 0;
  virtual std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const = 0;
  std::vector<TokenId> encode(std::string_view text) const { return encode(text, true); }
  std::vector<TokenId> operator()(std::string_view text, bool addSpecialTokens = true) const {
    return encode(text, addSpecialTokens);
  }
  virtual std::string decode(std::span<const TokenId> tokens, bool skipSpecialTokens) const = 0;
  std::string decode(std::span<const TokenId> tokens) const { return decode(tokens, false); }

  virtual std::optional<TokenId> convertTokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> convertIdToToken(TokenId id) const = 0;
  std::vector<std::optional<TokenId>> convertTokensToIds(const std::vector<std::string>& tokens) const;
  std::vector<std::optional<std::string>> convertIdsToTokens(std::span<const TokenId> ids) const;

  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<TokenId> bosTokenId() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<TokenId> eosTokenId() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  virtual std::optional<TokenId> unknownTokenId() const = 0;

  virtual bool hasChatTemplate() const { return false; }

  // The rendered template, encoded without the post-processor's special tokens.
  // Throws TokenizerError (missingChatTemplate, chatTemplate) and the template
  // engine's errors.
  virtual std::vector<TokenId> applyChatTemplate(const ChatValues& messages,
                                                 const std::optional<ChatTemplateArgument>& chatTemplate,
                                                 bool addGenerationPrompt, bool truncation,
                                                 std::optional<std::int64_t> maxLength,
                                                 const std::optional<ChatValues>& tools,
                                                 const std::optional<ChatContext>& additionalContext) const = 0;
  std::vector<TokenId> applyChatTemplate(const ChatValues& messages) const {
    return applyChatTemplate(messages, std::nullopt, true, false, std::nullopt, std::nullopt, std::nullopt);
  }
  std::vector<TokenId> applyChatTemplate(const ChatValues& messages, const std::optional<ChatValues>& tools,
                                         const std::optional<ChatContext>& additionalContext = std::nullopt) const {
    return applyChatTemplate(messages, std::nullopt, true, false, std::nullopt, tools, additionalContext);
  }
  std::vector<TokenId> applyChatTemplate(const ChatValues& messages, const ChatTemplateArgument& chatTemplate) const {
    return applyChatTemplate(messages, chatTemplate, true, false, std::nullopt, std::nullopt, std::nullopt);
  }
  std::vector<TokenId> applyChatTemplate(const ChatValues& messages, std::string_view chatTemplate) const {
    return applyChatTemplate(messages, ChatTemplateArgument::literal(std::string(chatTemplate)));
  }
};

class PreTrainedTokenizer : public Tokenizer {
 public:
  // Throws TokenizerError or TokenizerConfigurationError.
  PreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, bool strict);
  ~PreTrainedTokenizer() override;

  std::vector<std::string> tokenize(std::string_view text) const override;
  using Tokenizer::encode;
  std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const override;
  using Tokenizer::decode;
  std::string decode(std::span<const TokenId> tokens, bool skipSpecialTokens) const override;

  std::optional<TokenId> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(TokenId id) const override;
  std::optional<std::string> bosToken() const override { return model_->bosToken(); }
  std::optional<TokenId> bosTokenId() const override { return model_->bosTokenId(); }
  std::optional<std::string> eosToken() const override { return model_->eosToken(); }
  std::optional<TokenId> eosTokenId() const override { return model_->eosTokenId(); }
  std::optional<std::string> unknownToken() const override { return model_->unknownToken(); }
  std::optional<TokenId> unknownTokenId() const override { return model_->unknownTokenId(); }
  bool fuseUnknownTokens() const { return model_->fuseUnknownTokens(); }

  bool hasChatTemplate() const override;
  using Tokenizer::applyChatTemplate;
  std::vector<TokenId> applyChatTemplate(const ChatValues& messages,
                                         const std::optional<ChatTemplateArgument>& chatTemplate,
                                         bool addGenerationPrompt, bool truncation,
                                         std::optional<std::int64_t> maxLength, const std::optional<ChatValues>& tools,
                                         const std::optional<ChatContext>& additionalContext) const override;
  // The rendered text alone.
  std::string renderChatTemplate(const ChatValues& messages, const std::optional<ChatTemplateArgument>& chatTemplate,
                                 bool addGenerationPrompt, const std::optional<ChatValues>& tools,
                                 const std::optional<ChatContext>& additionalContext) const;
  // Compiled templates by text, made once per tokenizer.
  std::size_t compiledTemplateCount() const;

  const TokenizingModel& model() const { return *model_; }
  const Config& tokenizerConfig() const { return tokenizerConfig_; }
  const std::unordered_map<std::string, TokenId>& specialTokens() const { return specialTokens_; }
  bool isAddedToken(std::string_view text) const;
  std::string cleanUp(std::string text) const;

 protected:
  // The general tokenization, for subclasses that adjust it.
  std::vector<std::string> tokenizeGeneral(std::string_view text) const;
  // Subclasses whose tokenize() differs turn off the direct id path.
  bool directEncode_ = true;

 private:
  struct Frame;
  struct TemplateCache;
  std::string chooseTemplate(const std::optional<ChatTemplateArgument>& chatTemplate, bool haveTools) const;
  void encodeDirect(std::string_view text, std::vector<TokenId>& ids) const;
  void encodeByteLevelSection(std::string_view section, std::vector<TokenId>& ids) const;
  void computeFrames();
  void recogniseByteLevelSplit(const Config& preTokenizer);

  TokenizingModelPtr model_;
  std::unordered_set<std::string> addedTokens_;
  std::size_t longestAddedToken_ = 0;
  std::unordered_map<std::string, TokenId> specialTokens_;
  std::unordered_set<TokenId> specialTokenIds_;
  AddedTokensMatcher addedTokensMatcher_;
  std::shared_ptr<const PreTokenizer> preTokenizer_;
  std::shared_ptr<const Normalizer> normalizer_;
  std::shared_ptr<const PostProcessor> postProcessor_;
  std::shared_ptr<const Decoder> decoder_;
  Config tokenizerConfig_;
  bool cleanUpTokenizationSpaces_ = true;
  // The post-processor's special tokens around one sequence, as ids, with and
  // without special tokens; absent when it rewrites the sequence itself.
  std::unique_ptr<Frame> frames_[2];
  // Set when the pre-tokenizer is the known byte-level split: words are then
  // cut by a scanner and byte-encoded in place.
  std::unique_ptr<detail::WordSplitScanner> byteLevelSplit_;
  bool asciiIsNormalized_ = false;  // the normaliser leaves ASCII text unchanged
  std::unique_ptr<TemplateCache> templates_;
};

}  // namespace tokenizers
