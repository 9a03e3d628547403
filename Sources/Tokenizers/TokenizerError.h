#pragma once
// Errors of the tokenizer library. what() is the fixed English description.

#include <stdexcept>
#include <string>

namespace tokenizers {

class TokenizerError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedTokenizer,
    chatTemplate,
    tooLong,
    mismatchedConfig,
    missingConfig,
    missingTokenizerClassInConfig,
    missingVocab,
    malformedVocab,
    missingChatTemplate,
  };

  static TokenizerError unsupportedTokenizer(const std::string& className);
  static TokenizerError chatTemplate(const std::string& text);
  static TokenizerError tooLong(const std::string& text);
  static TokenizerError mismatchedConfig(const std::string& text);
  static TokenizerError missingConfig();
  static TokenizerError missingTokenizerClassInConfig();
  static TokenizerError missingVocab();
  static TokenizerError malformedVocab();
  static TokenizerError missingChatTemplate();

  Kind kind() const { return kind_; }

 private:
  TokenizerError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

// A tokenizer.json whose normalizer, pre-tokenizer, decoder or post-processor
// cannot be built ("Unsupported Decoder type: X", "No decoders in Sequence", ...).
// The tokenizer that asked for the component is not built.
class TokenizerConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tokenizers
