#pragma once
// Qwen 2 (also "acereason"): the plain pre-norm decoder with biased query,
// key and value projections, grouped key/value heads, rotary positions with
// an optional linear scaling, a gated SiLU feed-forward and an optional tied head.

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

struct Qwen2Configuration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  float ropeTheta = 1000000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;

  // hidden_size / num_attention_heads.
  int headDimensions() const;
  // 1 / factor for a "type": "linear" scaling, else 1.
  float rotaryScale() const;

  // Throws DecodingError for missing or mistyped keys, then validates.
  static Qwen2Configuration decode(const JSONReader& reader);
  static Qwen2Configuration decode(std::string_view configJSON);
  platform::json::Value encode() const;
  // ModelFactoryError::invalidConfiguration for sizes no model has.
  void validate() const;
};

class Qwen2Attention : public mx::nn::Module {
 public:
  explicit Qwen2Attention(const Qwen2Configuration& args);
  // x: [B, L, hidden] -> [B, L, hidden]
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "Qwen2Attention"; }

  int attentionHeads, kvHeads;
  float scale;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<RoPELayer> rope;

 private:
  FusedProjections qkv_{{&wq, &wk, &wv}};
};

using Qwen2MLP = GatedMLP;

class Qwen2TransformerBlock : public mx::nn::Module {
 public:
  explicit Qwen2TransformerBlock(const Qwen2Configuration& args);
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "Qwen2TransformerBlock"; }

  std::shared_ptr<Qwen2Attention> attention;
  std::shared_ptr<Qwen2MLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Qwen2ModelInner : public mx::nn::Module {
 public:
  explicit Qwen2ModelInner(const Qwen2Configuration& args);
  // tokens: [B, L] -> hidden states after the final norm [B, L, hidden].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache);
  std::string name() const override { return "Qwen2ModelInner"; }

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Qwen2TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class Qwen2Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Qwen2Model(const Qwen2Configuration& configuration);

  using LanguageModel::operator();
  // tokens: [B, L] -> logits [B, L, V]; one cache per layer.
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache) override;
  using BaseLanguageModel::sanitize;
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::ModulePtr> loraLayers() const override;
  std::string name() const override { return "Qwen2Model"; }

  int vocabularySize() const { return vocabularySize_; }
  const Qwen2Configuration& configuration() const { return configuration_; }

  std::shared_ptr<Qwen2ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  int vocabularySize_;
  std::vector<int> kvHeads_;
  Qwen2Configuration configuration_;
};

}  // namespace orvane
