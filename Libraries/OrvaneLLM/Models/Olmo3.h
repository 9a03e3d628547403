#pragma once
// OLMo 3: the OLMo 2 attention, feed-forward and post-normalised block with a
// kind per layer. Full-attention layers take the rotary layer of the scaling
// block and the cache the generation asks for; sliding layers a plain rotary
// layer, a windowed mask and a rotating cache of the window.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libraries/OrvaneLLM/Models/Olmo2.h"

namespace orvane {

struct Olmo3Configuration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  std::optional<int> headDimensions;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  int maxPositionEmbeddings = 0;
  int slidingWindow = 0;
  float ropeTheta = 10000.0f;
  bool attentionBias = false;
  std::vector<std::string> layerTypes;  // the default pattern when the key is absent
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;

  // head_dim, else hidden_size / num_attention_heads.
  int resolvedHeadDimensions() const;
  // Entry i is "full_attention" when i + 1 is a multiple of 4, else "sliding_attention".
  static std::vector<std::string> defaultLayerTypes(int layers);
  // Exactly "full_attention"; every other kind slides.
  static bool isFullAttention(const std::string& layerType) { return layerType == "full_attention"; }
  // ModelFactoryError::invalidConfiguration for sizes no model has, a
  // layer_types list that misses a layer, a window below 1 for a sliding
  // layer and a scaling block no rotary layer is built from.
  void validate() const;

  static Olmo3Configuration decode(const JSONReader& reader);
  static Olmo3Configuration decode(std::string_view configJSON);
  platform::json::Value encode() const;
};

class Olmo3Attention : public Olmo2Attention {
 public:
  Olmo3Attention(const Olmo3Configuration& args, int layerIdx);
  std::string name() const override { return "Olmo3Attention"; }

  int layerIdx;
};

using Olmo3MLP = GatedMLP;

class Olmo3TransformerBlock : public Olmo2TransformerBlock {
 public:
  Olmo3TransformerBlock(const Olmo3Configuration& args, int layerIdx);
  std::string name() const override { return "Olmo3TransformerBlock"; }
};

class Olmo3ModelInner : public mx::nn::Module {
 public:
  explicit Olmo3ModelInner(const Olmo3Configuration& args);
  // tokens: [B, L] -> hidden states after the final norm [B, L, hidden].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache);
  std::string name() const override { return "Olmo3ModelInner"; }

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Olmo3TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  int slidingWindow;
  std::vector<std::string> layerTypes;
  int swaIdx;  // first "sliding_attention" entry, 0 without one
  int gaIdx;   // first "full_attention" entry, 0 without one
};

class Olmo3Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Olmo3Model(const Olmo3Configuration& configuration);

  using LanguageModel::operator();
  // tokens: [B, L] -> logits [B, L, V].
  mx::array operator()(const mx::array& tokens, const KVCacheList* cache) override;
  using BaseLanguageModel::sanitize;
  WeightMap sanitize(WeightMap weights) override;
  // One cache per layer_types entry: a rotating cache of the window for a
  // sliding entry, the requested kind for a full one.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::ModulePtr> loraLayers() const override;
  std::string name() const override { return "Olmo3Model"; }

  int vocabularySize() const { return vocabularySize_; }
  const Olmo3Configuration& args() const { return args_; }

  std::shared_ptr<Olmo3ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  int vocabularySize_;
  std::vector<int> kvHeads_;
  Olmo3Configuration args_;
};

}  // namespace orvane
