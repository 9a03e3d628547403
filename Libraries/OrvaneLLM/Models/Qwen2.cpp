/*
 * Decodes, validates and encodes the Qwen 2 configuration, then builds the decoder from it.
 * Qwen2Model validates again, stores one key/value head count per layer, builds Qwen2ModelInner,
 * and adds an lm_head only when embeddings are untied. A forward pass embeds tokens, runs every
 * Qwen2TransformerBlock through runDecoderLayers with the cache list, applies the final norm, and
 * hands the result to decoderLogits. That call also receives the embedding so it can serve the
 * tied case. The strings given to register_module name each submodule's parameters, so they must
 * match the keys of the loaded weights.
 */
#include "Libraries/OrvaneLLM/Models/Qwen2.h"

#include <cmath>

#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/Array/ops.h"
#include "Platform/JSON/Value.h"

namespace orvane {

namespace {

// Passed to every size, rotary and refusal check in validate, so each error names this
// configuration.
constexpr std::string_view kContext = "Qwen2Configuration";

// The "factor" of a "type": "linear" scaling; only "type" is consulted.
std::optional<float> linearFactor(const std::optional<RoPEScalingConfig>& scaling) {
  if (!scaling) return std::nullopt;
  auto type = scaling->find("type");
  if (type == scaling->end()) return std::nullopt;
  // A "type" that is not a string is treated like a missing one, so the scaling is ignored rather
  // than refused.
  const auto* name = std::get_if<std::string>(&type->second.value);
  if (!name || *name != "linear") return std::nullopt;
  auto factor = scaling->find("factor");
  if (factor == scaling->end()) return std::nullopt;
  // A missing factor means no scaling, but a factor that is present and not numeric is refused.
  // For example, {"type": "linear", "factor": 4} yields 4.
  auto value = factor->second.asFloat();
  if (!value)
    throw ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a float");
  return value;
}

}  // namespace

int Qwen2Configuration::headDimensions() const { return hiddenSize / attentionHeads; }

// Inverts the linear factor. A factor of 4 gives 0.25, and no linear scaling gives 1. A factor of
// 0 gives infinity, which validate refuses.
float Qwen2Configuration::rotaryScale() const {
  auto factor = linearFactor(ropeScaling);
  return factor ? 1.0f / *factor : 1.0f;
}

// Keys read through decodeInt or reader[...] must be present. Keys read through ifPresent keep the
// struct defaults. validate runs last, so every decoded configuration has passed it.
Qwen2Configuration Qwen2Configuration::decode(const JSONReader& reader) {
  Qwen2Configuration c;
  c.hiddenSize = decodeInt(reader, "hidden_size");
  c.hiddenLayers = decodeInt(reader, "num_hidden_layers");
  c.intermediateSize = decodeInt(reader, "intermediate_size");
  c.attentionHeads = decodeInt(reader, "num_attention_heads");
  c.rmsNormEps = reader["rms_norm_eps"].floating();
  c.vocabularySize = decodeInt(reader, "vocab_size");
  c.kvHeads = decodeInt(reader, "num_key_value_heads");
  if (auto v = reader.ifPresent("rope_theta")) c.ropeTheta = v->floating();
  if (auto v = reader.ifPresent("rope_traditional")) c.ropeTraditional = v->boolean();
  c.ropeScaling = decodeRoPEScaling(reader);
  if (auto v = reader.ifPresent("tie_word_embeddings")) c.tieWordEmbeddings = v->boolean();
  c.validate();
  return c;
}

Qwen2Configuration Qwen2Configuration::decode(std::string_view configJSON) {
  return decode(JSONReader::parseJSON5(configJSON));
}

// The value returned by validateDecoderSizes is passed as both rotary arguments, since
// StandardRoPE rotates the whole head. The nullopt entry supplies no explicit head dimension.
void Qwen2Configuration::validate() const {
  const int d = validateDecoderSizes(kContext, {hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                                vocabularySize, std::nullopt});
  requireRotaryDimensions(kContext, d, d);
  // The !(x > 0) form together with isfinite also refuses NaN and infinity.
  if (!std::isfinite(ropeTheta) || !(ropeTheta > 0.0f))
    refuseConfiguration(kContext, "rope_theta must be a positive number.");
  const float scale = rotaryScale();  // throws for a factor that is no number
  // A negative factor yields a negative scale, and a zero factor yields infinity; both stop here.
  if (!std::isfinite(scale) || !(scale > 0.0f))
    refuseConfiguration(kContext, "rope_scaling.factor must be a positive number.");
  // Zero epsilon is accepted; only negative or non-finite values are refused.
  if (!std::isfinite(rmsNormEps) || rmsNormEps < 0.0f)
    refuseConfiguration(kContext, "rms_norm_eps must not be negative.");
}

// Writes the fields under the same keys decode reads. rope_scaling is left out entirely when
// absent, so a re-decode sees it absent too.
platform::json::Value Qwen2Configuration::encode() const {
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
  if (ropeScaling) m.emplace_back("rope_scaling", encodeRoPEScaling(*ropeScaling));
  m.emplace_back("tie_word_embeddings", Value(tieWordEmbeddings));
  return Value::object(m);
}

// Query, key and value projections carry a bias and the output does not. Key and value are only
// kvHeads * d wide. For example, hidden 896 with 14 heads and 2 kv heads gives d = 64, wq
// 896->896, wk and wv 896->128, and scale 0.125.
Qwen2Attention::Qwen2Attention(const Qwen2Configuration& a)
    : attentionHeads(a.attentionHeads), kvHeads(a.kvHeads) {
  const int d = a.headDimensions();
  scale = 1.0f / std::sqrt(static_cast<float>(d));
  wq = std::make_shared<mx::nn::Linear>(a.hiddenSize, a.attentionHeads * d, true);
  wk = std::make_shared<mx::nn::Linear>(a.hiddenSize, a.kvHeads * d, true);
  wv = std::make_shared<mx::nn::Linear>(a.hiddenSize, a.kvHeads * d, true);
  wo = std::make_shared<mx::nn::Linear>(a.attentionHeads * d, a.hiddenSize, false);
  rope = std::make_shared<StandardRoPE>(d, a.ropeTraditional, a.ropeTheta, a.rotaryScale());
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
}

// qkv_ is built over wq, wk and wv in that order, so qkv[0], qkv[1] and qkv[2] are query, key and
// value. splitHeads reshapes each one by its own head count before rotateAndAttend receives the
// rope, cache, scale and mask.
mx::array Qwen2Attention::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                     KVCache* cache) {
  // x: [B, L, hidden]
  const int b = x.shape(0), l = x.shape(1);
  const auto qkv = qkv_(x);
  auto q = splitHeads(qkv[0], b, l, attentionHeads);
  auto k = splitHeads(qkv[1], b, l, kvHeads);
  auto v = splitHeads(qkv[2], b, l, kvHeads);
  return (*wo)(rotateAndAttend(*rope, q, k, v, cache, scale, mask));
}

