#pragma once
// Decoders turn the token strings of one decode call back into text pieces;
// built from the "decoder" member of tokenizer.json. Immutable, shareable
// between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Sources/Tokenizers/Normalizer.h"

namespace tokenizers {

class Config;

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::vector<std::string> decode(const std::vector<std::string>& tokens) const = 0;
  std::vector<std::string> operator()(const std::vector<std::string>& tokens) const { return decode(tokens); }
};

using DecoderPtr = std::shared_ptr<const Decoder>;
using AddedTokenSet = std::unordered_set<std::string>;

struct DecoderFactory {
  // Null for a null configuration or one without a string "type". The added
  // tokens reach a top-level ByteLevel decoder only. Throws TokenizerConfigurationError.
  static DecoderPtr fromConfig(const Config& config, const AddedTokenSet* addedTokens = nullptr);
};

class DecoderSequence final : public Decoder {
 public:
  explicit DecoderSequence(const Config& config);
  std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

 private:
  std::vector<DecoderPtr> decoders_;
};

class WordPieceDecoder final : public Decoder {
 public:
  explicit WordPieceDecoder(const Config& config);
  std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

 private:
  std::string cleanupText(std::string text) const;
  std::string prefix_;
  bool cleanup_;
};

class ByteLevelDecoder final : public Decoder {
 public:
  explicit ByteLevelDecoder(const Config& config, const AddedTokenSet* addedTokens = nullptr);
  std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

 private:
  AddedTokenSet addedTokens_;
};

class ReplaceDecoder final : public Decoder {
 public:
  explicit ReplaceDecoder(const Config& config);
  std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

 private:
  std::optional<StringReplacePattern> pattern_;
};

class ByteFallbackDecoder final : public Decoder {
 public:
  explicit ByteFallbackDecoder(const Config&) {}
  std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;
};

class FuseDecoder final : public Decoder {
 public:
  explicit FuseDecoder(const Config&) {}
  std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;
};

class StripDecoder final : public Decoder {
 public:
  explicit StripDecoder(const Config& config);
  std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

 private:
  std::string content_;
  std::int64_t start_, stop_;
};

class MetaspaceDecoder final : public Decoder {
 public:
  explicit MetaspaceDecoder(const Config& config);
  std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

 private:
  bool addPrefixSpace_;
  std::string replacement_;
};

// Byte-level tokens joined and turned back into text; invalid UTF-8 becomes U+FFFD.
std::string convertTokensToString(const std::vector<std::string>& tokens);

// Up to `count` leading (trailing) characters equal to `character` removed.
std::string trimmingFromStart(std::string_view text, std::string_view character, std::int64_t count);
std::string trimmingFromEnd(std::string_view text, std::string_view character, std::int64_t count);

}  // namespace tokenizers
