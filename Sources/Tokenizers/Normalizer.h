#pragma once
// Normalizers rewrite a section of input text before it is pre-tokenized;
// built from the "normalizer" member of tokenizer.json. Immutable, shareable
// between threads.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Text/Regex.h"

namespace tokenizers {

class Config;

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string_view text) const = 0;
  std::string operator()(std::string_view text) const { return normalize(text); }
};

using NormalizerPtr = std::shared_ptr<const Normalizer>;

struct NormalizerFactory {
  // Null for a null configuration or one without a string "type".
  // Throws TokenizerConfigurationError.
  static NormalizerPtr fromConfig(const Config& config);
};

// Search-and-replace pattern shared by the Replace normalizer and decoder.
struct StringReplacePattern {
  struct Regexp {
    platform::Regex regexp;
    std::string replacement;  // a template: "$1" inserts group 1
  };
  struct String {
    std::string pattern;  // found by literal search
    std::string replacement;
  };
  std::variant<Regexp, String> value;

  std::string replace(std::string_view text) const;
  // From a Replace configuration ("content" and "pattern" with "String" or
  // "Regex"); absent without "content" or a usable pattern. Throws
  // TokenizerConfigurationError for a "Regex" that does not compile.
  static std::optional<StringReplacePattern> from(const Config& config);
};

class NormalizerSequence final : public Normalizer {
 public:
  explicit NormalizerSequence(const Config& config);
  std::string normalize(std::string_view text) const override;
  const std::vector<NormalizerPtr>& normalizers() const { return normalizers_; }

 private:
  std::vector<NormalizerPtr> normalizers_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(const Config& config);
  std::string normalize(std::string_view text) const override;

 private:
  std::string prepend_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  explicit ReplaceNormalizer(const Config& config);
  std::string normalize(std::string_view text) const override;

 private:
  std::optional<StringReplacePattern> pattern_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  explicit LowercaseNormalizer(const Config&) {}
  std::string normalize(std::string_view text) const override;
};

class NFDNormalizer final : public Normalizer {
 public:
  explicit NFDNormalizer(const Config&) {}
  std::string normalize(std::string_view text) const override;
};

class NFCNormalizer final : public Normalizer {
 public:
  explicit NFCNormalizer(const Config&) {}
  std::string normalize(std::string_view text) const override;
};

class NFKDNormalizer final : public Normalizer {
 public:
  explicit NFKDNormalizer(const Config&) {}
  std::string normalize(std::string_view text) const override;
};

class NFKCNormalizer final : public Normalizer {
 public:
  explicit NFKCNormalizer(const Config&) {}
  std::string normalize(std::string_view text) const override;
};

class BertNormalizer final : public Normalizer {
 public:
  explicit BertNormalizer(const Config& config);
  std::string normalize(std::string_view text) const override;

  bool shouldCleanText() const { return shouldCleanText_; }
  bool shouldHandleChineseChars() const { return shouldHandleChineseChars_; }
  bool shouldStripAccents() const { return shouldStripAccents_; }
  bool shouldLowercase() const { return shouldLowercase_; }

 private:
  bool shouldCleanText_, shouldHandleChineseChars_, shouldStripAccents_, shouldLowercase_;
};

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(const Config&) {}
  std::string normalize(std::string_view text) const override;
};

// Removes nonspacing marks (Mn) after canonical decomposition; the result
// stays decomposed, so a Sequence of NFD and StripAccents strips accents.
class StripAccentsNormalizer final : public Normalizer {
 public:
  explicit StripAccentsNormalizer(const Config&) {}
  std::string normalize(std::string_view text) const override;
};

class StripNormalizer final : public Normalizer {
 public:
  explicit StripNormalizer(const Config& config);
  std::string normalize(std::string_view text) const override;

 private:
  bool leftStrip_, rightStrip_;
};

namespace detail {
// Shared by the Bert normalizer and pre-tokenizer.
std::string stripNonspacingMarks(std::string_view decomposed);
std::string_view trimWhitespaceCharacters(std::string_view text, bool left, bool right);
}  // namespace detail

}  // namespace tokenizers
