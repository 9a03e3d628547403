/*
 * Builds a Phi-3 decoder from its JSON configuration, including an optional rope_scaling object
 * that can carry per-dimension factor arrays. decode reads required and optional keys and then
 * calls validate. The attention constructor picks the rotary layer: SuScaledRoPE when usesLongRoPE
 * holds, otherwise StandardRoPE with scale 1 / factor for linear scaling or 1. Attention and the
 * MLP each use one fused projection that is split afterwards. The model validates in its
 * constructor body before building the inner model, builds lm_head only when embeddings are
 * untied, and filters loaded weights by the same flag.
 */
#include "Libraries/OrvaneLLM/Models/Phi3.h"

#include <cmath>

#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Platform/Array/activations.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/Array/ops.h"
#include "Platform/JSON/Value.h"

namespace orvane {

namespace {

constexpr std::string_view kContext = "Phi3Configuration";

// Widens each float to double so the JSON array holds doubles.
platform::json::Value floatList(const std::vector<float>& values) {
  std::vector<platform::json::Value> list;
  list.reserve(values.size());
  for (float v : values) list.emplace_back(static_cast<double>(v));
  return platform::json::Value::array(list);
}

}  // namespace

// Every key is optional; absent keys leave their fields empty, and encode then writes only the
// fields that were present.
RopeScalingWithFactorArrays RopeScalingWithFactorArrays::decode(const JSONReader& reader) {
  RopeScalingWithFactorArrays s;
  if (auto v = reader.ifPresent("type")) s.type = v->string();
  if (auto v = reader.ifPresent("factor")) s.factor = v->floating();
  if (auto v = reader.ifPresent("long_factor")) s.longFactor = v->floats();
  if (auto v = reader.ifPresent("short_factor")) s.shortFactor = v->floats();
  if (auto v = reader.ifPresent("long_mscale")) s.longMScale = v->floating();
  if (auto v = reader.ifPresent("short_mscale")) s.shortMScale = v->floating();
  return s;
}

platform::json::Value RopeScalingWithFactorArrays::encode() const {
  using platform::json::Value;
  std::vector<std::pair<std::string, Value>> m;
  if (type) m.emplace_back("type", Value(*type));
  if (factor) m.emplace_back("factor", Value(static_cast<double>(*factor)));
  if (longFactor) m.emplace_back("long_factor", floatList(*longFactor));
  if (shortFactor) m.emplace_back("short_factor", floatList(*shortFactor));
  if (longMScale) m.emplace_back("long_mscale", Value(static_cast<double>(*longMScale)));
  if (shortMScale) m.emplace_back("short_mscale", Value(static_cast<double>(*shortMScale)));
  return Value::object(m);
}

// Integer division; validate does not require hidden_size to divide evenly by the head count.
int Phi3Configuration::headDimensions() const { return hiddenSize / attentionHeads; }

// Truncates toward zero: factor 0.75 with a 96-wide head gives 72.
int Phi3Configuration::rotaryDimensions() const {
  return static_cast<int>(partialRotaryFactor * static_cast<float>(headDimensions()));
}

// Both arrays must be present as well as the type. A "longrope" type missing short_factor falls
// through to the standard rotary path, where a non-linear type gives scale 1.
bool Phi3Configuration::usesLongRoPE() const {
  return ropeScaling && ropeScaling->type && (*ropeScaling->type == "su" || *ropeScaling->type == "longrope") &&
         ropeScaling->shortFactor && ropeScaling->longFactor;
}

// max_position_embeddings and original_max_position_embeddings are required even without long-RoPE
// scaling. Keys read through ifPresent keep their defaults when absent.
Phi3Configuration Phi3Configuration::decode(const JSONReader& reader) {
  Phi3Configuration c;
  c.hiddenSize = decodeInt(reader, "hidden_size");
  c.hiddenLayers = decodeInt(reader, "num_hidden_layers");
  c.intermediateSize = decodeInt(reader, "intermediate_size");
  c.attentionHeads = decodeInt(reader, "num_attention_heads");
  c.rmsNormEps = reader["rms_norm_eps"].floating();
  c.vocabularySize = decodeInt(reader, "vocab_size");
  c.kvHeads = decodeInt(reader, "num_key_value_heads");
  if (auto v = reader.ifPresent("rope_theta")) c.ropeTheta = v->floating();
  if (auto v = reader.ifPresent("rope_traditional")) c.ropeTraditional = v->boolean();
  if (auto v = reader.ifPresent("rope_scaling")) c.ropeScaling = RopeScalingWithFactorArrays::decode(*v);
  if (auto v = reader.ifPresent("partial_rotary_factor")) c.partialRotaryFactor = v->floating();
  c.maxPositionEmbeddings = decodeInt(reader, "max_position_embeddings");
  c.originalMaxPositionEmbeddings = decodeInt(reader, "original_max_position_embeddings");
  if (auto v = reader.ifPresent("tie_word_embeddings")) c.tieWordEmbeddings = v->boolean();
  c.validate();
  return c;
}

Phi3Configuration Phi3Configuration::decode(std::string_view configJSON) {
  return decode(JSONReader::parseJSON5(configJSON));
}

void Phi3Configuration::validate() const {
  const int d = validateDecoderSizes(kContext, {hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                                vocabularySize, std::nullopt});
  // Zero is refused here, so at least part of each head is rotated.
  if (!std::isfinite(partialRotaryFactor) || !(partialRotaryFactor > 0.0f) || partialRotaryFactor > 1.0f)
    refuseConfiguration(kContext, "partial_rotary_factor must lie in (0, 1].");
  requireRotaryDimensions(kContext, rotaryDimensions(), d);
  if (!std::isfinite(ropeTheta) || !(ropeTheta > 0.0f))
    refuseConfiguration(kContext, "rope_theta must be a positive number.");
  if (!std::isfinite(rmsNormEps) || rmsNormEps < 0.0f)
    refuseConfiguration(kContext, "rms_norm_eps must not be negative.");
  if (usesLongRoPE()) {
    // Example: 96 rotated dimensions need 48 values in each factor list.
    const size_t half = static_cast<size_t>(rotaryDimensions() / 2);
    // Loops over name and list pairs so both lists get the same checks, and each refusal names its
    // key.
    for (const auto& [key, list] : {std::pair{"long_factor", &*ropeScaling->longFactor},
                                    std::pair{"short_factor", &*ropeScaling->shortFactor}}) {
      if (list->size() != half)
        refuseConfiguration(kContext, std::string("rope_scaling.") + key + " must hold " + std::to_string(half) +
                                          " values (rotary dimension / 2), got " + std::to_string(list->size()) +
                                          ".");
      for (float f : *list)
        if (!std::isfinite(f) || !(f > 0.0f))
          refuseConfiguration(kContext, std::string("rope_scaling.") + key + " must hold positive numbers.");
    }
    // The input scale divides by ln(original_max_position_embeddings).
    requireAtLeast(kContext, "original_max_position_embeddings", originalMaxPositionEmbeddings, 2);
    // Must be positive for the long-RoPE scaling.
    requireAtLeast(kContext, "max_position_embeddings", maxPositionEmbeddings, 1);
  } else if (ropeScaling && ropeScaling->type == "linear" && ropeScaling->factor) {
    // The factor is inverted into the rotary scale, so it must be finite and positive. A factor
    // under any other type is not checked.
    if (!std::isfinite(*ropeScaling->factor) || !(*ropeScaling->factor > 0.0f))
      refuseConfiguration(kContext, "rope_scaling.factor must be a positive number.");
  }
}

// Every scalar is written, defaults included; rope_scaling is written only when present. Floats
// are widened to double.
platform::json::Value Phi3Configuration::encode() const {
  using platform::json::Value;
  std::vector<std::pair<std::string, Value>> m;
  m.emplace_back("hidden_size", Value(hiddenSize));
  m.emplace_back("num_hidden_layers", Value(hiddenLayers));
  m.emplace_back("intermediate_size", Value(intermediateSize));
  m.emplace_back("num_attention_heads", Value(attentionHeads));
  m.emplace_back("rms_norm_eps", Value(static_cast<double>(rmsNormEps)));
  m.emplace_back("vocab_size", Value(vocabularySize));
  m.emplace_back("num_key_value_heads", Value(kvHeads));
  m.emplace_back("rope_theta", Value(static_cast<double>(ropeTheta)));
  m.emplace_back("rope_traditional", Value(ropeTraditional));
  if (ropeScaling) m.emplace_back("rope_scaling", ropeScaling->encode());
  m.emplace_back("partial_rotary_factor", Value(static_cast<double>(partialRotaryFactor)));
  m.emplace_back("max_position_embeddings", Value(maxPositionEmbeddings));
  m.emplace_back("original_max_position_embeddings", Value(originalMaxPositionEmbeddings));
  m.emplace_back("tie_word_embeddings", Value(tieWordEmbeddings));
  return Value::object(m);
}

Phi3Attention::Phi3Attention(const Phi3Configuration& a)
    : heads(a.attentionHeads), kvHeads(a.kvHeads), headDim(a.headDimensions()), ropeDim(a.rotaryDimensions()) {
  // Scales by 1 / sqrt(head width), so a 96-wide head gives about 0.102.
  scale = 1.0f / std::sqrt(static_cast<float>(headDim));
  // One fused projection for query, key and value. For example, 32 query heads, 32 key/value heads
  // and width 96 give 9216 outputs.
  wqkv = std::make_shared<mx::nn::Linear>(a.hiddenSize, (heads + 2 * kvHeads) * headDim, false);
  wo = std::make_shared<mx::nn::Linear>(heads * headDim, a.hiddenSize, false);
  if (a.usesLongRoPE()) {
    // The long-RoPE layer gets both position limits and both factor lists, which validate has
    // checked for length and sign.
    rope = std::make_shared<SuScaledRoPE>(ropeDim, a.ropeTheta, a.maxPositionEmbeddings, a.originalMaxPositionEmbeddings,
                                          *a.ropeScaling->shortFactor, *a.ropeScaling->longFactor);
  } else {
    float ropeScale = 1.0f;
    // An empty type compares unequal to "linear", and a missing factor leaves the scale at 1. A
    // factor of 2 gives a scale of 0.5.
    if (a.ropeScaling && a.ropeScaling->type == "linear" && a.ropeScaling->factor)
      ropeScale = 1.0f / *a.ropeScaling->factor;
    rope = std::make_shared<StandardRoPE>(ropeDim, a.ropeTraditional, a.ropeTheta, ropeScale);
  }
  register_module("qkv_proj", wqkv);
  register_module("o_proj", wo);
}

mx::array Phi3Attention::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                    KVCache* cache) {
  // x: [B, L, hidden]; qkv: [B, L, (heads + 2 kvHeads) D] split as q, k, v.
  const int b = x.shape(0), l = x.shape(1);
  // Splits the last axis at heads * headDim and (heads + kvHeads) * headDim. With 32 heads of 96
  // and 32 key/value heads, that cuts at 3072 and 6144, leaving three 3072-wide parts.
  auto parts = mx::split((*wqkv)(x), {heads * headDim, (heads + kvHeads) * headDim}, -1);
  auto q = splitHeads(parts[0], b, l, heads);
  auto k = splitHeads(parts[1], b, l, kvHeads);
  auto v = splitHeads(parts[2], b, l, kvHeads);
  // The attention result goes into wo, whose input width is heads * headDim.
  return (*wo)(rotateAndAttend(*rope, q, k, v, cache, scale, mask));
}