Qwen2TransformerBlock::Qwen2TransformerBlock(const Qwen2Configuration& a)
    : attention(std::make_shared<Qwen2Attention>(a)),
      mlp(std::make_shared<Qwen2MLP>(a.hiddenSize, a.intermediateSize)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

// Pre-norm residual: h = x + attention(norm(x)), then h + mlp(norm(h)). The cache passed in
// belongs to this layer alone.
mx::array Qwen2TransformerBlock::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                            KVCache* cache) {
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Qwen2ModelInner::Qwen2ModelInner(const Qwen2Configuration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(a.vocabularySize, a.hiddenSize)),
      norm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  // Every block is built from the same configuration. They are registered as "layers", so their
  // parameters are indexed by position.
  layers.reserve(a.hiddenLayers);
  for (int i = 0; i < a.hiddenLayers; ++i) layers.push_back(std::make_shared<Qwen2TransformerBlock>(a));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Qwen2ModelInner::operator()(const mx::array& tokens, const KVCacheList* cache) {
  return (*norm)(runDecoderLayers((*embedTokens)(tokens), layers, cache));
}

Qwen2Model::Qwen2Model(const Qwen2Configuration& configuration)
    : vocabularySize_(configuration.vocabularySize), configuration_(configuration) {
  // Runs validate again because a configuration can be built by hand without passing through
  // decode.
  configuration.validate();
  // Every layer gets the same count; for example, 24 layers with 2 kv heads give 24 entries of 2.
  kvHeads_.assign(configuration.hiddenLayers, configuration.kvHeads);
  model = std::make_shared<Qwen2ModelInner>(configuration);
  register_module("model", model);
  // With tied embeddings no head is created, so lmHead stays null.
  if (!configuration.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    register_module("lm_head", lmHead);
  }
}

mx::array Qwen2Model::operator()(const mx::array& tokens, const KVCacheList* cache) {
  // lmHead.get() is null in the tied case, and decoderLogits also receives the embedding for it.
  return decoderLogits((*model)(tokens, cache), lmHead.get(), *model->embedTokens);
}

WeightMap Qwen2Model::sanitize(WeightMap weights) {
  // filterLMHeadWeights runs first with the tie flag, and dropRotaryFrequencies then runs on what
  // remains.
  return dropRotaryFrequencies(filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings));
}

std::vector<mx::nn::ModulePtr> Qwen2Model::loraLayers() const {
  // Only the transformer blocks are offered as LoRA targets; the embedding, final norm and head
  // are not.
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace orvane
