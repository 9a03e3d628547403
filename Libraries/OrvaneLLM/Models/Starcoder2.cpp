/*
 * Decodes, checks and re-encodes the StarCoder2 configuration, then builds the decoder: an
 * embedding, a stack of pre-norm blocks with biased fused query/key/value attention and a
 * two-layer GELU feed-forward, and a final layer norm, with logits from a separate head or the
 * tied embedding. Decoding takes required sizes and falls back to the struct defaults for the
 * rest, then validates. The model validates again through a small helper inside its member
 * initializer list, so no layer is built from a bad configuration.
 */
#include "Libraries/OrvaneLLM/Models/Starcoder2.h"

#include <cmath>

#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Libraries/OrvaneLLM/Models/DecoderPattern.h"
#include "Libraries/OrvaneLLM/Models/Detail/ConfigurationFields.h"
#include "Platform/Array/activations.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/Array/ops.h"
#include "Platform/JSON/Value.h"

namespace orvane {

namespace {

// Label passed to every configuration refusal in this file.
constexpr std::string_view kContext = "Starcoder2Configuration";

}  // namespace

void Starcoder2Configuration::validate() const {
  // No explicit head width is passed, so d comes from the hidden size and head count, the same
  // value headDimensions() computes.
  const int d = validateDecoderSizes(kContext, {hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                                vocabularySize, std::nullopt});
  // The rotary layer spans the whole head, so d is checked as both the head size and the rotary
  // size.
  requireRotaryDimensions(kContext, d, d);
  // The negated comparison refuses zero and negative bases.
  if (!std::isfinite(ropeTheta) || !(ropeTheta > 0.0f))
    refuseConfiguration(kContext, "rope_theta must be a positive number.");
  // Zero is allowed; only negative or non-finite values are refused.
  if (!std::isfinite(normEpsilon) || normEpsilon < 0.0f)
    refuseConfiguration(kContext, "norm_epsilon must not be negative.");
}

Starcoder2Configuration Starcoder2Configuration::decode(const JSONReader& reader) {
  detail::ConfigurationFields f(reader);
  Starcoder2Configuration c;
  // The five keys read without a fallback are required; each key after them takes its current
  // struct value as the fallback, so a missing vocab_size stays 49152.
  c.hiddenSize = f.integer("hidden_size");
  c.hiddenLayers = f.integer("num_hidden_layers");
  c.intermediateSize = f.integer("intermediate_size");
  c.attentionHeads = f.integer("num_attention_heads");
  c.kvHeads = f.integer("num_key_value_heads");
  c.maxPositionEmbeddings = f.integer("max_position_embeddings", c.maxPositionEmbeddings);
  c.normEpsilon = f.floating("norm_epsilon", c.normEpsilon);
  c.normType = f.string("norm_type", c.normType);
  c.vocabularySize = f.integer("vocab_size", c.vocabularySize);
  c.ropeTheta = f.floating("rope_theta", c.ropeTheta);
  c.tieWordEmbeddings = f.boolean("tie_word_embeddings", c.tieWordEmbeddings);
  // Validation runs only after every field is read, so a size error is reported even when optional
  // keys were absent.
  c.validate();
  return c;
}

Starcoder2Configuration Starcoder2Configuration::decode(std::string_view configJSON) {
  return decode(JSONReader::parseJSON5(configJSON));
}

platform::json::Value Starcoder2Configuration::encode() const {
  using platform::json::Value;
  // Every field is written, defaults included, so re-decoding gives back the same values and never
  // depends on the fallbacks.
  return Value::object({{"hidden_size", Value(hiddenSize)},
                        {"num_hidden_layers", Value(hiddenLayers)},
                        {"intermediate_size", Value(intermediateSize)},
                        {"num_attention_heads", Value(attentionHeads)},
                        {"num_key_value_heads", Value(kvHeads)},
                        {"max_position_embeddings", Value(maxPositionEmbeddings)},
                        {"norm_epsilon", detail::encodeFloat(normEpsilon)},
                        {"norm_type", Value(normType)},
                        {"vocab_size", Value(vocabularySize)},
                        {"rope_theta", detail::encodeFloat(ropeTheta)},
                        {"tie_word_embeddings", Value(tieWordEmbeddings)}});
}

Starcoder2Attention::Starcoder2Attention(const Starcoder2Configuration& a)
    : attentionHeads(a.attentionHeads), kvHeads(a.kvHeads) {
  // For hidden 3072 and 24 heads, d = 128.
  const int d = a.headDimensions();
  // Same value as 1/sqrt(d): about 0.0884 for d = 128.
  scale = std::pow(static_cast<float>(d), -0.5f);
  // All four attention projections carry a bias.
  wq = std::make_shared<mx::nn::Linear>(a.hiddenSize, attentionHeads * d, true);
  wk = std::make_shared<mx::nn::Linear>(a.hiddenSize, kvHeads * d, true);
  wv = std::make_shared<mx::nn::Linear>(a.hiddenSize, kvHeads * d, true);
  wo = std::make_shared<mx::nn::Linear>(attentionHeads * d, a.hiddenSize, true);
  // Non-traditional rotary with scale 1 over the full head width.
  rope = std::make_shared<StandardRoPE>(d, false, a.ropeTheta, 1.0f);
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
}

mx::array Starcoder2Attention::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                          KVCache* cache) {
  // x: [B, L, hidden]
  const int b = x.shape(0), l = x.shape(1);
  // One fused call yields q, k and v, which are split into query heads and the smaller set of
  // key/value heads.
  const auto qkv = qkv_(x);
  auto o = rotateAndAttend(*rope, splitHeads(qkv[0], b, l, attentionHeads), splitHeads(qkv[1], b, l, kvHeads),
                           splitHeads(qkv[2], b, l, kvHeads), cache, scale, mask);
  return (*wo)(o);
}

