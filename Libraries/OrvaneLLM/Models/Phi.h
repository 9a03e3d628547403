#pragma once
// Phi: parallel blocks (one layer norm feeds attention and feed-forward, both
// added to the residual together), affine layer norms, a bias on every
// linear, rotary positions on a leading fraction of each head, queries in
// float32 inside attention, a tanh-GELU feed-forward and a biased output head.

#include <memory>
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
class LayerNorm;
}  // namespace mx::nn

namespace orvane {

class RoPELayer;

struct PhiConfiguration {
  int maxPositionalEmbeddings = 0;  // carried; no module reads it
  int vocabularySize = 0;
  int hiddenSize = 0;
  int attentionHeads = 0;
  int hiddenLayers = 0;
  int kvHeads = 0;
  float partialRotaryFactor = 0;
  int intermediateSize = 0;
  float layerNormEps = 0;
  float ropeTheta = 10000.0f;

  int headDimensions() const { return hiddenSize / attentionHeads; }
  // partial_rotary_factor * head width in float32, truncated.
  int rotaryDimensions() const;
  // Refuses (ModelFactoryError::invalidConfiguration) sizes no model has.
  void validate() const;

  static PhiConfiguration decode(const JSONReader& reader);
  static PhiConfiguration decode(std::string_view configJSON);
  platform::json::Value encode() const;
};

class PhiAttention : public mx::nn::Module {
 public:
  explicit PhiAttention(const PhiConfiguration& args);
  // x: [B, L, D] -> [B, L, D]
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "PhiAttention"; }

  PhiConfiguration args;
  int heads, headDim;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, dense;
  std::shared_ptr<RoPELayer> rope;

 private:
  FusedProjections qkv_{{&wq, &wk, &wv}};
};

class PhiMLP : public mx::nn::Module {
 public:
  explicit PhiMLP(const PhiConfiguration& args);
  // fc2(gelu_tanh(fc1(x)))
  mx::array operator()(const mx::array& x);
  std::string name() const override { return "PhiMLP"; }

  std::shared_ptr<mx::nn::Linear> fc1, fc2;
};

class PhiDecoderLayer : public mx::nn::Module {
 public:
  explicit PhiDecoderLayer(const PhiConfiguration& args);
  // (attention(n) + mlp(n)) + x with n = input_layernorm(x).
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "PhiDecoderLayer"; }

  std::shared_ptr<PhiAttention> selfAttention;
  std::shared_ptr<mx::nn::LayerNorm> inputLayerNorm;
  std::shared_ptr<PhiMLP> mlp;
};

class PhiModelInner : public mx::nn::Module {
 public:
  explicit PhiModelInner(const PhiConfiguration& args);
  // tokens: [B, L] -> hidden states after the final norm [B, L, D]; the mask comes from the model.
  mx::array operator()(const mx::array& tokens, const ScaledDotProductAttentionMaskMode& mask,
                       const KVCacheList* cache);
  std::string name() const override { return "PhiModelInner"; }

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<PhiDecoderLayer>> layers;
  std::shared_ptr<mx::nn::LayerNorm> finalLayerNorm;
};

class PhiModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit PhiModel(const PhiConfiguration& configuration);

  using LanguageModel::operator();
  // tokens: [B, L] -> logits [B, L, V].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::ModulePtr> loraLayers() const override;
  std::string name() const override { return "PhiModel"; }

  int vocabularySize() const { return vocabularySize_; }

  std::shared_ptr<PhiModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  int vocabularySize_;
  std::vector<int> kvHeads_;
};

}  // namespace orvane
