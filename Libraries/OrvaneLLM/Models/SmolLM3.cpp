/*
 * Decodes, checks and re-encodes the SmolLM3 configuration, then builds the decoder: an embedding,
 * a stack of pre-norm blocks with fused query/key/value attention and a gated MLP, and a final RMS
 * norm, with logits from either a separate head or the tied embedding. Decoding fills the no-rope
 * list either from the JSON or from the interval. The model constructor then gives one shared NoPE
 * layer to every attention whose entry is 0. Sanitizing drops rotary frequency weights before the
 * head weights are filtered by the tie setting.
 */
#include "Libraries/OrvaneLLM/Models/SmolLM3.h"

#include <cmath>
#include <limits>

#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/Array/ops.h"
#include "Platform/JSON/Value.h"

namespace orvane {

namespace {
// Label passed to every configuration refusal in this file.
constexpr std::string_view kContext = "SmolLM3Configuration";
}

std::vector<int> SmolLM3Configuration::derivedNoRopeLayers(int layers, int interval) {
  // An interval below 1 would make the modulo below divide by zero or count backwards, so it is
  // refused first.
  if (interval < 1)
    refuseConfiguration(kContext, "no_rope_layer_interval must be at least 1 when no_rope_layers is absent, got " +
                                      std::to_string(interval) + ".");
  // Clamping to 0 stops a negative count from turning into a huge size_t; with 0 layers the list
  // is empty.
  std::vector<int> list(static_cast<size_t>(std::max(layers, 0)));
  // For 8 layers and interval 4, entries 3 and 7 are 0, giving [1,1,1,0,1,1,1,0].
  for (int i = 0; i < layers; ++i) list[i] = (i + 1) % interval == 0 ? 0 : 1;
  return list;
}

int SmolLM3Configuration::resolvedHeadDimensions() const {
  // Integer division: hidden 2048 over 16 heads gives 128. In the model, validate runs before any
  // layer calls this.
  return headDimensions ? *headDimensions : hiddenSize / attentionHeads;
}

SmolLM3Configuration SmolLM3Configuration::decode(const JSONReader& reader) {
  SmolLM3Configuration c;
  // Keys read through ifPresent or decodeOptionalInt keep the struct defaults when absent; the
  // decodeInt keys and rms_norm_eps must be present.
  if (auto v = reader.ifPresent("model_type")) c.modelType = v->string();
  c.hiddenSize = decodeInt(reader, "hidden_size");
  c.hiddenLayers = decodeInt(reader, "num_hidden_layers");
  c.intermediateSize = decodeInt(reader, "intermediate_size");
  c.attentionHeads = decodeInt(reader, "num_attention_heads");
  c.headDimensions = decodeOptionalInt(reader, "head_dim");
  c.rmsNormEps = reader["rms_norm_eps"].floating();
  c.vocabularySize = decodeInt(reader, "vocab_size");
  // Without num_key_value_heads, every query head gets its own key/value head.
  c.kvHeads = decodeOptionalInt(reader, "num_key_value_heads").value_or(c.attentionHeads);
  c.maxPositionEmbeddings = decodeOptionalInt(reader, "max_position_embeddings");
  if (auto v = reader.ifPresent("rope_theta")) c.ropeTheta = v->floating();
  if (auto v = reader.ifPresent("rope_traditional")) c.ropeTraditional = v->boolean();
  c.ropeScaling = decodeRoPEScaling(reader);
  if (auto v = reader.ifPresent("tie_word_embeddings")) c.tieWordEmbeddings = v->boolean();
  if (auto v = reader.ifPresent("attention_bias")) c.attentionBias = v->boolean();
  if (auto v = reader.ifPresent("mlp_bias")) c.mlpBias = v->boolean();
  // Only replaces the default interval of 4 when the key is present; it matters only if
  // no_rope_layers is absent.
  if (auto v = decodeOptionalInt(reader, "no_rope_layer_interval")) c.noRopeLayerInterval = *v;
  if (auto v = reader.ifPresent("no_rope_layers")) {
    for (auto entry : v->integers()) {
      // Entries come back in a wider integer type, so an out-of-range value throws instead of
      // being truncated. The list is kept as given and not matched to the layer count.
      if (entry < std::numeric_limits<int>::min() || entry > std::numeric_limits<int>::max())
        throw DecodingError::dataCorrupted({"no_rope_layers"}, "The value is out of range.");
      c.noRopeLayers.push_back(static_cast<int>(entry));
    }
  } else {
    c.validate();  // the sizes first: a negative layer count makes no list
    c.noRopeLayers = derivedNoRopeLayers(c.hiddenLayers, c.noRopeLayerInterval);
  }
  // For an explicit list this is the only validation; after derivation it repeats checks that
  // already passed.
  c.validate();
  return c;
}

SmolLM3Configuration SmolLM3Configuration::decode(std::string_view configJSON) {
  return decode(JSONReader::parseJSON5(configJSON));
}

void SmolLM3Configuration::validate() const {
  // The optional head_dim goes in as given, and d is the head width the size check settles on.
  const int d = validateDecoderSizes(kContext, {hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                                vocabularySize, headDimensions});
  // Every rotary layer spans the full head width d, so d is checked as both the head size and the
  // rotary size.
  requireRotaryDimensions(kContext, d, d);
  // The negated comparison refuses zero and negative bases.
  if (!std::isfinite(ropeTheta) || !(ropeTheta > 0.0f))
    refuseConfiguration(kContext, "rope_theta must be a positive number.");
  // Zero is accepted; only negative or non-finite values are refused.
  if (!std::isfinite(rmsNormEps) || rmsNormEps < 0.0f)
    refuseConfiguration(kContext, "rms_norm_eps must not be negative.");
}

// Optional sizes are written only when set, so re-decoding derives them the same way.
// no_rope_layers is always written, so a re-decoded configuration takes the explicit-list branch
// and keeps its list even if the interval changes.
platform::json::Value SmolLM3Configuration::encode() const {
  using platform::json::Value;
  // A vector of pairs keeps the keys in the order written here.
  std::vector<std::pair<std::string, Value>> m;
  m.emplace_back("model_type", Value(modelType));
  m.emplace_back("hidden_size", Value(hiddenSize));
  m.emplace_back("num_hidden_layers", Value(hiddenLayers));
  m.emplace_back("intermediate_size", Value(intermediateSize));
  m.emplace_back("num_attention_heads", Value(attentionHeads));
  if (headDimensions) m.emplace_back("head_dim", Value(*headDimensions));
  m.emplace_back("rms_norm_eps", Value(static_cast<double>(rmsNormEps)));
  m.emplace_back("vocab_size", Value(vocabularySize));
  m.emplace_back("num_key_value_heads", Value(kvHeads));
  if (maxPositionEmbeddings) m.emplace_back("max_position_embeddings", Value(*maxPositionEmbeddings));
  m.emplace_back("rope_theta", Value(static_cast<double>(ropeTheta)));
  m.emplace_back("rope_traditional", Value(ropeTraditional));
  if (ropeScaling) m.emplace_back("rope_scaling", encodeRoPEScaling(*ropeScaling));
  m.emplace_back("tie_word_embeddings", Value(tieWordEmbeddings));
  m.emplace_back("attention_bias", Value(attentionBias));
  m.emplace_back("mlp_bias", Value(mlpBias));
  m.emplace_back("no_rope_layer_interval", Value(noRopeLayerInterval));
  std::vector<Value> list(noRopeLayers.begin(), noRopeLayers.end());
  m.emplace_back("no_rope_layers", Value::array(list));
  return Value::object(m);
}

// Query width is heads × d and key/value width is kvHeads × d. With 16 heads, 4 key/value heads
// and d 128, q is 2048 wide and k and v are 512 each; one bias flag covers all four projections.
SmolLM3Attention::SmolLM3Attention(const SmolLM3Configuration& a)
    : attentionHeads(a.attentionHeads), kvHeads(a.kvHeads) {
  const int d = a.resolvedHeadDimensions();
  // For d = 128 the scale is about 0.0884.
  scale = 1.0f / std::sqrt(static_cast<float>(d));
  wq = std::make_shared<mx::nn::Linear>(a.hiddenSize, a.attentionHeads * d, a.attentionBias);
  wk = std::make_shared<mx::nn::Linear>(a.hiddenSize, a.kvHeads * d, a.attentionBias);
  wv = std::make_shared<mx::nn::Linear>(a.hiddenSize, a.kvHeads * d, a.attentionBias);
  wo = std::make_shared<mx::nn::Linear>(a.attentionHeads * d, a.hiddenSize, a.attentionBias);
  // Always a plain rotary layer with scale 1, with no use of ropeScaling; the model constructor
  // may replace it with NoPE.
  rope = std::make_shared<StandardRoPE>(d, a.ropeTraditional, a.ropeTheta, 1.0f);
  // The registered names form the parameter paths that loaded weights are matched against.
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
}

mx::array SmolLM3Attention::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                       KVCache* cache) {
  // x: [B, L, hidden]; a NoPE layer leaves q and k unrotated, the cache still grows.
  const int b = x.shape(0), l = x.shape(1);
  // qkv_ holds the addresses of the wq, wk and wv members, so it uses whatever projections those
  // pointers hold when it is called.
  const auto qkv = qkv_(x);
  auto q = splitHeads(qkv[0], b, l, attentionHeads);
  // Keys and values split into fewer heads than queries when kvHeads is below attentionHeads.
  auto k = splitHeads(qkv[1], b, l, kvHeads);
  auto v = splitHeads(qkv[2], b, l, kvHeads);
  return (*wo)(rotateAndAttend(*rope, q, k, v, cache, scale, mask));
}

