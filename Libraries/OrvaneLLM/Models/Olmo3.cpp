/*
 * Decodes, validates and encodes the OLMo 3 configuration and builds the model on the OLMo 2
 * attention and block. Each layer has a kind, read from layer_types or the default pattern. The
 * kind picks three things for the layer: its rotary layer at construction, the mask it receives in
 * a forward pass, and the cache newCache makes for it. The inner model builds at most one mask per
 * kind per pass, from the cache of the first layer of that kind, and gives each layer its kind's
 * mask with its own cache. decode validates, and the model constructor validates again before
 * building modules.
 */
#include "Libraries/OrvaneLLM/Models/Olmo3.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/KVCache/AttentionMask.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheFactory.h"
#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Libraries/OrvaneLLM/Models/Detail/ConfigurationFields.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/Array/ops.h"
#include "Platform/JSON/Value.h"

namespace orvane {

namespace {

constexpr std::string_view kContext = "Olmo3Configuration";

// Returns the first position of kind, or 0 when it is missing. For sliding, sliding, sliding,
// full, "full_attention" gives 3 and "sliding_attention" gives 0. A missing kind's 0 is never
// used, because that kind's mask is built only when a layer of it exists.
int firstIndexOf(const std::vector<std::string>& types, const std::string& kind) {
  auto it = std::find(types.begin(), types.end(), kind);
  return it == types.end() ? 0 : static_cast<int>(it - types.begin());
}

// Full-attention layers get the rotary layer from the scaling block; the traditional flag is
// always false here.
std::shared_ptr<RoPELayer> layerRope(const Olmo3Configuration& a, int layerIdx) {
  const int d = a.resolvedHeadDimensions();
  if (Olmo3Configuration::isFullAttention(a.layerTypes[layerIdx]))
    return initializeRope(d, a.ropeTheta, false, a.ropeScaling, a.maxPositionEmbeddings);
  // Sliding layers never take the scaling block.
  return std::make_shared<StandardRoPE>(d, false, a.ropeTheta, 1.0f);
}

}  // namespace

int Olmo3Configuration::resolvedHeadDimensions() const {
  // Integer division as in OLMo 2: hidden 4096 and 32 heads give 128.
  return headDimensions ? *headDimensions : hiddenSize / attentionHeads;
}

std::vector<std::string> Olmo3Configuration::defaultLayerTypes(int layers) {
  std::vector<std::string> types;
  // The clamp keeps a negative count from turning into a huge reservation once converted to an
  // unsigned size; the loop then adds nothing.
  types.reserve(std::max(layers, 0));
  // With 8 layers, entries 3 and 7 are "full_attention" and the other six are "sliding_attention".
  for (int i = 0; i < layers; ++i) types.emplace_back((i + 1) % 4 == 0 ? "full_attention" : "sliding_attention");
  return types;
}

void Olmo3Configuration::validate() const {
  const int d = validateDecoderSizes(kContext, {hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                                vocabularySize, headDimensions});
  requireRotaryDimensions(kContext, d, d);
  // Only a shorter list is refused. Extra entries pass, are not read when building layers, yet
  // newCache still makes one cache for each.
  if (layerTypes.size() < static_cast<size_t>(hiddenLayers))
    refuseConfiguration(kContext, "layer_types has " + std::to_string(layerTypes.size()) + " entries for " +
                                      std::to_string(hiddenLayers) + " layers.");
  if (!std::isfinite(ropeTheta) || !(ropeTheta > 0.0f))
    refuseConfiguration(kContext, "rope_theta must be a positive number.");
  if (!std::isfinite(rmsNormEps) || rmsNormEps < 0.0f)
    refuseConfiguration(kContext, "rms_norm_eps must not be negative.");
  bool full = false, sliding = false;
  // The ternary picks which flag to set, so after the loop each flag tells whether any of the
  // first hiddenLayers entries has that kind.
  for (int i = 0; i < hiddenLayers; ++i) (isFullAttention(layerTypes[i]) ? full : sliding) = true;
  // A window of no positions would leave sliding layers nothing to attend to.
  if (sliding) requireAtLeast(kContext, "sliding_window", slidingWindow, 1);
  // Only full layers use the scaling block, so a model whose layers all slide is never checked
  // against it.
  if (full) (void)initializeRope(d, ropeTheta, false, ropeScaling, maxPositionEmbeddings);
}

Olmo3Configuration Olmo3Configuration::decode(const JSONReader& reader) {
  detail::ConfigurationFields f(reader);
  Olmo3Configuration c;
  c.hiddenSize = f.integer("hidden_size");
  c.hiddenLayers = f.integer("num_hidden_layers");
  c.intermediateSize = f.integer("intermediate_size");
  c.attentionHeads = f.integer("num_attention_heads");
  c.headDimensions = f.optionalInteger("head_dim");
  c.rmsNormEps = f.floating("rms_norm_eps");
  c.vocabularySize = f.integer("vocab_size");
  // Unlike OLMo 2, max_position_embeddings and sliding_window are required here.
  c.maxPositionEmbeddings = f.integer("max_position_embeddings");
  c.slidingWindow = f.integer("sliding_window");
  c.kvHeads = f.integer("num_key_value_heads", c.attentionHeads);
  c.ropeTheta = f.floating("rope_theta", c.ropeTheta);
  c.attentionBias = f.boolean("attention_bias", c.attentionBias);
  // Without layer_types, the pattern is built from the layer count read above.
  if (auto types = f.optionalStrings("layer_types"))
    c.layerTypes = std::move(*types);
  else
    c.layerTypes = defaultLayerTypes(c.hiddenLayers);
  c.ropeScaling = f.optionalScaling("rope_scaling");
  c.tieWordEmbeddings = f.boolean("tie_word_embeddings", c.tieWordEmbeddings);
  c.validate();
  return c;
}

Olmo3Configuration Olmo3Configuration::decode(std::string_view configJSON) {
  return decode(JSONReader::parseJSON5(configJSON));
}

platform::json::Value Olmo3Configuration::encode() const {
  using platform::json::Value;
  std::vector<std::pair<std::string, Value>> m;
  m.emplace_back("hidden_size", Value(hiddenSize));
  m.emplace_back("num_hidden_layers", Value(hiddenLayers));
  m.emplace_back("intermediate_size", Value(intermediateSize));
  m.emplace_back("num_attention_heads", Value(attentionHeads));
  if (headDimensions) m.emplace_back("head_dim", Value(*headDimensions));
  m.emplace_back("rms_norm_eps", detail::encodeFloat(rmsNormEps));
  m.emplace_back("vocab_size", Value(vocabularySize));
  m.emplace_back("num_key_value_heads", Value(kvHeads));
  // Both fields are plain integers here, so they are always written.
  m.emplace_back("max_position_embeddings", Value(maxPositionEmbeddings));
  m.emplace_back("sliding_window", Value(slidingWindow));
  m.emplace_back("rope_theta", detail::encodeFloat(ropeTheta));
  m.emplace_back("attention_bias", Value(attentionBias));
  std::vector<Value> types(layerTypes.begin(), layerTypes.end());
  m.emplace_back("layer_types", Value::array(types));
  if (ropeScaling) m.emplace_back("rope_scaling", encodeRoPEScaling(*ropeScaling));
  m.emplace_back("tie_word_embeddings", Value(tieWordEmbeddings));
  return Value::object(m);
}

// Each layer's rotary layer depends on its kind, so the attention is built with its index rather
// than from the configuration alone.
Olmo3Attention::Olmo3Attention(const Olmo3Configuration& a, int layer)
    : Olmo2Attention(a.hiddenSize, a.attentionHeads, a.kvHeads, a.resolvedHeadDimensions(), a.rmsNormEps,
                     a.attentionBias, layerRope(a, layer)),
      layerIdx(layer) {}

Olmo3TransformerBlock::Olmo3TransformerBlock(const Olmo3Configuration& a, int layerIdx)
    : Olmo2TransformerBlock(std::make_shared<Olmo3Attention>(a, layerIdx),
                            std::make_shared<Olmo3MLP>(a.hiddenSize, a.intermediateSize, false), a.hiddenSize,
                            a.rmsNormEps) {}

Olmo3ModelInner::Olmo3ModelInner(const Olmo3Configuration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(a.vocabularySize, a.hiddenSize)),
      norm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)),
      slidingWindow(a.slidingWindow),
      layerTypes(a.layerTypes),
      swaIdx(firstIndexOf(a.layerTypes, "sliding_attention")),
      gaIdx(firstIndexOf(a.layerTypes, "full_attention")) {
  layers.reserve(a.hiddenLayers);
  for (int i = 0; i < a.hiddenLayers; ++i) layers.push_back(std::make_shared<Olmo3TransformerBlock>(a, i));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Olmo3ModelInner::operator()(const mx::array& tokens, const KVCacheList* cache) {
  // A shorter cache list is refused before any work is done. A longer one is accepted, and its
  // extra entries are unused.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("The cache list has " + std::to_string(cache->size()) + " entries for " +
                                std::to_string(layers.size()) + " layers.");
  auto h = (*embedTokens)(tokens);
  // Yields null with no cache list or an index past its end, so a mask can still be built without
  // caches.
  auto maskCache = [&](int index) -> KVCache* {
    return cache && static_cast<size_t>(index) < cache->size() ? (*cache)[index].get() : nullptr;
  };
  // Each kind's mask once per pass, only when some layer uses it.
  std::optional<ScaledDotProductAttentionMaskMode> fullMask, slidingMask;
  for (size_t i = 0; i < layers.size(); ++i) {
    const bool full = Olmo3Configuration::isFullAttention(layerTypes[i]);
    auto& mask = full ? fullMask : slidingMask;
    // The first layer of a kind builds that kind's mask from the cache at swaIdx or gaIdx, which
    // is that same layer. For sliding, sliding, sliding, full, layer 0 builds the windowed mask
    // from cache 0, and layer 3 builds the full mask from cache 3.
    if (!mask)
      mask = full ? createAttentionMask(h, maskCache(gaIdx), std::nullopt, false)
                  : createAttentionMask(h, maskCache(swaIdx), slidingWindow, false);
    h = (*layers[i])(h, *mask, layerCache(cache, i));
  }
  return (*norm)(h);
}

