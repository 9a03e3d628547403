#pragma once
// The tokenizer for "LlamaTokenizer" configurations built from configuration
// values: its post-processor follows "add_bos_token"/"add_eos_token", and in
// non-legacy mode a Metaspace pre-tokenizer replaces the file's normaliser
// and pre-tokenizer, the word-start mark being put in front of the text here.

#include <optional>

#include "Sources/Tokenizers/PreTrainedTokenizer.h"

namespace tokenizers {

class LlamaPreTrainedTokenizer final : public PreTrainedTokenizer {
 public:
  LlamaPreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, bool strict);

  std::vector<std::string> tokenize(std::string_view text) const override;
  bool isLegacy() const { return isLegacy_; }

 private:
  bool isLegacy_;
};

// The TemplateProcessing configuration for the bos/eos flags; absent when
// `processorConfig` already is one. Throws TokenizerError::mismatchedConfig.
std::optional<Config> maybeUpdatePostProcessor(const Config& tokenizerConfig, const Config& processorConfig);

}  // namespace tokenizers
