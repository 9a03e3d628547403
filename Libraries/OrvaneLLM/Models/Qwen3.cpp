/*
 * Decodes, validates and encodes the Qwen 3 configuration and builds its pre-norm decoder. This
 * decoder takes an explicit head_dim, uses no bias on any projection, and applies per-head RMS
 * norms to query and key before rotation. The rotary layer comes from initializeRope, which
 * receives the rope_scaling map and max_position_embeddings. createQwen3CompatibleModel turns raw
 * JSON into a Qwen3Model and refuses ranking architectures. The model always reports the Qwen 3
 * reasoning protocol.
 */
#include "Libraries/OrvaneLLM/Models/Qwen3.h"

#include <algorithm>
#include <cmath>

#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneCommon/ReasoningConfig.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/Array/ops.h"
#include "Platform/JSON/Value.h"

namespace orvane {

namespace {
// Passed to the size, rotary and refusal checks, so each error names this configuration.
constexpr std::string_view kContext = "Qwen3Configuration";
}

// Keys read through ifPresent or decodeOptionalInt are optional and keep their defaults. Any
// absent required key, including head_dim, throws instead.
Qwen3Configuration Qwen3Configuration::decode(const JSONReader& reader) {
  Qwen3Configuration c;
  c.hiddenSize = decodeInt(reader, "hidden_size");
  c.hiddenLayers = decodeInt(reader, "num_hidden_layers");
  c.intermediateSize = decodeInt(reader, "intermediate_size");
  c.attentionHeads = decodeInt(reader, "num_attention_heads");
  c.rmsNormEps = reader["rms_norm_eps"].floating();
  c.vocabularySize = decodeInt(reader, "vocab_size");
  c.kvHeads = decodeInt(reader, "num_key_value_heads");
  if (auto v = reader.ifPresent("rope_theta")) c.ropeTheta = v->floating();
  // head_dim is read directly rather than derived, so attention widths follow it and not
  // hidden_size / heads.
  c.headDim = decodeInt(reader, "head_dim");
  c.ropeScaling = decodeRoPEScaling(reader);
  if (auto v = reader.ifPresent("tie_word_embeddings")) c.tieWordEmbeddings = v->boolean();
  if (auto v = decodeOptionalInt(reader, "max_position_embeddings")) c.maxPositionEmbeddings = *v;
  c.validateModelConfiguration();
  return c;
}

Qwen3Configuration Qwen3Configuration::decode(std::string_view configJSON) {
  return decode(JSONReader::parseJSON5(configJSON));
}

// The rope_scaling check runs first with the ".rope_scaling" suffix, so a bad scaling is reported
// even when the sizes are also wrong.
void Qwen3Configuration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, std::string(kContext) + ".rope_scaling");
  validateDecoderSizes(kContext, {hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                  vocabularySize, headDim});
  // headDim is passed as both rotary arguments because the whole head is rotated; the constructor
  // also gives initializeRope headDim.
  requireRotaryDimensions(kContext, headDim, headDim);
  // The !(x > 0) form together with isfinite also refuses NaN and infinity; an epsilon of zero
  // still passes.
  if (!std::isfinite(ropeTheta) || !(ropeTheta > 0.0f))
    refuseConfiguration(kContext, "rope_theta must be a positive number.");
  if (!std::isfinite(rmsNormEps) || rmsNormEps < 0.0f)
    refuseConfiguration(kContext, "rms_norm_eps must not be negative.");
}

// max_position_embeddings is always written, even if it was never present, so a re-decode reads
// back the same value.
platform::json::Value Qwen3Configuration::encode() const {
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
  m.emplace_back("head_dim", Value(headDim));
  if (ropeScaling) m.emplace_back("rope_scaling", encodeRoPEScaling(*ropeScaling));
  m.emplace_back("tie_word_embeddings", Value(tieWordEmbeddings));
  m.emplace_back("max_position_embeddings", Value(maxPositionEmbeddings));
  return Value::object(m);
}

