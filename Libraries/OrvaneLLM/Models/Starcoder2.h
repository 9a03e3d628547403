#pragma once
// StarCoder2: the classic pre-norm transformer on the decoder pattern: layer
// norms with weight and bias, a two-layer exact-GELU feed-forward, a bias on
// every linear but the head, grouped key/value heads and plain rotary
// positions over the whole cached sequence.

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

struct Starcoder2Configuration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  int kvHeads = 0;
  int maxPositionEmbeddings = 16384;  // carried; nothing is windowed or cut
  float normEpsilon = 0.00001f;
  std::string normType = "layer_norm";  // carried; the norms are always layer norms
  int vocabularySize = 49152;
  float ropeTheta = 100000.0f;
  bool tieWordEmbeddings = true;

  // hidden_size / num_attention_heads.
  int headDimensions() const { return hiddenSize / attentionHeads; }
  // ModelFactoryError::invalidConfiguration for sizes no model has.
  void validate() const;

  static Starcoder2Configuration decode(const JSONReader& reader);
  static Starcoder2Configuration decode(std::string_view configJSON);
  platform::json::Value encode() const;
};

class Starcoder2Attention : public mx::nn::Module {
 public:
  explicit Starcoder2Attention(const Starcoder2Configuration& args);
  // x: [B, L, hidden] -> [B, L, hidden]
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "Starcoder2Attention"; }

  int attentionHeads, kvHeads;
  float scale;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<RoPELayer> rope;

 private:
  FusedProjections qkv_{{&wq, &wk, &wv}};
};

class Starcoder2MLP : public mx::nn::Module {
 public:
  Starcoder2MLP(int dimensions, int hiddenDimensions);
  // c_proj(gelu(c_fc(x))), the erf form of GELU.
  mx::array operator()(const mx::array& x);
  std::string name() const override { return "Starcoder2MLP"; }

  std::shared_ptr<mx::nn::Linear> cFc, cProj;
};

class Starcoder2TransformerBlock : public mx::nn::Module {
 public:
  explicit Starcoder2TransformerBlock(const Starcoder2Configuration& args);
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "Starcoder2TransformerBlock"; }

  std::shared_ptr<Starcoder2Attention> attention;
  std::shared_ptr<Starcoder2MLP> mlp;
  std::shared_ptr<mx::nn::LayerNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Starcoder2ModelInner : public mx::nn::Module {
 public:
  explicit Starcoder2ModelInner(const Starcoder2Configuration& args);
  // tokens: [B, L] -> hidden states after the final norm [B, L, hidden].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache);
  std::string name() const override { return "Starcoder2ModelInner"; }

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Starcoder2TransformerBlock>> layers;
  std::shared_ptr<mx::nn::LayerNorm> norm;
};

class Starcoder2Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Starcoder2Model(const Starcoder2Configuration& configuration);

  using LanguageModel::operator();
  // tokens: [B, L] -> logits [B, L, V].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache) override;
  using BaseLanguageModel::sanitize;
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::ModulePtr> loraLayers() const override;
  std::string name() const override { return "Starcoder2Model"; }

  int vocabularySize() const { return vocabularySize_; }
  bool tieWordEmbeddings() const { return tieWordEmbeddings_; }

  std::shared_ptr<Starcoder2ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  int vocabularySize_;
  std::vector<int> kvHeads_;
  bool tieWordEmbeddings_;
};

}  // namespace orvane
