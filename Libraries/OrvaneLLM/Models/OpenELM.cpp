/*
 * Turns an OpenELM configuration into a pre-norm decoder whose layers each have their own head
 * counts and feed-forward width. decode reads a few scalar keys and refuses the sizes the
 * derivation divides by. It then uses openElmMultipliers and makeDivisible to fill the per-layer
 * query and key/value head lists and the feed-forward multipliers, and ends by calling validate.
 * OpenELMModel validates again before OpenELMModelInner builds its layers; each layer reads its
 * own entries by layer index. A forward pass embeds the tokens, runs them through the layers and
 * the final norm, then makes logits with lm_head or with the shared embedding.
 */
#include "Libraries/OrvaneLLM/Models/OpenELM.h"

#include <cmath>
#include <limits>
#include <stdexcept>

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

constexpr std::string_view kContext = "OpenElmConfiguration";

// Marked noreturn, so a caller can use it as the last statement of a branch that has no return
// value.
[[noreturn]] void refuseSize(std::string_view key) {
  refuseConfiguration(kContext, std::string(key) + " gives a layer size beyond the int range.");
}

// The per-layer lists and modules are built up front: no more layers than any checkpoint has.
void requireLayerCount(int layers) {
  // The lower bound is zero, so a model with no layers passes; openElmMultipliers then returns
  // empty lists.
  requireAtLeast(kContext, "num_transformer_layers", layers, 0);
  if (layers > kMaximumDecoderLayers)
    refuseConfiguration(kContext, "num_transformer_layers must be at most " + std::to_string(kMaximumDecoderLayers) +
                                      ", got " + std::to_string(layers) + ".");
}

// makeDivisible with the configuration key named in a refusal.
int divisibleWidth(std::string_view key, float v, int divisor) {
  try {
    return makeDivisible(v, divisor);
  } catch (const std::invalid_argument&) {
    // refuseSize never returns, so this catch branch needs no return statement.
    refuseSize(key);
  }
}

// a * b as a layer size; both are int-sized, so the 64-bit product is exact.
int checkedProduct(std::string_view key, std::int64_t a, std::int64_t b) {
  // A product above 2^31 - 1 (65536 * 65536, say) or below zero is refused rather than narrowed to
  // int.
  const std::int64_t product = a * b;
  if (product < 0 || product > std::numeric_limits<int>::max()) refuseSize(key);
  return static_cast<int>(product);
}

}  // namespace

// Worked example: makeDivisible(1400, 256) gives t = 1528 / 256 = 5.97, n = 5 and r = 1280; 0.9 *
// 1400 = 1260 is not above 1280, so the result is 1280. makeDivisible(300, 256) gives t = 1.67, n
// = 1 and r = 256; 256 < 270, so the result is bumped to 512.
int makeDivisible(float v, int divisor, std::optional<float> minValue) {
  if (divisor < 1) throw std::invalid_argument("makeDivisible needs a divisor of at least 1.");
  // Both t and r are checked against this bound so the final int conversion is defined. The
  // negated comparison also refuses NaN and infinity.
  constexpr float limit = 2147483648.0f;  // 2^31
  const float d = static_cast<float>(divisor);
  const float t = (v + d * 0.5f) / d;
  if (!(std::fabs(t) < limit)) throw std::invalid_argument("makeDivisible: value out of range.");
  const float n = std::trunc(t);
  // Without minValue the floor is one divisor, so a small positive v still yields at least d.
  float r = std::max(minValue.value_or(d), n * d);
  if (r < 0.9f * v) r += d;
  if (!(std::fabs(r) < limit)) throw std::invalid_argument("makeDivisible: value out of range.");
  return static_cast<int>(r);
}

// Example: a = 0.5, b = 4.0, count = 4 gives step = 1.1667 and the values 0.5, 1.67, 2.83, 4.0.
// The last value is clamped to b before rounding.
std::vector<float> openElmMultipliers(float a, float b, int count) {
  std::vector<float> out;
  if (count < 1) return out;
  out.reserve(count);
  // Infinite for one layer: only the first value, a itself, is taken.
  const float step = (b - a) / static_cast<float>(count - 1);
  for (int k = 0; k < count; ++k) {
    // One value per layer whatever the rounding of the last step.
    const float v = k == 0 ? a : std::min(b, std::fma(static_cast<float>(k), step, a));
    // Rounds half away from zero at two decimals, so 1.6666667 becomes 1.67.
    out.push_back(std::round(v * 100.0f) / 100.0f);
  }
  return out;
}

