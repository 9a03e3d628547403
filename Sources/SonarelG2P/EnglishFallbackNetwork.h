#pragma once
// The neural fallback of the English phonemizer: a small BART encoder-decoder
// that spells an unknown word's characters as phonemes by greedy decoding.
// The network is tiny, so it runs on plain float loops; it keeps no state
// between calls and may serve many threads.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sources/SonarelG2P/EnglishG2P.h"

namespace platform::json {
class Value;
}

namespace sonarel {

struct BARTConfig {
  double activationDropout = 0;
  std::string activationFunction;
  std::vector<std::string> architectures;
  double attentionDropout = 0;
  std::int64_t bosTokenId = 0;
  double classifierDropout = 0;
  std::int64_t dModel = 0;
  std::int64_t decoderAttentionHeads = 0;
  std::int64_t decoderFFNDim = 0;
  double decoderLayerDrop = 0;
  std::int64_t decoderLayers = 0;
  std::int64_t decoderStartTokenId = 0;
  double dropout = 0;
  std::int64_t encoderAttentionHeads = 0;
  std::int64_t encoderFFNDim = 0;
  double encoderLayerDrop = 0;
  std::int64_t encoderLayers = 0;
  std::int64_t eosTokenId = 0;
  std::int64_t forcedEosTokenId = 0;
  std::string graphemeChars;
  std::map<std::string, std::string> id2label;
  double initStd = 0;
  bool isEncoderDecoder = false;
  std::map<std::string, std::int64_t> label2id;
  std::int64_t maxPositionEmbeddings = 0;
  std::string modelType;
  std::int64_t numHiddenLayers = 0;
  std::int64_t padTokenId = 0;
  std::string phonemeChars;
  bool scaleEmbedding = false;
  std::string torchDType;
  std::string transformersVersion;
  bool useCache = false;
  std::int64_t vocabSize = 0;

  // Every key is required; a missing key or a wrong type gives nullopt.
  static std::optional<BARTConfig> decode(std::string_view json);
  std::string encode() const;
};

class FallbackLoadError : public std::exception {
 public:
  enum class Kind { configNotFound, weightsNotFound, invalidModel };
  FallbackLoadError(Kind kind, std::filesystem::path directory, std::string detail = {});
  Kind kind() const { return kind_; }
  const std::filesystem::path& url() const { return directory_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::filesystem::path directory_;
  std::string description_;
};

// A float tensor read from a safetensors file (F32, F16 or BF16 on disk).
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};
// Throws std::runtime_error with a plain message on a malformed file.
std::unordered_map<std::string, FloatTensor> loadSafetensorsAsFloat(const std::filesystem::path& file);

namespace detail {
struct BARTWeights;
}

class EnglishFallbackNetwork final : public G2PFallback {
 public:
  EnglishFallbackNetwork(bool british, const std::filesystem::path& directory);
  ~EnglishFallbackNetwork() override;

  std::pair<std::string, int> spell(const MToken& token) const override;

  // Greedy decoding from bos; ids without the stop id, or ending in it when maxLength ran out.
  std::vector<std::int32_t> generate(const std::vector<std::int64_t>& inputIds, int maxLength) const;
  // bos, one id per character (3 when unknown), eos; cut to what the position tables embed.
  std::vector<std::int64_t> graphemesToTokens(std::string_view word) const;
  std::string tokensToPhonemes(const std::vector<std::int32_t>& ids) const;

  const BARTConfig& configuration() const { return configuration_; }
  bool british() const { return british_; }

 private:
  BARTConfig configuration_;
  std::unique_ptr<detail::BARTWeights> model_;
  std::unordered_map<std::string, std::int64_t> graphemeToToken_;
  std::unordered_map<std::int64_t, std::string> tokenToPhoneme_;
  bool british_;
};

}  // namespace sonarel
