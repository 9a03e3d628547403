#pragma once
// The diffusion language model's configuration, its checkpoint filter and the
// unmasking schedule of block diffusion decoding: how many masked positions
// each denoising step fills, and which.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"

namespace orvane {

struct NemotronLabsDiffusionConfiguration {
  std::string modelType = "nemotron_labs_diffusion";
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  int kvHeads = 0;
  std::optional<int> headDimensions;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  std::optional<int> maxPositionEmbeddings;
  float ropeTheta = 1000000.0f;
  std::optional<std::map<std::string, StringOrNumber>> ropeParameters;
  bool attentionBias = false;
  bool mlpBias = false;
  int maskTokenId = 100;
  int blockSize = 32;  // carried; decoding takes its block length as an argument
  std::string dlmParadigm = "bidirectional";
  std::optional<int> slidingWindow;
  float attentionDropout = 0.0f;

  // head_dim, else hidden_size / num_attention_heads.
  int resolvedHeadDimensions() const;
  // Refuses (ModelFactoryError::invalidConfiguration, naming the key) sizes
  // no encoder has and a rotary block no rotary layer can be built from.
  void validate() const;

  // Throws DecodingError for missing or mistyped keys.
  static NemotronLabsDiffusionConfiguration decode(const JSONReader& reader);
  static NemotronLabsDiffusionConfiguration decode(std::string_view configJSON);
  platform::json::Value encode() const;
};

// One still-masked position of the current block (0 = its first position)
// with its predicted token and score.
struct UnmaskingCandidate {
  std::int64_t pos = 0;
  float score = 0;
  std::int32_t token = 0;
  friend bool operator==(const UnmaskingCandidate&, const UnmaskingCandidate&) = default;
};

// maskCount spread over `steps` denoising steps: counts differing by at most
// one, the larger first, summing to maskCount. No steps give an empty list; a
// negative count is taken as none.
std::vector<int> numTransferTokensPerStep(int maskCount, int steps);

// Descending score, stable: equal scores keep their (position) order; a NaN
// score ranks below every number.
void sortUnmaskingCandidates(std::vector<UnmaskingCandidate>& candidates);

// The candidates one scheduled step unmasks: the first min(count, size) after sorting.
std::vector<UnmaskingCandidate> scheduledUnmasking(std::vector<UnmaskingCandidate> candidates, int count);

// The checkpoint filter of the diffusion model: drops precomputed rotary
// frequencies ("rotary_emb.inv_freq" anywhere in the key) and every key
// beginning "base_model."; the rest pass unchanged.
WeightMap filterDiffusionWeights(WeightMap weights);

}  // namespace orvane