Phi3MLP::Phi3MLP(int dimensions, int hiddenDimensions)
    : gate_up(std::make_shared<mx::nn::Linear>(dimensions, 2 * hiddenDimensions, false)),
      down(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, false)) {
  register_module("gate_up_proj", gate_up);
  register_module("down_proj", down);
}

mx::array Phi3MLP::operator()(const mx::array& x) {
  // The first half is the gate passed through SiLU; the second half is multiplied by it.
  auto halves = mx::split((*gate_up)(x), 2, -1);
  return (*down)(mx::multiply(mx::silu(halves[0]), halves[1]));
}

Phi3TransformerBlock::Phi3TransformerBlock(const Phi3Configuration& a)
    : attention(std::make_shared<Phi3Attention>(a)),
      mlp(std::make_shared<Phi3MLP>(a.hiddenSize, a.intermediateSize)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array Phi3TransformerBlock::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                           KVCache* cache) {
  // Pre-norm residuals: each sub-block reads a normed input, and its output is added to the
  // unnormed stream.
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Phi3ModelInner::Phi3ModelInner(const Phi3Configuration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(a.vocabularySize, a.hiddenSize)),
      norm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  layers.reserve(a.hiddenLayers);
  // Every layer is built from the same configuration.
  for (int i = 0; i < a.hiddenLayers; ++i) layers.push_back(std::make_shared<Phi3TransformerBlock>(a));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Phi3ModelInner::operator()(const mx::array& tokens, const KVCacheList* cache) {
  // The embeddings pass through the layers with the cache list, then the final RMS norm.
  return (*norm)(runDecoderLayers((*embedTokens)(tokens), layers, cache));
}

Phi3Model::Phi3Model(const Phi3Configuration& configuration)
    : vocabularySize_(configuration.vocabularySize), configuration_(configuration) {
  // Runs in the body after vocabularySize_ and configuration_ are set but before kvHeads_ and any
  // module are built.
  configuration.validate();
  kvHeads_.assign(configuration.hiddenLayers, configuration.kvHeads);
  model = std::make_shared<Phi3ModelInner>(configuration);
  register_module("model", model);
  // With tied embeddings lm_head stays null, and decoderLogits uses the token embedding for the
  // output projection.
  if (!configuration.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    register_module("lm_head", lmHead);
  }
}

mx::array Phi3Model::operator()(const mx::array& tokens, const KVCacheList* cache) {
  return decoderLogits((*model)(tokens, cache), lmHead.get(), *model->embedTokens);
}

WeightMap Phi3Model::sanitize(WeightMap weights) {
  // Passes the tie flag so the weight filter matches whether an lm_head module exists.
  return filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

// The decoder layers, in order, are the modules offered for adapters.
std::vector<mx::nn::ModulePtr> Phi3Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace orvane
