/*
 * Decodes, validates and encodes the OLMo 2 configuration and builds the model from it, in layers
 * that feed each other. The configuration sizes the attention (four projections, query and key RMS
 * norms over their whole projected width, a rotary layer) and the post-normalised block. The inner
 * model stacks the embedding, the blocks and a final norm. The outer model adds an unshared output
 * head only when embeddings are untied. A forward pass runs the embedding, each block in order
 * with its own cache, the final norm and then the logits. decode validates before returning, and
 * the model constructor validates again before any module is built.
 */
#include "Libraries/OrvaneLLM/Models/Olmo2.h"

#include <cmath>

#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Libraries/OrvaneLLM/Models/Detail/ConfigurationFields.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/Array/ops.h"
#include "Platform/JSON/Value.h"

namespace orvane {

namespace {

constexpr std::string_view kContext = "Olmo2Configuration";

}  // namespace

int Olmo2Configuration::resolvedHeadDimensions() const {
  // With no head_dim this is integer division, so any remainder is dropped: hidden 2048 and 16
  // heads give 128.
  return headDimensions ? *headDimensions : hiddenSize / attentionHeads;
}

void Olmo2Configuration::validate() const {
  // The width d returned by the size check is used for the rotary check and for the trial rotary
  // build below, the role resolvedHeadDimensions plays when the attention is built.
  const int d = validateDecoderSizes(kContext, {hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                                vocabularySize, headDimensions});
  requireRotaryDimensions(kContext, d, d);
  // isfinite already refuses NaN and infinity; the negated comparison then refuses zero and
  // negative values.
  if (!std::isfinite(ropeTheta) || !(ropeTheta > 0.0f))
    refuseConfiguration(kContext, "rope_theta must be a positive number.");
  // Zero is accepted as an epsilon; only negative, NaN and infinite values are refused.
  if (!std::isfinite(rmsNormEps) || rmsNormEps < 0.0f)
    refuseConfiguration(kContext, "rms_norm_eps must not be negative.");
  // Every layer's rotary layer comes from the scaling block: refuse a kind none is built from.
  (void)initializeRope(d, ropeTheta, ropeTraditional, ropeScaling, maxPositionEmbeddings);
}

Olmo2Configuration Olmo2Configuration::decode(const JSONReader& reader) {
  // Keys read with a second argument fall back to it when absent. Keys read without one are
  // required. head_dim, max_position_embeddings and rope_scaling stay empty when absent.
  detail::ConfigurationFields f(reader);
  Olmo2Configuration c;
  c.hiddenSize = f.integer("hidden_size");
  c.hiddenLayers = f.integer("num_hidden_layers");
  c.intermediateSize = f.integer("intermediate_size");
  c.attentionHeads = f.integer("num_attention_heads");
  c.headDimensions = f.optionalInteger("head_dim");
  c.rmsNormEps = f.floating("rms_norm_eps");
  c.vocabularySize = f.integer("vocab_size");
  // The fallback is the head count read above, so this read must stay after num_attention_heads;
  // without the key, every query head has its own key/value head.
  c.kvHeads = f.integer("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = f.optionalInteger("max_position_embeddings");
  c.ropeTheta = f.floating("rope_theta", c.ropeTheta);
  c.ropeTraditional = f.boolean("rope_traditional", c.ropeTraditional);
  c.ropeScaling = f.optionalScaling("rope_scaling");
  c.tieWordEmbeddings = f.boolean("tie_word_embeddings", c.tieWordEmbeddings);
  c.attentionBias = f.boolean("attention_bias", c.attentionBias);
  c.mlpBias = f.boolean("mlp_bias", c.mlpBias);
  // A configuration that decodes is validated before it is returned, so an inconsistent file fails
  // here and not while modules are built.
  c.validate();
  return c;
}

Olmo2Configuration Olmo2Configuration::decode(std::string_view configJSON) {
  return decode(JSONReader::parseJSON5(configJSON));
}

platform::json::Value Olmo2Configuration::encode() const {
  using platform::json::Value;
  // The pairs keep insertion order. Empty optionals are left out, so decoding the output reads
  // them back as absent.
  std::vector<std::pair<std::string, Value>> m;
  m.emplace_back("hidden_size", Value(hiddenSize));
  m.emplace_back("num_hidden_layers", Value(hiddenLayers));
  m.emplace_back("intermediate_size", Value(intermediateSize));
  m.emplace_back("num_attention_heads", Value(attentionHeads));
  if (headDimensions) m.emplace_back("head_dim", Value(*headDimensions));
  m.emplace_back("rms_norm_eps", detail::encodeFloat(rmsNormEps));
  m.emplace_back("vocab_size", Value(vocabularySize));
  m.emplace_back("num_key_value_heads", Value(kvHeads));
  if (maxPositionEmbeddings) m.emplace_back("max_position_embeddings", Value(*maxPositionEmbeddings));
  m.emplace_back("rope_theta", detail::encodeFloat(ropeTheta));
  m.emplace_back("rope_traditional", Value(ropeTraditional));
  if (ropeScaling) m.emplace_back("rope_scaling", encodeRoPEScaling(*ropeScaling));
  m.emplace_back("tie_word_embeddings", Value(tieWordEmbeddings));
  m.emplace_back("attention_bias", Value(attentionBias));
  m.emplace_back("mlp_bias", Value(mlpBias));
  return Value::object(m);
}

// The rotary layer is built from the same fields that validate() tried, so a scaling block that
// passed validation builds here too.
Olmo2Attention::Olmo2Attention(const Olmo2Configuration& a)
    : Olmo2Attention(a.hiddenSize, a.attentionHeads, a.kvHeads, a.resolvedHeadDimensions(), a.rmsNormEps,
                     a.attentionBias,
                     initializeRope(a.resolvedHeadDimensions(), a.ropeTheta, a.ropeTraditional, a.ropeScaling,
                                    a.maxPositionEmbeddings)) {}

Olmo2Attention::Olmo2Attention(int hiddenSize, int heads, int kvHeads, int headDim, float rmsNormEps, bool bias,
                               std::shared_ptr<RoPELayer> rotary)
    : nHeads(heads),
      nKVHeads(kvHeads),
      headDim(headDim),
      scale(std::pow(static_cast<float>(headDim), -0.5f)),
      wq(std::make_shared<mx::nn::Linear>(hiddenSize, heads * headDim, bias)),
      wk(std::make_shared<mx::nn::Linear>(hiddenSize, kvHeads * headDim, bias)),
      wv(std::make_shared<mx::nn::Linear>(hiddenSize, kvHeads * headDim, bias)),
      wo(std::make_shared<mx::nn::Linear>(heads * headDim, hiddenSize, bias)),
      qNorm(std::make_shared<mx::nn::RMSNorm>(heads * headDim, rmsNormEps)),
      kNorm(std::make_shared<mx::nn::RMSNorm>(kvHeads * headDim, rmsNormEps)),
      rope(std::move(rotary)) {
  // These registered names become the parameter keys that checkpoint weights are matched against,
  // so renaming one leaves its weights unmatched.
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

mx::array Olmo2Attention::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                     KVCache* cache) {
  // x: [B, L, hidden]; queries and keys normed over all their heads at once.
  const int b = x.shape(0), l = x.shape(1);
  // qkv_ holds the addresses of wq, wk and wv. Its three outputs are the query, key and value
  // projections in that order.
  const auto qkv = qkv_(x);
  // The norm runs on the full projected width before splitHeads, so statistics span all heads of a
  // position, not each head alone.
  auto q = splitHeads((*qNorm)(qkv[0]), b, l, nHeads);
  auto k = splitHeads((*kNorm)(qkv[1]), b, l, nKVHeads);
  auto v = splitHeads(qkv[2], b, l, nKVHeads);
  // Rotation, cache update and attention happen in rotateAndAttend. wo then maps heads * headDim
  // back to the hidden size.
  return (*wo)(rotateAndAttend(*rope, q, k, v, cache, scale, mask));
}

Olmo2TransformerBlock::Olmo2TransformerBlock(const Olmo2Configuration& a)
    : Olmo2TransformerBlock(std::make_shared<Olmo2Attention>(a),
                            std::make_shared<Olmo2MLP>(a.hiddenSize, a.intermediateSize, a.mlpBias), a.hiddenSize,
                            a.rmsNormEps) {}

Olmo2TransformerBlock::Olmo2TransformerBlock(std::shared_ptr<Olmo2Attention> attn, std::shared_ptr<Olmo2MLP> ffn,
                                             int hiddenSize, float rmsNormEps)
    : attention(std::move(attn)),
      mlp(std::move(ffn)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(hiddenSize, rmsNormEps)),
      postFeedforwardLayerNorm(std::make_shared<mx::nn::RMSNorm>(hiddenSize, rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
  register_module("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

mx::array Olmo2TransformerBlock::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                            KVCache* cache) {
  // Each sub-layer's output is normed before it joins the residual; the input x enters attention
  // unnormed.
  auto h = mx::add(x, (*postAttentionLayerNorm)((*attention)(x, mask, cache)));
  return mx::add(h, (*postFeedforwardLayerNorm)((*mlp)(h)));
}

Olmo2ModelInner::Olmo2ModelInner(const Olmo2Configuration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(a.vocabularySize, a.hiddenSize)),
      norm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  layers.reserve(a.hiddenLayers);
  for (int i = 0; i < a.hiddenLayers; ++i) layers.push_back(std::make_shared<Olmo2TransformerBlock>(a));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Olmo2ModelInner::operator()(const mx::array& tokens, const KVCacheList* cache) {
  // Blocks run in order inside runDecoderLayers, and only the final output passes the closing
  // norm.
  return (*norm)(runDecoderLayers((*embedTokens)(tokens), layers, cache));
}

namespace {

// Called in the initialiser of model, the first member built, so an invalid configuration throws
// before any module is constructed.
const Olmo2Configuration& validated(const Olmo2Configuration& c) {
  c.validate();
  return c;
}

}  // namespace

Olmo2Model::Olmo2Model(const Olmo2Configuration& configuration)
    : model(std::make_shared<Olmo2ModelInner>(validated(configuration))),
      vocabularySize_(configuration.vocabularySize),
      kvHeads_(configuration.hiddenLayers, configuration.kvHeads),
      tieWordEmbeddings_(configuration.tieWordEmbeddings) {
  register_module("model", model);
  // With tied embeddings lmHead stays null and no lm_head parameters are registered.
  if (!tieWordEmbeddings_) {
    lmHead = std::make_shared<mx::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    register_module("lm_head", lmHead);
  }
}

mx::array Olmo2Model::operator()(const mx::array& tokens, const KVCacheList* cache) {
  // The null lmHead of a tied model is passed through, and the embedding table is handed over for
  // that case.
  return decoderLogits((*model)(tokens, cache), lmHead.get(), *model->embedTokens);
}

WeightMap Olmo2Model::sanitize(WeightMap weights) {
  // Rotary frequency entries are removed first. The result is then filtered by the tying flag,
  // which also decided whether lm_head was registered.
  return filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), tieWordEmbeddings_);
}

// LoRA targets are the transformer blocks, in layer order.
std::vector<mx::nn::ModulePtr> Olmo2Model::loraLayers() const { return {model->layers.begin(), model->layers.end()}; }

}  // namespace orvane
