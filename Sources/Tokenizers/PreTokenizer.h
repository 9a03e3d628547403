#pragma once
// Pre-tokenizers cut a normalised section into words for the tokenizing
// model; built from the "pre_tokenizer" member of tokenizer.json. Immutable,
// shareable between threads; every expression is compiled once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Text/Regex.h"
#include "Sources/Tokenizers/StringSplitting.h"

namespace tokenizers {

class Config;

struct PreTokenizerOptions {
  bool firstSection = false;  // the text is the first section of the input
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options) const = 0;
  // Each text in turn, results concatenated.
  virtual std::vector<std::string> preTokenize(const std::vector<std::string>& texts,
                                               PreTokenizerOptions options) const;
  std::vector<std::string> operator()(std::string_view text, PreTokenizerOptions options = {}) const {
    return preTokenize(text, options);
  }
};

using PreTokenizerPtr = std::shared_ptr<const PreTokenizer>;

struct PreTokenizerFactory {
  // Null for a null configuration or one without a string "type".
  // Throws TokenizerConfigurationError.
  static PreTokenizerPtr fromConfig(const Config& config);
};

class PreTokenizerSequence final : public PreTokenizer {
 public:
  explicit PreTokenizerSequence(const Config& config);
  using PreTokenizer::preTokenize;
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options) const override;

 private:
  std::vector<PreTokenizerPtr> preTokenizers_;
};

// Byte-level pre-tokenizer. With add_prefix_space, one space is put in front of
// the section (when it does not start with one) before it is cut.
class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  explicit ByteLevelPreTokenizer(const Config& config);
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options) const override;
  std::vector<std::string> preTokenize(const std::vector<std::string>& texts,
                                       PreTokenizerOptions options) const override;

  bool addPrefixSpace() const { return addPrefixSpace_; }
  bool trimOffsets() const { return trimOffsets_; }
  bool useRegex() const { return useRegex_; }

 private:
  bool addPrefixSpace_, trimOffsets_, useRegex_;
};

// Matches of one fixed expression; the text between matches is dropped.
class RegexMatchPreTokenizer : public PreTokenizer {
 public:
  using PreTokenizer::preTokenize;
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options) const override;

 protected:
  explicit RegexMatchPreTokenizer(const platform::Regex& regex) : regex_(&regex) {}

 private:
  const platform::Regex* regex_;
};

class PunctuationPreTokenizer final : public RegexMatchPreTokenizer {
 public:
  explicit PunctuationPreTokenizer(const Config& config);
};

class DigitsPreTokenizer final : public RegexMatchPreTokenizer {
 public:
  explicit DigitsPreTokenizer(const Config& config);
};

// Words and runs of other non-space characters: "Hello, world!" gives
// "Hello", ",", "world", "!".
class WhitespacePreTokenizer final : public RegexMatchPreTokenizer {
 public:
  explicit WhitespacePreTokenizer(const Config& config);
};

// Runs of non-space characters.
class WhitespaceSplitPreTokenizer final : public RegexMatchPreTokenizer {
 public:
  explicit WhitespaceSplitPreTokenizer(const Config& config);
};

class BertPreTokenizer final : public RegexMatchPreTokenizer {
 public:
  explicit BertPreTokenizer(const Config& config);
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  explicit SplitPreTokenizer(const Config& config);
  using PreTokenizer::preTokenize;
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options) const override;

 private:
  std::optional<platform::Regex> regex_;
  std::optional<std::string> literal_;
  bool invert_ = false;
  SplitDelimiterBehavior behavior_ = SplitDelimiterBehavior::isolated;
};

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  enum class PrependScheme { first, never, always };

  explicit MetaspacePreTokenizer(const Config& config);
  using PreTokenizer::preTokenize;
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options) const override;

  PrependScheme prependScheme() const { return prependScheme_; }
  bool addPrefixSpace() const { return addPrefixSpace_; }

 private:
  bool addPrefixSpace_;
  std::string replacement_, stringReplacement_;
  PrependScheme prependScheme_;
};

// The fixed expressions, compiled once per process.
namespace detail {
const platform::Regex& byteLevelPreTokenizeRegex();
}

}  // namespace tokenizers
