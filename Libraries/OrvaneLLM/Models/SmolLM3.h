#pragma once
// SmolLM3: the pre-norm decoder where a chosen subset of layers attends
// without positional encoding (NoPE layers), with an optional head width and
// key/value head count, switchable biases and a head tied by default.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneLLM/LLMModel.h"
#include "Libraries/OrvaneLLM/Models/DecoderPattern.h"

namespace mx::nn {
class Linear;
class Embedding;
class RMSNorm;
}  // namespace mx::nn

namespace orvane {

struct SmolLM3Configuration {
  std::string modelType = "smollm3";
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  std::optional<int> headDimensions;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  std::optional<int> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;  // carried, not used: every rotary layer is plain
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;
  int noRopeLayerInterval = 4;
  // One entry per layer: 0 marks a layer without rotary positions.
  std::vector<int> noRopeLayers;

  // Entry i is 0 when i + 1 is a multiple of the interval, else 1. A
  // non-positive interval is refused before any list is made.
  static std::vector<int> derivedNoRopeLayers(int layers, int interval);

  // head_dim, else hidden_size / num_attention_heads.
  int resolvedHeadDimensions() const;

  // Throws DecodingError for missing or mistyped keys, then validates.
  static SmolLM3Configuration decode(const JSONReader& reader);
  static SmolLM3Configuration decode(std::string_view configJSON);
  platform::json::Value encode() const;
  // ModelFactoryError::invalidConfiguration for sizes no model has.
  void validate() const;
};

class SmolLM3Attention : public mx::nn::Module {
 public:
  explicit SmolLM3Attention(const SmolLM3Configuration& args);
  // x: [B, L, hidden] -> [B, L, hidden]
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "SmolLM3Attention"; }

  int attentionHeads, kvHeads;
  float scale;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<RoPELayer> rope;  // a plain rotary layer, or the model's shared NoPE

 private:
  FusedProjections qkv_{{&wq, &wk, &wv}};
};

using SmolLM3MLP = GatedMLP;

class SmolLM3TransformerBlock : public mx::nn::Module {
 public:
  explicit SmolLM3TransformerBlock(const SmolLM3Configuration& args);
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "SmolLM3TransformerBlock"; }

  std::shared_ptr<SmolLM3Attention> attention;
  std::shared_ptr<SmolLM3MLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class SmolLM3ModelInner : public mx::nn::Module {
 public:
  explicit SmolLM3ModelInner(const SmolLM3Configuration& args);
  // tokens: [B, L] -> hidden states after the final norm [B, L, hidden].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache);
  std::string name() const override { return "SmolLM3ModelInner"; }

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<SmolLM3TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class SmolLM3Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit SmolLM3Model(const SmolLM3Configuration& configuration);

  using LanguageModel::operator();
  // tokens: [B, L] -> logits [B, L, V]; one cache per layer.
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache) override;
  using BaseLanguageModel::sanitize;
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::ModulePtr> loraLayers() const override;
  std::string name() const override { return "SmolLM3Model"; }

  int vocabularySize() const { return vocabularySize_; }
  const SmolLM3Configuration& configuration() const { return configuration_; }

  std::shared_ptr<SmolLM3ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  int vocabularySize_;
  std::vector<int> kvHeads_;
  SmolLM3Configuration configuration_;
};

}  // namespace orvane