int OpenElmConfiguration::ffnWidth(int layer) const {
  // at() throws std::out_of_range for a layer past the list. Example: multiplier 0.5, model_dim
  // 1280, divisor 256 gives makeDivisible(640, 256) = 768.
  return divisibleWidth("model_dim", ffnMultipliers.at(layer) * static_cast<float>(modelDim), ffnDimDivisor);
}

// Runs from decode and again from the OpenELMModel constructor, so a configuration built by hand
// is checked before any module is made.
void OpenElmConfiguration::validate() const {
  requireAtLeast(kContext, "head_dim", headDimensions, 1);
  // The head width is passed as both the rotary width and the head width, since
  // MultiHeadCausalAttention rotates the whole head.
  requireRotaryDimensions(kContext, headDimensions, headDimensions);
  requireLayerCount(numTransformerLayers);
  requireAtLeast(kContext, "model_dim", modelDim, 1);
  requireAtLeast(kContext, "vocab_size", vocabularySize, 1);
  requireAtLeast(kContext, "ffn_dim_divisor", ffnDimDivisor, 1);
  const auto layers = static_cast<size_t>(numTransformerLayers);
  // Longer lists pass; only the first numTransformerLayers entries are read by the modules and
  // copied into the model's kvHeads_.
  if (numQueryHeads.size() < layers || kvHeads.size() < layers || ffnMultipliers.size() < layers)
    refuseConfiguration(kContext, "the per-layer head and width lists have fewer entries than num_transformer_layers.");
  for (size_t k = 0; k < layers; ++k) {
    // Each key/value head must serve a whole number of query heads, and both counts must be
    // positive before the modulo.
    if (numQueryHeads[k] < 1 || kvHeads[k] < 1 || numQueryHeads[k] % kvHeads[k] != 0)
      refuseConfiguration(kContext, "layer " + std::to_string(k) + " has " + std::to_string(numQueryHeads[k]) +
                                        " query heads on " + std::to_string(kvHeads[k]) + " key/value heads.");
    // The value is discarded; this only checks that the fused qkv output width, (heads + 2 *
    // kvHeads) * head_dim, fits an int. For example, (12 + 6) * 64 = 1152.
    checkedProduct("model_dim", static_cast<std::int64_t>(numQueryHeads[k]) + 2 * kvHeads[k], headDimensions);
    // Checks that proj_1's output width, twice the feed-forward width, fits an int.
    checkedProduct("model_dim", ffnWidth(static_cast<int>(k)), 2);
  }
}

// num_gqa_groups, qkv_multiplier, rope and norm settings are not read from JSON and keep their
// defaults. An ffn_multipliers key is not read either, because the multipliers are rederived
// below.
OpenElmConfiguration OpenElmConfiguration::decode(const JSONReader& reader) {
  detail::ConfigurationFields f(reader);
  OpenElmConfiguration c;
  c.modelType = f.string("model_type");
  c.headDimensions = f.integer("head_dim");
  c.numTransformerLayers = f.integer("num_transformer_layers");
  c.modelDim = f.integer("model_dim");
  c.vocabularySize = f.integer("vocab_size");
  c.ffnDimDivisor = f.integer("ffn_dim_divisor");

  // The derivation divides by these; refuse them before it.
  requireAtLeast(kContext, "head_dim", c.headDimensions, 1);
  requireLayerCount(c.numTransformerLayers);
  requireAtLeast(kContext, "model_dim", c.modelDim, 1);
  // Query widths are rounded to whole groups of head_dim * numGqaGroups, so each query head count
  // divides evenly by numGqaGroups.
  const int headGroupWidth = checkedProduct("head_dim", c.headDimensions, c.numGqaGroups);
  const auto queryMultipliers = openElmMultipliers(c.qkvMultiplier[0], c.qkvMultiplier[1], c.numTransformerLayers);
  for (float multiplier : queryMultipliers) {
    // Example: model_dim 1280, head_dim 64, four groups give the divisor 256. Multiplier 0.5 gives
    // 640, rounded to 768, so 12 query heads and 3 key/value heads. Multiplier 1.0 gives 1280, so
    // 20 query heads and 5 key/value heads.
    const int width = divisibleWidth("model_dim", multiplier * static_cast<float>(c.modelDim), headGroupWidth);
    // The width is a multiple of headGroupWidth, so this division and the next one are exact.
    c.numQueryHeads.push_back(width / c.headDimensions);
    c.kvHeads.push_back(c.numQueryHeads.back() / c.numGqaGroups);
  }
  // The feed-forward multipliers run from 0.5 to 4.0 over the layers whatever the JSON holds.
  c.ffnMultipliers = openElmMultipliers(0.5f, 4.0f, c.numTransformerLayers);

  c.ffnWithGlu = f.boolean("ffn_with_glu", true);
  c.normalizeQkProjections = f.boolean("normalize_qk_projections", true);
  c.shareInputOutputLayers = f.boolean("share_input_output_layers", true);
  // Run last, so the derived lists are checked for overflowing projection widths.
  c.validate();
  return c;
}

