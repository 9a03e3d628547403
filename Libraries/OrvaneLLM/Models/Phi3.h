#pragma once
// Phi-3: the pre-norm decoder with one fused query/key/value projection, a
// fused gate/up feed-forward, rotary positions over a leading share of each
// head, and long-context "su"/"longrope" scaling from per-frequency factors.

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

// The typed "rope_scaling" object; each field only when present.
struct RopeScalingWithFactorArrays {
  std::optional<std::vector<float>> longFactor;
  std::optional<std::vector<float>> shortFactor;
  std::optional<float> factor;
  std::optional<std::string> type;
  std::optional<float> longMScale;
  std::optional<float> shortMScale;

  static RopeScalingWithFactorArrays decode(const JSONReader& reader);
  platform::json::Value encode() const;
  friend bool operator==(const RopeScalingWithFactorArrays&, const RopeScalingWithFactorArrays&) = default;
};

struct Phi3Configuration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RopeScalingWithFactorArrays> ropeScaling;
  float partialRotaryFactor = 1.0f;
  int maxPositionEmbeddings = 0;
  int originalMaxPositionEmbeddings = 0;
  bool tieWordEmbeddings = false;

  // hidden_size / num_attention_heads.
  int headDimensions() const;
  // partial_rotary_factor x head dimension in float, truncated.
  int rotaryDimensions() const;
  // Whether the scaling names "su"/"longrope" with both factor lists.
  bool usesLongRoPE() const;

  // Throws DecodingError for missing or mistyped keys, then validates.
  static Phi3Configuration decode(const JSONReader& reader);
  static Phi3Configuration decode(std::string_view configJSON);
  platform::json::Value encode() const;
  // ModelFactoryError::invalidConfiguration for sizes and rotary settings no model has.
  void validate() const;
};

class Phi3Attention : public mx::nn::Module {
 public:
  explicit Phi3Attention(const Phi3Configuration& args);
  // x: [B, L, hidden] -> [B, L, hidden]
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "Phi3Attention"; }

  float scale;
  int heads, kvHeads, headDim, ropeDim;
  std::shared_ptr<mx::nn::Linear> wqkv, wo;
  std::shared_ptr<RoPELayer> rope;
};

class Phi3MLP : public mx::nn::Module {
 public:
  Phi3MLP(int dimensions, int hiddenDimensions);
  // down(silu(gate) * up), gate and up the halves of gate_up(x).
  mx::array operator()(const mx::array& x);
  std::string name() const override { return "Phi3MLP"; }

  std::shared_ptr<mx::nn::Linear> gate_up, down;
};

class Phi3TransformerBlock : public mx::nn::Module {
 public:
  explicit Phi3TransformerBlock(const Phi3Configuration& args);
  mx::array operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask, KVCache* cache);
  std::string name() const override { return "Phi3TransformerBlock"; }

  std::shared_ptr<Phi3Attention> attention;
  std::shared_ptr<Phi3MLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Phi3ModelInner : public mx::nn::Module {
 public:
  explicit Phi3ModelInner(const Phi3Configuration& args);
  // tokens: [B, L] -> hidden states after the final norm [B, L, hidden].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache);
  std::string name() const override { return "Phi3ModelInner"; }

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Phi3TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class Phi3Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Phi3Model(const Phi3Configuration& configuration);

  using LanguageModel::operator();
  // tokens: [B, L] -> logits [B, L, V]; one cache per layer.
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache) override;
  using BaseLanguageModel::sanitize;
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::ModulePtr> loraLayers() const override;
  std::string name() const override { return "Phi3Model"; }

  int vocabularySize() const { return vocabularySize_; }
  const Phi3Configuration& configuration() const { return configuration_; }

  std::shared_ptr<Phi3ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  int vocabularySize_;
  std::vector<int> kvHeads_;
  Phi3Configuration configuration_;
};

}  // namespace orvane
