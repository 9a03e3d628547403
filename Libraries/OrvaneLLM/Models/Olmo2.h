#pragma once
// OLMo 2: the decoder pattern post-normalised (each sub-layer's output is
// RMS-normed before it joins the residual, nothing in front), with queries
// and keys RMS-normed over their whole projected width before the head
// split, a rotary layer from the scaling block and switchable biases.

#include <map>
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

struct Olmo2Configuration {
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
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;

  // head_dim, else hidden_size / num_attention_heads.
  int resolvedHeadDimensions() const;
  // ModelFactoryError::invalidConfiguration for sizes no model has and a
  // scaling block no rotary layer is built from.
  void validate() const;

  static Olmo2Configuration decode(const JSONReader& reader);
  static Olmo2Configuration decode(std::string_view configJSON);
  platform::json::Value encode() const;
};

class Olmo2Attention : public mx::nn::Module {
 public:
  explicit Olmo2Attention(const Olmo2Configuration& args);
  // The OLMo attention from its sizes and rotary layer (OLMo 3 builds on it).
  Olmo2Attention(int hiddenSize, int heads, int kvHeads, int headDim, float rmsNormEps, bool bias,
                 std::shared_ptr<RoPELayer> rope);
  // x: [B, L, hidden] -> [B, L, hidden]
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "Olmo2Attention"; }

  int nHeads, nKVHeads, headDim;
  float scale;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;  // over heads x head width
  std::shared_ptr<RoPELayer> rope;

 private:
  FusedProjections qkv_{{&wq, &wk, &wv}};
};

using Olmo2MLP = GatedMLP;

class Olmo2TransformerBlock : public mx::nn::Module {
 public:
  explicit Olmo2TransformerBlock(const Olmo2Configuration& args);
  Olmo2TransformerBlock(std::shared_ptr<Olmo2Attention> attention, std::shared_ptr<Olmo2MLP> mlp, int hiddenSize,
                        float rmsNormEps);
  // h = x + norm(attention(x)); out = h + norm(mlp(h)).
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "Olmo2TransformerBlock"; }

  std::shared_ptr<Olmo2Attention> attention;
  std::shared_ptr<Olmo2MLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> postAttentionLayerNorm, postFeedforwardLayerNorm;
};

class Olmo2ModelInner : public mx::nn::Module {
 public:
  explicit Olmo2ModelInner(const Olmo2Configuration& args);
  // tokens: [B, L] -> hidden states after the final norm [B, L, hidden].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache);
  std::string name() const override { return "Olmo2ModelInner"; }

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Olmo2TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class Olmo2Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Olmo2Model(const Olmo2Configuration& configuration);

  using LanguageModel::operator();
  // tokens: [B, L] -> logits [B, L, V].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache) override;
  using BaseLanguageModel::sanitize;
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::ModulePtr> loraLayers() const override;
  std::string name() const override { return "Olmo2Model"; }

  int vocabularySize() const { return vocabularySize_; }
  bool tieWordEmbeddings() const { return tieWordEmbeddings_; }

  std::shared_ptr<Olmo2ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  int vocabularySize_;
  std::vector<int> kvHeads_;
  bool tieWordEmbeddings_;
};

}  // namespace orvane