OpenElmConfiguration OpenElmConfiguration::decode(std::string_view configJSON) {
  return decode(JSONReader::parseJSON5(configJSON));
}

platform::json::Value OpenElmConfiguration::encode() const {
  using platform::json::Value;
  std::vector<Value> multipliers;
  multipliers.reserve(ffnMultipliers.size());
  for (float m : ffnMultipliers) multipliers.push_back(detail::encodeFloat(m));
  // The per-layer head lists are not written, because decoding rederives them from the same
  // scalars. ffn_multipliers is written but decode does not read it.
  return Value::object({{"model_type", Value(modelType)},
                        {"head_dim", Value(headDimensions)},
                        {"num_transformer_layers", Value(numTransformerLayers)},
                        {"model_dim", Value(modelDim)},
                        {"vocab_size", Value(vocabularySize)},
                        {"ffn_dim_divisor", Value(ffnDimDivisor)},
                        {"ffn_with_glu", Value(ffnWithGlu)},
                        {"normalize_qk_projections", Value(normalizeQkProjections)},
                        {"share_input_output_layers", Value(shareInputOutputLayers)},
                        {"ffn_multipliers", Value::array(std::move(multipliers))}});
}

// at() throws for a layerId outside the per-layer lists. The rotary layer spans the full head
// width with scale 1.
MultiHeadCausalAttention::MultiHeadCausalAttention(const OpenElmConfiguration& a, int layerId)
    : scale(1.0f / std::sqrt(static_cast<float>(a.headDimensions))),
      heads(a.numQueryHeads.at(layerId)),
      headDim(a.headDimensions),
      kvHeads(a.kvHeads.at(layerId)),
      qkvProj(std::make_shared<mx::nn::Linear>(a.modelDim, (heads + 2 * kvHeads) * headDim, false)),
      outProj(std::make_shared<mx::nn::Linear>(heads * headDim, a.modelDim, false)),
      rope(std::make_shared<StandardRoPE>(headDim, a.ropeTraditional, a.ropeTheta, 1.0f)) {
  register_module("qkv_proj", qkvProj);
  register_module("out_proj", outProj);
  // The norms exist only when normalize_qk_projections is set; operator() tests both pointers
  // before using them.
  if (a.normalizeQkProjections) {
    qNorm = std::make_shared<mx::nn::RMSNorm>(headDim, a.rmsNormEps);
    kNorm = std::make_shared<mx::nn::RMSNorm>(headDim, a.rmsNormEps);
    register_module("q_norm", qNorm);
    register_module("k_norm", kNorm);
  }
}