// Every width comes from headDim. For example, hidden 1024, 16 heads, 8 kv heads and head_dim 128
// give wq 1024->2048, wk and wv 1024->1024, wo 2048->1024, and a scale of 1/sqrt(128).
Qwen3Attention::Qwen3Attention(const Qwen3Configuration& a)
    : attentionHeads(a.attentionHeads),
      kvHeads(a.kvHeads),
      scale(1.0f / std::sqrt(static_cast<float>(a.headDim))),
      wq(std::make_shared<mx::nn::Linear>(a.hiddenSize, a.attentionHeads * a.headDim, false)),
      wk(std::make_shared<mx::nn::Linear>(a.hiddenSize, a.kvHeads * a.headDim, false)),
      wv(std::make_shared<mx::nn::Linear>(a.hiddenSize, a.kvHeads * a.headDim, false)),
      wo(std::make_shared<mx::nn::Linear>(a.attentionHeads * a.headDim, a.hiddenSize, false)),
      qNorm(std::make_shared<mx::nn::RMSNorm>(a.headDim, a.rmsNormEps)),
      kNorm(std::make_shared<mx::nn::RMSNorm>(a.headDim, a.rmsNormEps)),
      rope(initializeRope(a.headDim, a.ropeTheta, false, a.ropeScaling, a.maxPositionEmbeddings)) {
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

mx::array Qwen3Attention::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                     KVCache* cache) {
  // x: [B, L, hidden]; the norms run per head, over [B, L, heads, D].
  const int b = x.shape(0), l = x.shape(1);
  const auto qkv = qkv_(x);
  // The reshape to [B, L, heads, D] comes before the norm so the norm sees single heads, with -1
  // inferring D. The transpose to [B, heads, L, D] follows; swapping these steps would normalize
  // the wrong axis.
  auto q = mx::transpose((*qNorm)(mx::reshape(qkv[0], {b, l, attentionHeads, -1})), {0, 2, 1, 3});
  auto k = mx::transpose((*kNorm)(mx::reshape(qkv[1], {b, l, kvHeads, -1})), {0, 2, 1, 3});
  // Values get no norm; only query and key are normalized.
  auto v = splitHeads(qkv[2], b, l, kvHeads);
  return (*wo)(rotateAndAttend(*rope, q, k, v, cache, scale, mask));
}

Qwen3TransformerBlock::Qwen3TransformerBlock(const Qwen3Configuration& a)
    : attention(std::make_shared<Qwen3Attention>(a)),
      mlp(std::make_shared<Qwen3MLP>(a.hiddenSize, a.intermediateSize)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array Qwen3TransformerBlock::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                            KVCache* cache) {
  // Pre-norm residual: h = x + attention(norm(x)), then h + mlp(norm(h)), using this layer's cache
  // only.
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Qwen3ModelInner::Qwen3ModelInner(const Qwen3Configuration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(a.vocabularySize, a.hiddenSize)),
      norm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  // Every block is built from the same configuration and registered as "layers", so their
  // parameters are indexed by position.
  layers.reserve(a.hiddenLayers);
  for (int i = 0; i < a.hiddenLayers; ++i) layers.push_back(std::make_shared<Qwen3TransformerBlock>(a));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Qwen3ModelInner::operator()(const mx::array& tokens, const KVCacheList* cache) {
  return (*norm)(runDecoderLayers((*embedTokens)(tokens), layers, cache));
}

Qwen3Model::Qwen3Model(const Qwen3Configuration& configuration)
    : vocabularySize_(configuration.vocabularySize),
      kvHeads_(),
      configuration_(configuration) {
  // Validates again because a configuration can be passed in without going through decode.
  configuration.validateModelConfiguration();
  // Every layer receives the same key/value head count.
  kvHeads_.assign(configuration.hiddenLayers, configuration.kvHeads);
  model = std::make_shared<Qwen3ModelInner>(configuration);
  register_module("model", model);
  // With tied embeddings lmHead stays null, and logits come from the embedding instead.
  if (!configuration.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    register_module("lm_head", lmHead);
  }
}

mx::array Qwen3Model::operator()(const mx::array& tokens, const KVCacheList* cache) {
  return decoderLogits((*model)(tokens, cache), lmHead.get(), *model->embedTokens);
}

WeightMap Qwen3Model::sanitize(WeightMap weights) {
  // Only the lm_head filtering runs here; unlike Qwen 2, no dropRotaryFrequencies step follows.
  return filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

// Returns the Qwen 3 protocol whatever the configuration holds.
std::optional<ReasoningConfig> Qwen3Model::reasoningConfig() const { return QwenReasoningProtocol::qwen3(); }

// Only the transformer blocks are offered as LoRA targets.
std::vector<mx::nn::ModulePtr> Qwen3Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

std::shared_ptr<LanguageModel> createQwen3CompatibleModel(std::string_view configuration) {
  // The reader is parsed once and then reused for decode.
  auto reader = JSONReader::parseJSON5(configuration);
  std::vector<std::string> architectures;
  // When "architectures" is absent the list stays empty and the configuration decodes as Qwen 3.
  if (auto v = reader.ifPresent("architectures")) architectures = v->strings();
  // Any list holding "JinaForRanking" is refused, even if other entries accompany it.
  if (std::find(architectures.begin(), architectures.end(), "JinaForRanking") != architectures.end())
    throw ModelFactoryError::unsupportedModelType("qwen3 (JinaForRanking)");
  return std::make_shared<Qwen3Model>(Qwen3Configuration::decode(reader));
}

}  // namespace orvane
