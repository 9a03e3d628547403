/*
 * Builds a Phi decoder from its JSON configuration, using parallel blocks: one LayerNorm feeds
 * both attention and the feed-forward. decode reads the keys, filling in defaults for key/value
 * heads and rope_theta, and validate checks the sizes and the rotary fraction. PhiModel validates
 * before PhiModelInner is built, makes one mask from the tokens and cache, and passes it to every
 * layer together with that layer's cache entry. Attention uses separate biased q, k and v
 * projections, rotates a leading fraction of each head, and computes attention with float32
 * queries before a biased dense output.
 */
#include "Libraries/OrvaneLLM/Models/Phi.h"

#include <cmath>
#include <stdexcept>

#include "Libraries/OrvaneCommon/KVCache/AttentionWithCacheUpdate.h"
#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"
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

constexpr std::string_view kContext = "PhiConfiguration";

}  // namespace

// Example: factor 0.4 with an 80-wide head gives 32 rotated dimensions; a product like 25.6 would
// be truncated to 25.
int PhiConfiguration::rotaryDimensions() const {
  const float rotated = partialRotaryFactor * static_cast<float>(headDimensions());
  // A factor outside [0, 1] (or NaN) rotates nothing representable; validate() refuses it.
  if (!(rotated >= 0.0f && rotated <= static_cast<float>(headDimensions()))) return 0;
  return static_cast<int>(rotated);
}

void PhiConfiguration::validate() const {
  const int d = validateDecoderSizes(kContext, {hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                                vocabularySize, std::nullopt});
  // headDimensions truncates. For example, 2560 over 32 heads is exactly 80, but 2560 over 30
  // would give 85, and 30 * 85 = 2550 would no longer match hidden_size.
  if (hiddenSize % attentionHeads != 0) refuseConfiguration(kContext, "hidden_size must be divisible by num_heads");
  // The negated comparison also refuses NaN.
  if (!(partialRotaryFactor >= 0.0f && partialRotaryFactor <= 1.0f))
    refuseConfiguration(kContext, "partial_rotary_factor must lie between 0 and 1.");
  requireRotaryDimensions(kContext, rotaryDimensions(), d);
  // Infinity and NaN are refused along with zero and negative values.
  if (!std::isfinite(ropeTheta) || !(ropeTheta > 0.0f))
    refuseConfiguration(kContext, "rope_theta must be a positive number.");
  if (!std::isfinite(layerNormEps) || layerNormEps < 0.0f)
    refuseConfiguration(kContext, "layer_norm_eps must not be negative.");
}

// Only num_key_value_heads (defaulting to num_attention_heads) and rope_theta (defaulting to
// 10000) may be absent; the other keys are read without defaults.
PhiConfiguration PhiConfiguration::decode(const JSONReader& reader) {
  detail::ConfigurationFields f(reader);
  PhiConfiguration c;
  c.maxPositionalEmbeddings = f.integer("max_position_embeddings");
  c.vocabularySize = f.integer("vocab_size");
  c.hiddenSize = f.integer("hidden_size");
  c.attentionHeads = f.integer("num_attention_heads");
  c.hiddenLayers = f.integer("num_hidden_layers");
  c.kvHeads = f.integer("num_key_value_heads", c.attentionHeads);
  c.partialRotaryFactor = f.floating("partial_rotary_factor");
  c.intermediateSize = f.integer("intermediate_size");
  c.layerNormEps = f.floating("layer_norm_eps");
  c.ropeTheta = f.floating("rope_theta", 10000.0f);
  c.validate();
  return c;
}

PhiConfiguration PhiConfiguration::decode(std::string_view configJSON) {
  return decode(JSONReader::parseJSON5(configJSON));
}

platform::json::Value PhiConfiguration::encode() const {
  using platform::json::Value;
  // num_key_value_heads is written even when it was defaulted, so a decoded-then-encoded
  // configuration states it explicitly.
  return Value::object({{"max_position_embeddings", Value(maxPositionalEmbeddings)},
                        {"vocab_size", Value(vocabularySize)},
                        {"hidden_size", Value(hiddenSize)},
                        {"num_attention_heads", Value(attentionHeads)},
                        {"num_hidden_layers", Value(hiddenLayers)},
                        {"num_key_value_heads", Value(kvHeads)},
                        {"partial_rotary_factor", detail::encodeFloat(partialRotaryFactor)},
                        {"intermediate_size", Value(intermediateSize)},
                        {"layer_norm_eps", detail::encodeFloat(layerNormEps)},
                        {"rope_theta", detail::encodeFloat(ropeTheta)}});
}

// All four projections carry a bias. The rotary layer covers only rotaryDimensions of each head
// with scale 1, and args is kept because operator() reads kvHeads from it.
PhiAttention::PhiAttention(const PhiConfiguration& a)
    : args(a),
      heads(a.attentionHeads),
      headDim(a.headDimensions()),
      wq(std::make_shared<mx::nn::Linear>(a.hiddenSize, heads * headDim, true)),
      wk(std::make_shared<mx::nn::Linear>(a.hiddenSize, a.kvHeads * headDim, true)),
      wv(std::make_shared<mx::nn::Linear>(a.hiddenSize, a.kvHeads * headDim, true)),
      dense(std::make_shared<mx::nn::Linear>(heads * headDim, a.hiddenSize, true)),
      rope(std::make_shared<StandardRoPE>(a.rotaryDimensions(), false, a.ropeTheta, 1.0f)) {
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("dense", dense);
}

