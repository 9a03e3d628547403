#pragma once
// Sub-records of config.json shared by the StyleTTS2-family models: the
// ALBERT text encoder ("plbert") and the iSTFT vocoder ("istftnet").

#include <cstdint>
#include <vector>

#include "Platform/JSON/Value.h"

namespace orvane {
class JSONReader;
}

namespace sonarel {

struct PLBertConfig {
  std::int64_t numHiddenLayers = 0;
  std::int64_t numAttentionHeads = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t maxPositionEmbeddings = 0;
  std::int64_t embeddingSize = 128;
  std::int64_t innerGroupNum = 1;
  std::int64_t numHiddenGroups = 1;
  float hiddenDropoutProb = 0.1f;
  float attentionProbsDropoutProb = 0.1f;
  std::int64_t typeVocabSize = 2;
  float layerNormEps = 1e-12f;

  static PLBertConfig decode(const orvane::JSONReader& reader);
  // Throws a decoding error for what the encoder cannot run (heads not
  // dividing the width, group counts out of range, non-positive sizes).
  void validate(const orvane::JSONReader& reader) const;
};

struct ISTFTNetConfig {
  std::vector<std::int64_t> resblockKernelSizes;
  std::vector<std::int64_t> upsampleRates;
  std::int64_t upsampleInitialChannel = 0;
  std::vector<std::vector<std::int64_t>> resblockDilationSizes;
  std::vector<std::int64_t> upsampleKernelSizes;
  std::int64_t genIstftNFft = 0;
  std::int64_t genIstftHopSize = 0;

  static ISTFTNetConfig decode(const orvane::JSONReader& reader);
  platform::json::Value encode() const;
  // Throws a decoding error for what the generator cannot run (odd FFT size,
  // a hop that does not divide it, fewer kernel sizes than rates, ...).
  void validate(const orvane::JSONReader& reader) const;
};

}  // namespace sonarel