namespace {

const Olmo3Configuration& validated(const Olmo3Configuration& c) {
  c.validate();
  return c;
}

}  // namespace

Olmo3Model::Olmo3Model(const Olmo3Configuration& configuration)
    : model(std::make_shared<Olmo3ModelInner>(validated(configuration))),
      vocabularySize_(configuration.vocabularySize),
      kvHeads_(configuration.hiddenLayers, configuration.kvHeads),
      args_(configuration) {
  register_module("model", model);
  if (!configuration.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    register_module("lm_head", lmHead);
  }
}

mx::array Olmo3Model::operator()(const mx::array& tokens, const KVCacheList* cache) {
  return decoderLogits((*model)(tokens, cache), lmHead.get(), *model->embedTokens);
}

WeightMap Olmo3Model::sanitize(WeightMap weights) {
  // Rotary frequency entries are removed first, then the remaining weights are filtered by the
  // stored tying flag.
  return filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), args_.tieWordEmbeddings);
}

KVCacheList Olmo3Model::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  // The count follows layer_types rather than num_hidden_layers, and the window is passed to every
  // cache along with its sliding flag.
  caches.reserve(args_.layerTypes.size());
  for (const auto& type : args_.layerTypes)
    caches.push_back(
        makeHybridAttentionKVCache(parameters, args_.slidingWindow, !Olmo3Configuration::isFullAttention(type)));
  return caches;
}

// LoRA targets are the transformer blocks, in layer order, as in OLMo 2.
std::vector<mx::nn::ModulePtr> Olmo3Model::loraLayers() const { return {model->layers.begin(), model->layers.end()}; }

}  // namespace orvane