mx::array PhiAttention::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                   KVCache* cache) {
  // x: [B, L, D]
  const int b = x.shape(0), l = x.shape(1);
  // qkv_ gives the query, key and value projections of x in that order.
  const auto qkv = qkv_(x);
  // Queries and keys are rotated with the layer's cache passed along; values are not rotated.
  auto q = applyRotaryPosition(*rope, splitHeads(qkv[0], b, l, heads), cache);
  auto k = applyRotaryPosition(*rope, splitHeads(qkv[1], b, l, args.kvHeads), cache);
  auto v = splitHeads(qkv[2], b, l, args.kvHeads);
  // Equal to 1 / sqrt(head width); an 80-wide head gives about 0.1118.
  const float scale = std::sqrt(1.0f / static_cast<float>(q.shape(-1)));
  // Queries in float32 keep half-precision scores from overflowing.
  auto o = attentionWithCacheUpdate(mx::astype(q, mx::float32), k, v, cache, scale, mask);
  // The output is cast back to v's dtype before the heads are merged into [B, L, heads * headDim]
  // for dense.
  return (*dense)(mergeHeads(mx::astype(o, v.dtype()), b, l));
}

PhiMLP::PhiMLP(const PhiConfiguration& a)
    : fc1(std::make_shared<mx::nn::Linear>(a.hiddenSize, a.intermediateSize, true)),
      fc2(std::make_shared<mx::nn::Linear>(a.intermediateSize, a.hiddenSize, true)) {
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

// Uses the tanh approximation of GELU between the two biased projections.
mx::array PhiMLP::operator()(const mx::array& x) { return (*fc2)(mx::gelu_approx((*fc1)(x))); }

PhiDecoderLayer::PhiDecoderLayer(const PhiConfiguration& a)
    : selfAttention(std::make_shared<PhiAttention>(a)),
      inputLayerNorm(std::make_shared<mx::nn::LayerNorm>(a.hiddenSize, a.layerNormEps)),
      mlp(std::make_shared<PhiMLP>(a)) {
  register_module("self_attn", selfAttention);
  register_module("input_layernorm", inputLayerNorm);
  register_module("mlp", mlp);
}

mx::array PhiDecoderLayer::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                      KVCache* cache) {
  auto n = (*inputLayerNorm)(x);
  // Attention and the MLP both read the same normed n; their sum is added to the unnormed x.
  return mx::add(mx::add((*selfAttention)(n, mask, cache), (*mlp)(n)), x);
}

PhiModelInner::PhiModelInner(const PhiConfiguration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(a.vocabularySize, a.hiddenSize)),
      finalLayerNorm(std::make_shared<mx::nn::LayerNorm>(a.hiddenSize, a.layerNormEps)) {
  layers.reserve(a.hiddenLayers);
  // Every layer is built from the same configuration, so all layers have the same sizes.
  for (int i = 0; i < a.hiddenLayers; ++i) layers.push_back(std::make_shared<PhiDecoderLayer>(a));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("final_layernorm", finalLayerNorm);
}

mx::array PhiModelInner::operator()(const mx::array& tokens, const ScaledDotProductAttentionMaskMode& mask,
                                    const KVCacheList* cache) {
  // A cache list longer than the layer count passes; the loop only asks for indices below
  // layers.size().
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("The cache list has " + std::to_string(cache->size()) + " entries for " +
                                std::to_string(layers.size()) + " layers.");
  auto h = (*embedTokens)(tokens);
  // Layer i gets cache entry i, so the cache list order must match the layer order.
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, layerCache(cache, i));
  return (*finalLayerNorm)(h);
}

namespace {

// Lets validation run in the initialiser list before model, the first member declared, is built.
const PhiConfiguration& validated(const PhiConfiguration& c) {
  c.validate();
  return c;
}

}  // namespace

PhiModel::PhiModel(const PhiConfiguration& configuration)
    : model(std::make_shared<PhiModelInner>(validated(configuration))),
      lmHead(std::make_shared<mx::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, true)),
      vocabularySize_(configuration.vocabularySize),
      kvHeads_(configuration.hiddenLayers, configuration.kvHeads) {
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array PhiModel::operator()(const mx::array& tokens, const KVCacheList* cache) {
  // tokens: [B, L]; the step length is its second axis.
  const auto mask = decoderMask(tokens, cache, model->layers.size());
  return (*lmHead)((*model)(tokens, mask, cache));
}

// The decoder layers, in order, are the modules offered for adapters.
std::vector<mx::nn::ModulePtr> PhiModel::loraLayers() const { return {model->layers.begin(), model->layers.end()}; }

}  // namespace orvane
