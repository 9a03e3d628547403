/*
 * Builds an ALBERT-style text encoder from array operations. Token ids are embedded at a small
 * width, projected to the hidden width, and then run through layer groups whose layers are reused
 * across the network's depth. Data flows from Albert to AlbertEmbeddings, then to AlbertEncoder,
 * AlbertLayerGroup, AlbertLayer and AlbertSelfAttention. Each stage returns a (batch, length,
 * width) array, and the optional additive mask is passed unchanged down to every attention. Albert
 * converts a 0/1 attention mask into that additive form and returns both the sequence output and a
 * pooled vector taken from the first position.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Albert.h"

#include <cmath>
#include <stdexcept>

#include "Platform/Array/nn/dropout.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/Array/ops.h"

namespace sonarel {

// Computes 0.5·x·(1 + tanh(c·(x + 0.044715·x³))), the tanh form of GELU, element-wise.
mx::array albertGelu(const mx::array& x) {
  const mx::array inner =
      mx::multiply(mx::array(0.7978846f), mx::add(x, mx::multiply(mx::array(0.044715f), mx::power(x, mx::array(3.0f)))));
  return mx::multiply(mx::multiply(mx::array(0.5f), x), mx::add(mx::array(1.0f), mx::tanh(inner)));
}

AlbertSelfAttention::AlbertSelfAttention(const PLBertConfig& c)
    : numAttentionHeads_(int(c.numAttentionHeads)),
      attentionHeadSize_(int(c.hiddenSize / c.numAttentionHeads)),
      allHeadSize_(numAttentionHeads_ * attentionHeadSize_) {
  const int D = int(c.hiddenSize);
  query_ = std::make_shared<mx::nn::Linear>(D, allHeadSize_, true);
  key_ = std::make_shared<mx::nn::Linear>(D, allHeadSize_, true);
  value_ = std::make_shared<mx::nn::Linear>(D, allHeadSize_, true);
  dense_ = std::make_shared<mx::nn::Linear>(D, D, true);
  layerNorm_ = std::make_shared<mx::nn::LayerNorm>(D, c.layerNormEps);
  dropout_ = std::make_shared<mx::nn::Dropout>(c.attentionProbsDropoutProb);
  register_module("query", query_);
  register_module("key", key_);
  register_module("value", value_);
  register_module("dense", dense_);
  register_module("LayerNorm", layerNorm_);
  register_module("dropout", dropout_);
}

// Turns (B, L, all heads) into (B, L, H, d) and then into (B, H, L, d), so matmul runs per head.
// The reshape fits because the Albert constructor requires the hidden size to divide evenly by the
// head count.
mx::array AlbertSelfAttention::transposeForScores(const mx::array& x) const {
  mx::Shape shape = x.shape();
  shape.back() = numAttentionHeads_;
  shape.push_back(attentionHeadSize_);
  return mx::transpose(mx::reshape(x, shape), {0, 2, 1, 3});
}

// Produces scaled dot-product attention over all heads, followed by the output projection, a
// residual add of the input and a layer norm.
mx::array AlbertSelfAttention::operator()(const mx::array& h, const std::optional<mx::array>& mask) const {
  const mx::array q = transposeForScores((*query_)(h));
  const mx::array k = transposeForScores((*key_)(h));
  const mx::array v = transposeForScores((*value_)(h));
  // Scores are divided by the square root of the head size; for example, a head size of 64 divides
  // them by 8.
  mx::array scores = mx::divide(mx::matmul(q, mx::transpose(k, {0, 1, 3, 2})),
                                mx::array(std::sqrt(float(attentionHeadSize_))));
  // The mask is added before softmax, so a large negative entry drives that key's weight toward
  // zero.
  if (mask) scores = mx::add(scores, *mask);
  const mx::array probs = (*dropout_)(mx::softmax(scores, -1));
  mx::array context = mx::transpose(mx::matmul(probs, v), {0, 2, 1, 3});
  context = mx::reshape(context, {context.shape(0), context.shape(1), allHeadSize_});
  return (*layerNorm_)(mx::add((*dense_)(context), h));
}

AlbertLayer::AlbertLayer(const PLBertConfig& c) {
  const int D = int(c.hiddenSize), I = int(c.intermediateSize);
  attention_ = std::make_shared<AlbertSelfAttention>(c);
  fullLayerNorm_ = std::make_shared<mx::nn::LayerNorm>(D, c.layerNormEps);
  ffn_ = std::make_shared<mx::nn::Linear>(D, I, true);
  ffnOutput_ = std::make_shared<mx::nn::Linear>(I, D, true);
  register_module("attention", attention_);
  register_module("full_layer_layer_norm", fullLayerNorm_);
  register_module("ffn", ffn_);
  register_module("ffn_output", ffnOutput_);
}

mx::array AlbertLayer::ffChunk(const mx::array& a) const { return (*ffnOutput_)(albertGelu((*ffn_)(a))); }

// The attention output already includes its own residual and norm; the feed-forward result is
// added to it and normalized again.
mx::array AlbertLayer::operator()(const mx::array& h, const std::optional<mx::array>& mask) const {
  const mx::array a = (*attention_)(h, mask);
  return (*fullLayerNorm_)(mx::add(ffChunk(a), a));
}

AlbertLayerGroup::AlbertLayerGroup(const PLBertConfig& c) {
  for (std::int64_t i = 0; i < c.innerGroupNum; ++i) albertLayers_.push_back(std::make_shared<AlbertLayer>(c));
  register_modules("albert_layers", albertLayers_);
}

mx::array AlbertLayerGroup::operator()(const mx::array& h0, const std::optional<mx::array>& mask) const {
  mx::array h = h0;
  for (const auto& layer : albertLayers_) h = (*layer)(h, mask);
  return h;
}

AlbertEmbeddings::AlbertEmbeddings(const PLBertConfig& c, int vocabSize) {
  const int E = int(c.embeddingSize);
  wordEmbeddings_ = std::make_shared<mx::nn::Embedding>(vocabSize, E);
  positionEmbeddings_ = std::make_shared<mx::nn::Embedding>(int(c.maxPositionEmbeddings), E);
  tokenTypeEmbeddings_ = std::make_shared<mx::nn::Embedding>(int(c.typeVocabSize), E);
  layerNorm_ = std::make_shared<mx::nn::LayerNorm>(E, c.layerNormEps);
  dropout_ = std::make_shared<mx::nn::Dropout>(c.hiddenDropoutProb);
  register_module("word_embeddings", wordEmbeddings_);
  register_module("position_embeddings", positionEmbeddings_);
  register_module("token_type_embeddings", tokenTypeEmbeddings_);
  register_module("LayerNorm", layerNorm_);
  register_module("dropout", dropout_);
}

// Positions are shaped (1, L) and broadcast over the batch. Token types default to zeros with the
// ids' shape and dtype, so every token uses type 0.
mx::array AlbertEmbeddings::operator()(const mx::array& ids, const std::optional<mx::array>& tokenTypeIds) const {
  if (ids.ndim() < 2) throw std::invalid_argument("[AlbertEmbeddings] Expected (batch, length) token ids.");
  const int length = ids.shape(1);
  const mx::array positions = mx::reshape(mx::arange(0, length), {1, length});
  const mx::array types = tokenTypeIds ? *tokenTypeIds : mx::zeros(ids.shape(), ids.dtype());
  mx::array e = mx::add(mx::add((*wordEmbeddings_)(ids), (*positionEmbeddings_)(positions)),
                        (*tokenTypeEmbeddings_)(types));
  return (*dropout_)((*layerNorm_)(e));
}

AlbertEncoder::AlbertEncoder(const PLBertConfig& c) : config_(c) {
  embeddingMapping_ = std::make_shared<mx::nn::Linear>(int(c.embeddingSize), int(c.hiddenSize), true);
  for (std::int64_t i = 0; i < c.numHiddenGroups; ++i)
    albertLayerGroups_.push_back(std::make_shared<AlbertLayerGroup>(c));
  register_module("embedding_hidden_mapping_in", embeddingMapping_);
  register_modules("albert_layer_groups", albertLayerGroups_);
}

// layersPerGroup is numHiddenLayers / numHiddenGroups, and layer i runs group i / layersPerGroup.
// With 12 layers and 1 group, all 12 passes reuse group 0's weights. With 12 layers and 5 groups,
// layersPerGroup is 2, and layer 10 maps to group 5, which throws.
mx::array AlbertEncoder::operator()(const mx::array& e, const std::optional<mx::array>& mask) const {
  mx::array h = (*embeddingMapping_)(e);
  const std::int64_t layersPerGroup = config_.numHiddenLayers / config_.numHiddenGroups;
  for (std::int64_t i = 0; i < config_.numHiddenLayers; ++i) {
    const std::int64_t group = i / layersPerGroup;
    if (group >= std::int64_t(albertLayerGroups_.size()))
      throw std::invalid_argument("[AlbertEncoder] Layer group " + std::to_string(group) + " does not exist.");
    h = (*albertLayerGroups_[group])(h, mask);
  }
  return h;
}

Albert::Albert(const PLBertConfig& c, int vocabSize) : config_(c) {
  // These checks keep the head split exact and the encoder's divisions nonzero. When
  // numHiddenLayers is 0, layersPerGroup is 0 and the encoder loop never runs.
  if (c.numAttentionHeads <= 0 || c.hiddenSize % c.numAttentionHeads != 0 || c.numHiddenGroups <= 0 ||
      (c.numHiddenLayers > 0 && c.numHiddenGroups > c.numHiddenLayers))
    throw std::invalid_argument("[Albert] Attention heads or layer groups do not fit the hidden size or depth.");
  embeddings_ = std::make_shared<AlbertEmbeddings>(c, vocabSize);
  encoder_ = std::make_shared<AlbertEncoder>(c);
  pooler_ = std::make_shared<mx::nn::Linear>(int(c.hiddenSize), int(c.hiddenSize), true);
  register_module("embeddings", embeddings_);
  register_module("encoder", encoder_);
  register_module("pooler", pooler_);
}

// The returned pair is the full (B, L, D) sequence output and the (B, D) pooled output.
std::pair<mx::array, mx::array> Albert::operator()(const mx::array& ids,
                                                   const std::optional<mx::array>& attentionMask) const {
  std::optional<mx::array> m;
  if (attentionMask) {
    const mx::array mask = mx::astype(*attentionMask, mx::float32);
    // Mask 1 becomes 0 and mask 0 becomes -10000. The mask is reshaped to (B, 1, 1, L) so it
    // broadcasts over heads and query positions.
    m = mx::multiply(mx::subtract(mx::array(1.0f), mx::reshape(mask, {mask.shape(0), 1, 1, mask.shape(-1)})),
                     mx::array(-10000.0f));
  }
  const mx::array seq = (*encoder_)((*embeddings_)(ids), m);
  const int B = seq.shape(0), D = seq.shape(2);
  // The first position's (B, 1, D) slice is flattened to (B, D) before the pooler projection and
  // tanh.
  const mx::array first = mx::reshape(mx::slice(seq, {0, 0, 0}, {B, 1, D}), {B, D});
  return {seq, mx::tanh((*pooler_)(first))};
}

}  // namespace sonarel