SmolLM3TransformerBlock::SmolLM3TransformerBlock(const SmolLM3Configuration& a)
    : attention(std::make_shared<SmolLM3Attention>(a)),
      mlp(std::make_shared<SmolLM3MLP>(a.hiddenSize, a.intermediateSize, a.mlpBias)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array SmolLM3TransformerBlock::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                              KVCache* cache) {
  // Pre-norm residual: only the sublayer input is normalized, and the result is added to the raw
  // x; the MLP step repeats this on h.
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

SmolLM3ModelInner::SmolLM3ModelInner(const SmolLM3Configuration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(a.vocabularySize, a.hiddenSize)),
      norm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  layers.reserve(a.hiddenLayers);
  // Each block gets its own weights and its own rotary layer until the model constructor swaps
  // some to NoPE.
  for (int i = 0; i < a.hiddenLayers; ++i) layers.push_back(std::make_shared<SmolLM3TransformerBlock>(a));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array SmolLM3ModelInner::operator()(const mx::array& tokens, const KVCacheList* cache) {
  return (*norm)(runDecoderLayers((*embedTokens)(tokens), layers, cache));
}

// configuration_ is copied in the initializer, but validate runs before any layer is built, so a
// bad configuration throws before weights are allocated.
SmolLM3Model::SmolLM3Model(const SmolLM3Configuration& configuration)
    : vocabularySize_(configuration.vocabularySize), configuration_(configuration) {
  configuration.validate();
  // One key/value head count per layer, all the same.
  kvHeads_.assign(configuration.hiddenLayers, configuration.kvHeads);
  model = std::make_shared<SmolLM3ModelInner>(configuration);
  register_module("model", model);
  // With tied embeddings no lm_head is created or registered, so no checkpoint key is expected for
  // it.
  if (!configuration.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    register_module("lm_head", lmHead);
  }
  // Entries past the last layer are ignored; layers past the list keep their rotary layer.
  auto nope = std::make_shared<NoPE>();
  const auto& list = configuration.noRopeLayers;
  // With the list [1,1,1,0] and 8 layers, only layer 3 loses its rotary layer, and layers 4 to 7
  // keep theirs.
  for (size_t i = 0; i < list.size() && i < model->layers.size(); ++i)
    if (list[i] == 0) model->layers[i]->attention->rope = nope;
}

mx::array SmolLM3Model::operator()(const mx::array& tokens, const KVCacheList* cache) {
  // lmHead.get() is null when tied, and decoderLogits is also given the embedding for that case.
  return decoderLogits((*model)(tokens, cache), lmHead.get(), *model->embedTokens);
}

WeightMap SmolLM3Model::sanitize(WeightMap weights) {
  // Rotary frequency entries are dropped first, then the head weights are filtered by the tie
  // flag.
  return filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), configuration_.tieWordEmbeddings);
}

std::vector<mx::nn::ModulePtr> SmolLM3Model::loraLayers() const {
  // Each transformer block is offered as a LoRA target.
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace orvane