mx::array MultiHeadCausalAttention::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                               KVCache* cache) {
  // x: [B, L, D]; qkv: [B, H + 2G, L, E]
  const int b = x.shape(0), l = x.shape(1);
  // Example with 12 query heads, 3 key/value heads and head width 64: the projection's [B, L,
  // 1152] becomes [B, L, 18, 64], then [B, 18, L, 64].
  auto qkv = mx::transpose(mx::reshape((*qkvProj)(x), {b, l, heads + 2 * kvHeads, headDim}), {0, 2, 1, 3});
  // Splits the head axis at indices 12 and 15 in that example, giving 12 query heads, 3 key heads
  // and 3 value heads.
  auto parts = mx::split(qkv, mx::Shape{heads, heads + kvHeads}, 1);
  auto q = parts[0], k = parts[1];
  // The RMS norms act on each head's last axis and run before rotation and attention.
  if (qNorm && kNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  // The attention result goes into outProj, whose input width is heads * headDim.
  return (*outProj)(rotateAndAttend(*rope, q, k, parts[2], cache, scale, mask));
}

FeedForwardNetwork::FeedForwardNetwork(const OpenElmConfiguration& a, int layerId) {
  // The width comes from the layer's own multiplier; ffnWithGlu is not consulted, so the block is
  // built gated.
  const int width = a.ffnWidth(layerId);
  // One projection holds both halves of the gated input, hence twice the width.
  proj1 = std::make_shared<mx::nn::Linear>(a.modelDim, 2 * width, false);
  proj2 = std::make_shared<mx::nn::Linear>(width, a.modelDim, false);
  register_module("proj_1", proj1);
  register_module("proj_2", proj2);
}

mx::array FeedForwardNetwork::operator()(const mx::array& x) {
  // The last axis is cut into two equal halves; the first is passed through SiLU and gates the
  // second.
  auto halves = mx::split((*proj1)(x), 2, -1);
  return (*proj2)(mx::multiply(mx::silu(halves[0]), halves[1]));
}

OpenELMTransformerDecoderLayer::OpenELMTransformerDecoderLayer(const OpenElmConfiguration& a, int layerId)
    : attn(std::make_shared<MultiHeadCausalAttention>(a, layerId)),
      ffn(std::make_shared<FeedForwardNetwork>(a, layerId)),
      ffnNorm(std::make_shared<mx::nn::RMSNorm>(a.modelDim, a.rmsNormEps)),
      attnNorm(std::make_shared<mx::nn::RMSNorm>(a.modelDim, a.rmsNormEps)) {
  register_module("attn", attn);
  register_module("ffn", ffn);
  register_module("ffn_norm", ffnNorm);
  register_module("attn_norm", attnNorm);
}

mx::array OpenELMTransformerDecoderLayer::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                                     KVCache* cache) {
  // Pre-norm residuals: attention sees the normed input and the raw x is added back, then the same
  // pattern repeats for the feed-forward.
  auto h = mx::add(x, (*attn)((*attnNorm)(x), mask, cache));
  return mx::add(h, (*ffn)((*ffnNorm)(h)));
}

OpenELMModelInner::OpenELMModelInner(const OpenElmConfiguration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(a.vocabularySize, a.modelDim)),
      norm(std::make_shared<mx::nn::RMSNorm>(a.modelDim, a.rmsNormEps)) {
  layers.reserve(a.numTransformerLayers);
  // Each layer gets its index, so its head counts and feed-forward width come from that layer's
  // list entries.
  for (int i = 0; i < a.numTransformerLayers; ++i)
    layers.push_back(std::make_shared<OpenELMTransformerDecoderLayer>(a, i));
  register_module("token_embeddings", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array OpenELMModelInner::operator()(const mx::array& tokens, const KVCacheList* cache) {
  return (*norm)(runDecoderLayers((*embedTokens)(tokens), layers, cache));
}

namespace {

// Lets validation run inside the member initialiser list. transformer is the first member
// declared, so nothing is built from an unchecked configuration.
const OpenElmConfiguration& validated(const OpenElmConfiguration& c) {
  c.validate();
  return c;
}

}  // namespace

OpenELMModel::OpenELMModel(const OpenElmConfiguration& configuration)
    : transformer(std::make_shared<OpenELMModelInner>(validated(configuration))),
      vocabularySize_(configuration.vocabularySize),
      kvHeads_(configuration.kvHeads.begin(), configuration.kvHeads.begin() + configuration.numTransformerLayers),
      configuration_(configuration) {
  register_module("transformer", transformer);
  // With shared input and output layers no lm_head is registered, and the pointer stays null.
  if (!configuration.shareInputOutputLayers) {
    lmHead = std::make_shared<mx::nn::Linear>(configuration.modelDim, configuration.vocabularySize, false);
    register_module("lm_head", lmHead);
  }
}

mx::array OpenELMModel::operator()(const mx::array& tokens, const KVCacheList* cache) {
  // A null lmHead makes decoderLogits use the token embedding for the output projection.
  return decoderLogits((*transformer)(tokens, cache), lmHead.get(), *transformer->embedTokens);
}

// The decoder layers, in order, are the modules offered for adapters.
std::vector<mx::nn::ModulePtr> OpenELMModel::loraLayers() const {
  return {transformer->layers.begin(), transformer->layers.end()};
}

}  // namespace orvane
