#pragma once
// OpenELM: a pre-norm decoder with layer-wise scaling. Every layer has its own
// query heads, key/value heads and feed-forward width, derived from the layer
// count, the width and the head width; one fused qkv projection with per-head
// query/key norms, and a gated SiLU feed-forward with one fused input.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneLLM/LLMModel.h"

namespace mx::nn {
class Linear;
class Embedding;
class RMSNorm;
}  // namespace mx::nn

namespace orvane {

class RoPELayer;

struct OpenElmConfiguration {
  std::string modelType;
  int headDimensions = 0;
  int numTransformerLayers = 0;
  int modelDim = 0;
  int vocabularySize = 0;
  int ffnDimDivisor = 0;
  std::vector<int> numQueryHeads;  // per layer
  std::vector<int> kvHeads;        // per layer
  bool ffnWithGlu = true;          // carried; the feed-forward is always gated
  bool normalizeQkProjections = true;
  bool shareInputOutputLayers = true;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  int numGqaGroups = 4;
  std::vector<float> ffnMultipliers;  // per layer, always derived
  std::vector<float> qkvMultiplier = {0.5f, 1.0f};

  // Feed-forward width of a layer: makeDivisible(ffnMultipliers[layer] * modelDim, ffnDimDivisor).
  int ffnWidth(int layer) const;
  // Refuses (ModelFactoryError::invalidConfiguration, naming the key) sizes
  // no layer can be built from and per-layer lists that miss a layer.
  void validate() const;

  // Throws DecodingError for missing or mistyped keys and
  // ModelFactoryError::invalidConfiguration for sizes no model has.
  static OpenElmConfiguration decode(const JSONReader& reader);
  static OpenElmConfiguration decode(std::string_view configJSON);
  platform::json::Value encode() const;
};

// The nearest multiple of divisor to v, at least minValue (divisor when
// absent), one step up when rounding lost more than a tenth of v; float32
// arithmetic. Throws std::invalid_argument for a divisor below 1 or a result
// beyond the int range.
int makeDivisible(float v, int divisor, std::optional<float> minValue = std::nullopt);

// `count` values from a towards b (b the last when count > 1), fused
// multiply-add steps in float32, each rounded to two decimals.
std::vector<float> openElmMultipliers(float a, float b, int count);

class MultiHeadCausalAttention : public mx::nn::Module {
 public:
  MultiHeadCausalAttention(const OpenElmConfiguration& args, int layerId);
  // x: [B, L, D] -> [B, L, D]
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "MultiHeadCausalAttention"; }

  float scale;
  int heads, headDim, kvHeads;
  std::shared_ptr<mx::nn::Linear> qkvProj, outProj;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;  // absent without query/key normalisation
  std::shared_ptr<RoPELayer> rope;
};

class FeedForwardNetwork : public mx::nn::Module {
 public:
  FeedForwardNetwork(const OpenElmConfiguration& args, int layerId);
  // proj_2(silu(a) * b) with [a, b] = proj_1(x) split in halves.
  mx::array operator()(const mx::array& x);
  std::string name() const override { return "FeedForwardNetwork"; }

  std::shared_ptr<mx::nn::Linear> proj1, proj2;
};

class OpenELMTransformerDecoderLayer : public mx::nn::Module {
 public:
  OpenELMTransformerDecoderLayer(const OpenElmConfiguration& args, int layerId);
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "OpenELMTransformerDecoderLayer"; }

  std::shared_ptr<MultiHeadCausalAttention> attn;
  std::shared_ptr<FeedForwardNetwork> ffn;
  std::shared_ptr<mx::nn::RMSNorm> ffnNorm, attnNorm;
};

class OpenELMModelInner : public mx::nn::Module {
 public:
  explicit OpenELMModelInner(const OpenElmConfiguration& args);
  // tokens: [B, L] -> normed hidden states [B, L, D].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache);
  std::string name() const override { return "OpenELMModelInner"; }

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<OpenELMTransformerDecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class OpenELMModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit OpenELMModel(const OpenElmConfiguration& configuration);

  using LanguageModel::operator();
  // tokens: [B, L] -> logits [B, L, V].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::ModulePtr> loraLayers() const override;
  std::string name() const override { return "OpenELMModel"; }

  int vocabularySize() const { return vocabularySize_; }
  const OpenElmConfiguration& configuration() const { return configuration_; }

  std::shared_ptr<OpenELMModelInner> transformer;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent when the embedding is shared

 private:
  int vocabularySize_;
  std::vector<int> kvHeads_;
  OpenElmConfiguration configuration_;
};

}  // namespace orvane