Starcoder2MLP::Starcoder2MLP(int dimensions, int hiddenDimensions)
    : cFc(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, true)),
      cProj(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, true)) {
  // The registered names form the parameter paths that loaded weights are matched against.
  register_module("c_fc", cFc);
  register_module("c_proj", cProj);
}

// The feed-forward widens to intermediateSize, applies GELU, and projects back to the hidden size.
mx::array Starcoder2MLP::operator()(const mx::array& x) { return (*cProj)(mx::gelu((*cFc)(x))); }

Starcoder2TransformerBlock::Starcoder2TransformerBlock(const Starcoder2Configuration& a)
    : attention(std::make_shared<Starcoder2Attention>(a)),
      mlp(std::make_shared<Starcoder2MLP>(a.hiddenSize, a.intermediateSize)),
      inputLayerNorm(std::make_shared<mx::nn::LayerNorm>(a.hiddenSize, a.normEpsilon)),
      postAttentionLayerNorm(std::make_shared<mx::nn::LayerNorm>(a.hiddenSize, a.normEpsilon)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array Starcoder2TransformerBlock::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                                 KVCache* cache) {
  // Pre-norm residual: each sublayer sees a normalized input, and its output is added to the
  // unnormalized stream.
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Starcoder2ModelInner::Starcoder2ModelInner(const Starcoder2Configuration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(a.vocabularySize, a.hiddenSize)),
      norm(std::make_shared<mx::nn::LayerNorm>(a.hiddenSize, a.normEpsilon)) {
  layers.reserve(a.hiddenLayers);
  // Each block gets its own weights and rotary layer.
  for (int i = 0; i < a.hiddenLayers; ++i) layers.push_back(std::make_shared<Starcoder2TransformerBlock>(a));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Starcoder2ModelInner::operator()(const mx::array& tokens, const KVCacheList* cache) {
  // Embedded tokens pass through every block, then through the final layer norm.
  return (*norm)(runDecoderLayers((*embedTokens)(tokens), layers, cache));
}

namespace {

// Returns the same reference after validate, so a check can run inside a member initializer.
const Starcoder2Configuration& validated(const Starcoder2Configuration& c) {
  c.validate();
  return c;
}

}  // namespace

// model is declared before the private fields, so validated runs before anything else is
// initialized and a bad configuration throws before any weights exist.
Starcoder2Model::Starcoder2Model(const Starcoder2Configuration& configuration)
    : model(std::make_shared<Starcoder2ModelInner>(validated(configuration))),
      vocabularySize_(configuration.vocabularySize),
      kvHeads_(configuration.hiddenLayers, configuration.kvHeads),
      tieWordEmbeddings_(configuration.tieWordEmbeddings) {
  register_module("model", model);
  // Only an untied model gets a separate head, and that head has no bias.
  if (!tieWordEmbeddings_) {
    lmHead = std::make_shared<mx::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    register_module("lm_head", lmHead);
  }
}

mx::array Starcoder2Model::operator()(const mx::array& tokens, const KVCacheList* cache) {
  // A null lmHead, as in the tied case, leaves decoderLogits with the embedding to project
  // through.
  return decoderLogits((*model)(tokens, cache), lmHead.get(), *model->embedTokens);
}

WeightMap Starcoder2Model::sanitize(WeightMap weights) {
  // Only the head filtering is applied; other weight names pass through unchanged.
  return filterLMHeadWeights(std::move(weights), tieWordEmbeddings_);
}

std::vector<mx::nn::ModulePtr> Starcoder2Model::loraLayers() const {
  // Each transformer block is offered as a LoRA target.
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace orvane
