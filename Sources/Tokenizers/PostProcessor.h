/*
 * Declares the post-processor interface, its factory and the concrete processors. Each processor
 * takes the first sequence, an optional second one as a pointer, and a flag for special tokens,
 * and returns a new list of token strings. Callers build them through the factory, which returns
 * shared pointers to const objects.
 */
#pragma once
// Post-processors put a model's special tokens around encoded token strings
// and join a pair of sequences; built from the "post_processor" member of
// tokenizer.json. Immutable, shareable between threads.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tokenizers {

class Config;

using TokenStrings = std::vector<std::string>;

// This is the base of every post-processor; subclasses override postProcess only.
class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual TokenStrings postProcess(const TokenStrings& tokens, const TokenStrings* tokensPair,
                                   bool addSpecialTokens) const = 0;
  // The defaults mean a single sequence with special tokens added.
  TokenStrings operator()(const TokenStrings& tokens, const TokenStrings* tokensPair = nullptr,
                          bool addSpecialTokens = true) const {
    return postProcess(tokens, tokensPair, addSpecialTokens);
  }
};

using PostProcessorPtr = std::shared_ptr<const PostProcessor>;

struct PostProcessorFactory {
  // Null for a null configuration or one without a string "type".
  // Throws TokenizerConfigurationError.
  static PostProcessorPtr fromConfig(const Config& config);
};

class TemplateProcessing final : public PostProcessor {
 public:
  explicit TemplateProcessing(const Config& config);
  TokenStrings postProcess(const TokenStrings& tokens, const TokenStrings* tokensPair,
                           bool addSpecialTokens) const override;

 private:
  // One template item: a special token's text, or sequence A (0) / B (1).
  struct Item {
    enum class Kind { special, sequenceA, sequenceB, none } kind = Kind::none;
    std::string text;
  };
  static std::vector<Item> readItems(const std::vector<Config>& items);
  // single_ is used when no pair pointer is passed and pair_ whenever one is; each is kept in
  // configured order.
  std::vector<Item> single_, pair_;
};

class ByteLevelPostProcessor final : public PostProcessor {
 public:
  explicit ByteLevelPostProcessor(const Config&) {}
  TokenStrings postProcess(const TokenStrings& tokens, const TokenStrings* tokensPair,
                           bool addSpecialTokens) const override;
};

class RobertaProcessing final : public PostProcessor {
 public:
  explicit RobertaProcessing(const Config& config);
  TokenStrings postProcess(const TokenStrings& tokens, const TokenStrings* tokensPair,
                           bool addSpecialTokens) const override;

 private:
  // Each holds an (id, text) pair, and only the text is written to the output.
  std::pair<std::uint64_t, std::string> sep_, cls_;
  // trimOffset_ turns per-token trimming on, and addPrefixSpace_ picks which kind of trim is used.
  bool trimOffset_, addPrefixSpace_;
};

class BertProcessing final : public PostProcessor {
 public:
  explicit BertProcessing(const Config& config);
  TokenStrings postProcess(const TokenStrings& tokens, const TokenStrings* tokensPair,
                           bool addSpecialTokens) const override;

 private:
  std::pair<std::uint64_t, std::string> sep_, cls_;
};

class SequenceProcessing final : public PostProcessor {
 public:
  explicit SequenceProcessing(const Config& config);
  TokenStrings postProcess(const TokenStrings& tokens, const TokenStrings* tokensPair,
                           bool addSpecialTokens) const override;

 private:
  // Holds the stages in configured order; a null stage is never stored.
  std::vector<PostProcessorPtr> processors_;
};

}  // namespace tokenizers
