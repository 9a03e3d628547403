#pragma once
// Llama and Mistral: the pre-norm dense decoder with rotary positions,
// grouped key/value heads, a gated SiLU feed-forward and an optional tied head.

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

class RoPELayer;

struct LlamaConfiguration {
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
  std::optional<std::map<std::string, StringOrNumber>> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;
  std::optional<std::string> modelType;

  // head_dim, else hidden_size / num_attention_heads.
  int resolvedHeadDimensions() const;

  // Throws DecodingError for missing or mistyped keys and a bad "rope_scaling".
  static LlamaConfiguration decode(const JSONReader& reader);
  static LlamaConfiguration decode(std::string_view configJSON);
  platform::json::Value encode() const;
};

class LlamaAttention : public mx::nn::Module {
 public:
  explicit LlamaAttention(const LlamaConfiguration& args);
  // x: [B, L, H] -> [B, L, H]
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "LlamaAttention"; }

  LlamaConfiguration args;
  float scale;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<RoPELayer> rope;

 private:
  FusedProjections qkv_{{&wq, &wk, &wv}};
};

// down(silu(gate(x)) * up(x)): [.., H] -> [.., H]
class LlamaMLP : public GatedMLP {
 public:
  explicit LlamaMLP(const LlamaConfiguration& args);
  std::string name() const override { return "LlamaMLP"; }
};

class LlamaTransformerBlock : public mx::nn::Module {
 public:
  explicit LlamaTransformerBlock(const LlamaConfiguration& args);
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "LlamaTransformerBlock"; }

  std::shared_ptr<LlamaAttention> attention;
  std::shared_ptr<LlamaMLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class LlamaModelInner : public mx::nn::Module {
 public:
  explicit LlamaModelInner(const LlamaConfiguration& args);
  // tokens: [B, L] -> hidden states after the final norm [B, L, H].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache);
  std::string name() const override { return "LlamaModelInner"; }

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<LlamaTransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class LlamaModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit LlamaModel(const LlamaConfiguration& configuration);

  using LanguageModel::operator();
  // tokens: [B, L] -> logits [B, L, V]. A cache list holds one cache per layer.
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache) override;
  using BaseLanguageModel::sanitize;
  WeightMap sanitize(WeightMap weights) override;
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::ModulePtr> loraLayers() const override;
  std::string name() const override { return "LlamaModel"; }

  int vocabularySize() const { return vocabularySize_; }
  const LlamaConfiguration& configuration() const { return configuration_; }

  std::shared_ptr<LlamaModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  int vocabularySize_;
  std::vector<int> kvHeads_;
  LlamaConfiguration configuration_;
};

}  // namespace orvane
