#pragma once
// ALBERT phoneme encoder: factorised embeddings, a mapping to the hidden
// width and groups of post-norm transformer layers shared across depth.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/StyleTTS2Config.h"

namespace mx::nn {
class Linear;
class LayerNorm;
class Embedding;
class Dropout;
}  // namespace mx::nn

namespace sonarel {

class AlbertSelfAttention : public mx::nn::Module {
 public:
  explicit AlbertSelfAttention(const PLBertConfig& config);
  std::string name() const override { return "AlbertSelfAttention"; }
  // [B, L, allHeadSize] -> [B, heads, L, headSize]
  mx::array transposeForScores(const mx::array& x) const;
  // h: [B, L, D]; mask: additive, broadcast to [B, heads, L, L].
  mx::array operator()(const mx::array& h, const std::optional<mx::array>& attentionMask) const;

 private:
  int numAttentionHeads_, attentionHeadSize_, allHeadSize_;
  std::shared_ptr<mx::nn::Linear> query_, key_, value_, dense_;
  std::shared_ptr<mx::nn::LayerNorm> layerNorm_;
  std::shared_ptr<mx::nn::Dropout> dropout_;
};

class AlbertLayer : public mx::nn::Module {
 public:
  explicit AlbertLayer(const PLBertConfig& config);
  std::string name() const override { return "AlbertLayer"; }
  mx::array ffChunk(const mx::array& a) const;
  mx::array operator()(const mx::array& h, const std::optional<mx::array>& attentionMask) const;

 private:
  std::shared_ptr<AlbertSelfAttention> attention_;
  std::shared_ptr<mx::nn::LayerNorm> fullLayerNorm_;
  std::shared_ptr<mx::nn::Linear> ffn_, ffnOutput_;
};

class AlbertLayerGroup : public mx::nn::Module {
 public:
  explicit AlbertLayerGroup(const PLBertConfig& config);
  std::string name() const override { return "AlbertLayerGroup"; }
  mx::array operator()(const mx::array& h, const std::optional<mx::array>& attentionMask) const;

 private:
  std::vector<std::shared_ptr<AlbertLayer>> albertLayers_;
};

class AlbertEmbeddings : public mx::nn::Module {
 public:
  AlbertEmbeddings(const PLBertConfig& config, int vocabSize);
  std::string name() const override { return "AlbertEmbeddings"; }
  // inputIds: [B, L] -> [B, L, embedding_size]
  mx::array operator()(const mx::array& inputIds, const std::optional<mx::array>& tokenTypeIds = std::nullopt) const;

 private:
  std::shared_ptr<mx::nn::Embedding> wordEmbeddings_, positionEmbeddings_, tokenTypeEmbeddings_;
  std::shared_ptr<mx::nn::LayerNorm> layerNorm_;
  std::shared_ptr<mx::nn::Dropout> dropout_;
};

class AlbertEncoder : public mx::nn::Module {
 public:
  explicit AlbertEncoder(const PLBertConfig& config);
  std::string name() const override { return "AlbertEncoder"; }
  mx::array operator()(const mx::array& e, const std::optional<mx::array>& attentionMask) const;

 private:
  PLBertConfig config_;
  std::shared_ptr<mx::nn::Linear> embeddingMapping_;
  std::vector<std::shared_ptr<AlbertLayerGroup>> albertLayerGroups_;
};

class Albert : public mx::nn::Module {
 public:
  // The configuration must have passed PLBertConfig::validate.
  Albert(const PLBertConfig& config, int vocabSize);
  std::string name() const override { return "Albert"; }
  // inputIds: [B, L]; mask [B, L] with 1 for real tokens -> (sequence [B, L, D], pooled [B, D]).
  std::pair<mx::array, mx::array> operator()(const mx::array& inputIds,
                                             const std::optional<mx::array>& attentionMask = std::nullopt) const;

 private:
  PLBertConfig config_;
  std::shared_ptr<AlbertEmbeddings> embeddings_;
  std::shared_ptr<AlbertEncoder> encoder_;
  std::shared_ptr<mx::nn::Linear> pooler_;
};

// 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3)))
mx::array albertGelu(const mx::array& x);

}  // namespace sonarel
