#pragma once
// Qwen 3: the dense decoder with its own head width, bias-free projections,
// per-head RMS norms on queries and keys before the rotary step, and any
// rotary kind the scaling dictionary names. Reasoning runs in think blocks.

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

struct Qwen3Configuration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  float ropeTheta = 1000000.0f;
  int headDim = 0;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  int maxPositionEmbeddings = 32768;

  // Throws DecodingError for missing or mistyped keys, then validates.
  static Qwen3Configuration decode(const JSONReader& reader);
  static Qwen3Configuration decode(std::string_view configJSON);
  platform::json::Value encode() const;

  // ModelFactoryError::invalidConfiguration for sizes no model has and for a
  // "rope_scaling" that builds no rotary layer.
  void validateModelConfiguration() const;
};

class Qwen3Attention : public mx::nn::Module {
 public:
  explicit Qwen3Attention(const Qwen3Configuration& args);
  // x: [B, L, hidden] -> [B, L, hidden]
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "Qwen3Attention"; }

  int attentionHeads, kvHeads;
  float scale;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<RoPELayer> rope;

 private:
  FusedProjections qkv_{{&wq, &wk, &wv}};
};

using Qwen3MLP = GatedMLP;

class Qwen3TransformerBlock : public mx::nn::Module {
 public:
  explicit Qwen3TransformerBlock(const Qwen3Configuration& args);
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "Qwen3TransformerBlock"; }

  std::shared_ptr<Qwen3Attention> attention;
  std::shared_ptr<Qwen3MLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Qwen3ModelInner : public mx::nn::Module {
 public:
  explicit Qwen3ModelInner(const Qwen3Configuration& args);
  // tokens: [B, L] -> hidden states after the final norm [B, L, hidden].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache);
  std::string name() const override { return "Qwen3ModelInner"; }

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Qwen3TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class Qwen3Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Qwen3Model(const Qwen3Configuration& configuration);

  using LanguageModel::operator();
  // tokens: [B, L] -> logits [B, L, V]; one cache per layer.
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache) override;
  using BaseLanguageModel::sanitize;
  WeightMap sanitize(WeightMap weights) override;
  std::optional<ReasoningConfig> reasoningConfig() const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::ModulePtr> loraLayers() const override;
  std::string name() const override { return "Qwen3Model"; }

  int vocabularySize() const { return vocabularySize_; }
  const Qwen3Configuration& configuration() const { return configuration_; }

  std::shared_ptr<Qwen3ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  int vocabularySize_;
  std::vector<int> kvHeads_;
  Qwen3Configuration configuration_;
};

// The "qwen3" creator: a listwise reranker checkpoint ("architectures" holding
// "JinaForRanking") is not built by this runtime and is refused as such.
std::shared_ptr<LanguageModel> createQwen3CompatibleModel(std::string_view configuration);

}  // namespace orvane
