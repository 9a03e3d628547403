/*
 * Provides shared building blocks for decoder models. Config decoding and size validation refuse
 * bad checkpoints with ModelFactoryError before any layer is built. Alongside them are a gated
 * MLP, head reshaping, rotary attention with a cache, and mask and logits helpers.
 * FusedProjections runs several quantized linears as one fused layer when the process-wide switch
 * allows; it rewrites the slots it was given when fusing and rebuilds whenever the modules or
 * arrays in them change.
 */
#include "Libraries/OrvaneLLM/Models/DecoderPattern.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "Libraries/OrvaneCommon/KVCache/AttentionMask.h"
#include "Libraries/OrvaneCommon/KVCache/AttentionWithCacheUpdate.h"
#include "Libraries/OrvaneCommon/Layers/FusedQuantizedLinear.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Platform/Array/activations.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"
#include "Platform/JSON/Value.h"

namespace orvane {

// Reads the key as a 64-bit integer. A value such as 3000000000 throws dataCorrupted, with the
// reader's path plus this key, instead of being truncated.
int decodeInt(const JSONReader& reader, std::string_view key) {
  const auto value = reader[key].integer();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    auto path = reader.codingPath();
    path.emplace_back(key);
    throw DecodingError::dataCorrupted(std::move(path), "The value is out of range.");
  }
  return static_cast<int>(value);
}

// An absent key gives nullopt, but a present out-of-range value still throws.
std::optional<int> decodeOptionalInt(const JSONReader& reader, std::string_view key) {
  if (!reader.hasValue(key)) return std::nullopt;
  return decodeInt(reader, key);
}

// Every member of the object is kept, whatever its name, and each is decoded as a string or a
// number.
std::optional<RoPEScalingConfig> decodeRoPEScaling(const JSONReader& reader, std::string_view key) {
  auto object = reader.ifPresent(key);
  if (!object) return std::nullopt;
  RoPEScalingConfig scaling;
  for (const auto& member : object->keys()) scaling.emplace(member, StringOrNumber::decode((*object)[member]));
  return scaling;
}

platform::json::Value encodeRoPEScaling(const RoPEScalingConfig& scaling) {
  std::vector<std::pair<std::string, platform::json::Value>> members;
  members.reserve(scaling.size());
  for (const auto& [key, value] : scaling) members.emplace_back(key, value.encode());
  return platform::json::Value::object(members);
}

// Always throws, so callers need nothing after it. The message is the context, a colon and the
// problem.
void refuseConfiguration(std::string_view context, const std::string& problem) {
  throw ModelFactoryError::invalidConfiguration(std::string(context) + ": " + problem);
}

void requireAtLeast(std::string_view context, std::string_view key, std::int64_t value, std::int64_t minimum) {
  if (value < minimum)
    refuseConfiguration(context, std::string(key) + " must be at least " + std::to_string(minimum) + ", got " +
                                     std::to_string(value) + ".");
}

// Returns the head width. The counts are checked before they serve as divisors, so the modulo and
// division below never see zero. For example, hidden_size 4096 with 32 heads and no head_dim gives
// 128.
int validateDecoderSizes(std::string_view context, const DecoderSizes& s) {
  requireAtLeast(context, "hidden_size", s.hiddenSize, 1);
  requireAtLeast(context, "num_hidden_layers", s.hiddenLayers, 0);
  // Each layer is a handful of modules built up front: a count no checkpoint
  // has would exhaust memory before any weight is read.
  if (s.hiddenLayers > kMaximumDecoderLayers)
    refuseConfiguration(context, "num_hidden_layers must be at most " + std::to_string(kMaximumDecoderLayers) +
                                     ", got " + std::to_string(s.hiddenLayers) + ".");
  requireAtLeast(context, "intermediate_size", s.intermediateSize, 1);
  requireAtLeast(context, "vocab_size", s.vocabularySize, 1);
  if (s.headDimensions) requireAtLeast(context, "head_dim", *s.headDimensions, 1);
  // Without head_dim the head width is hidden_size / num_attention_heads.
  requireAtLeast(context, "num_attention_heads", s.attentionHeads, 1);
  requireAtLeast(context, "num_key_value_heads", s.kvHeads, 1);
  // 32 heads over 8 key-value heads passes; 32 over 6 is refused.
  if (s.attentionHeads % s.kvHeads != 0)
    refuseConfiguration(context, "num_attention_heads (" + std::to_string(s.attentionHeads) +
                                     ") must be a multiple of num_key_value_heads (" + std::to_string(s.kvHeads) +
                                     ").");
  const std::int64_t d = s.headDimensions ? *s.headDimensions : s.hiddenSize / s.attentionHeads;
  if (d < 1)
    refuseConfiguration(context, "hidden_size " + std::to_string(s.hiddenSize) + " over " +
                                     std::to_string(s.attentionHeads) + " attention heads leaves no head width.");
  // Every projection width (and the fused ones, up to three times that) must stay a valid int.
  constexpr std::int64_t limit = std::numeric_limits<int>::max() / 4;
  // The limit is 536870911, so a fused width of three times it still stays under the int maximum.
  for (std::int64_t width : {s.hiddenSize, s.intermediateSize, s.vocabularySize, s.attentionHeads * d,
                             s.kvHeads * d})
    if (width > limit) refuseConfiguration(context, "a layer width of " + std::to_string(width) + " is too large.");
  return static_cast<int>(d);
}

// With a head width of 128, values of 64 or 128 pass, while 0, 3 and 130 are refused.
void requireRotaryDimensions(std::string_view context, int rotaryDimensions, int headDimensions) {
  if (rotaryDimensions < 2 || rotaryDimensions % 2 != 0 || rotaryDimensions > headDimensions)
    refuseConfiguration(context, "the rotary dimension must be a positive even count of at most the head dimension " +
                                     std::to_string(headDimensions) + ", got " + std::to_string(rotaryDimensions) +
                                     ".");
}

namespace {

// A process-wide switch, on by default, read on each FusedProjections call. Turning it off makes
// later calls run each slot's layer separately.
std::atomic<bool> projectionFusion{true};

// What a fusion was built from: each slot's module and the arrays it computes with.
void identityOf(const std::vector<std::shared_ptr<mx::nn::Linear>*>& slots, std::vector<std::uintptr_t>& ids) {
  ids.clear();
  for (const auto* slot : slots) {
    const mx::nn::Linear* linear = slot->get();
    ids.push_back(reinterpret_cast<std::uintptr_t>(linear));
    if (!linear) continue;
    // Checking the exact type first skips dynamic_cast in the common case; subclasses still go
    // through the cast.
    const auto* q = typeid(*linear) == typeid(mx::nn::QuantizedLinear)
                        ? static_cast<const mx::nn::QuantizedLinear*>(linear)
                        : dynamic_cast<const mx::nn::QuantizedLinear*>(linear);
    if (!q) continue;
    ids.push_back(q->weight().id());
    ids.push_back(q->scales().id());
    const auto biases = q->biases();
    // A missing bias is recorded as 0, so every quantized slot adds exactly four entries and
    // snapshots compare position by position.
    ids.push_back(biases ? biases->id() : 0);
  }
}

}  // namespace

bool quantizedProjectionFusion() { return projectionFusion.load(std::memory_order_relaxed); }
void setQuantizedProjectionFusion(bool enabled) { projectionFusion.store(enabled, std::memory_order_relaxed); }

// The mutex guards the cache and both id lists. preparedFrom is the snapshot the fusion was built
// for.
struct FusedProjections::State {
  std::mutex mutex;
  FusedQuantizedLinearProjectionCache cache;
  std::vector<std::uintptr_t> preparedFrom, current;
};

FusedProjections::FusedProjections(std::vector<std::shared_ptr<mx::nn::Linear>*> slots)
    : slots_(std::move(slots)), state_(std::make_unique<State>()) {}

FusedProjections::~FusedProjections() = default;

// Returns one output per slot, in slot order, whether the layers ran fused or not.
std::vector<mx::array> FusedProjections::operator()(const mx::array& x) {
  std::shared_ptr<mx::nn::QuantizedLinear> layer;
  {
    State& st = *state_;
    std::lock_guard lock(st.mutex);
    if (quantizedProjectionFusion()) {
      // Checked on every call: the tree may have been reloaded or adapted
      // since. Never built inside a traced computation.
      identityOf(slots_, st.current);
      // An unchanged snapshot reuses the fusion. While recording, a changed tree falls through to
      // the separate layers below instead of rebuilding.
      if (!mx::recording() && st.current != st.preparedFrom) {
        st.cache.invalidate();
        LinearList linears;
        for (const auto* slot : slots_) linears.push_back(*slot);
        try {
          st.cache.prepare(
              true, linears,
              [this](const LinearList& views) {
                // Stores the views that prepare supplies back into the slots, which changes the
                // ids identityOf sees.
                for (std::size_t i = 0; i < slots_.size(); ++i) *slots_[i] = views[i];
              },
              /*keepOutputBiases=*/true);
        } catch (const std::exception&) {
          // The fusion failed (no memory for its copy, say): the separate layers still answer.
        }
        // Taken after the slots were rewritten, and also after a failure, so the next call matches
        // preparedFrom and neither rebuilds nor retries.
        identityOf(slots_, st.current);
        st.preparedFrom = st.current;
      }
      if (st.cache.isPrepared() && st.current == st.preparedFrom) layer = st.cache.fused();
    }
  }
  std::vector<mx::array> outputs;
  outputs.reserve(slots_.size());
  if (!layer) {
    for (const auto* slot : slots_) outputs.push_back((**slot)(x));
    return outputs;
  }
  // y: [.., sum of widths], cut along the last axis into views.
  mx::array y = (*layer)(x);
  // Each slot's width is its shape().first. With widths 4096, 1024 and 1024, the slices cover [0,
  // 4096), [4096, 5120) and [5120, 6144) of the last axis, with all other axes whole.
  mx::Shape start(y.ndim(), 0), stop = y.shape();
  int offset = 0;
  for (const auto* slot : slots_) {
    const int width = (*slot)->shape().first;
    start.back() = offset;
    stop.back() = offset + width;
    outputs.push_back(mx::slice(y, start, stop));
    offset += width;
  }
  return outputs;
}

GatedMLP::GatedMLP(int dimensions, int hiddenDimensions, bool bias)
    : gate(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)),
      down(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, bias)),
      up(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)) {
  register_module("gate_proj", gate);
  register_module("down_proj", down);
  register_module("up_proj", up);
}

mx::array GatedMLP::operator()(const mx::array& x) {
  auto gu = gateUp_(x);
  // Combines the first two outputs of gateUp_ with silu_multiply, then projects back from
  // hiddenDimensions to dimensions through down.
  return (*down)(mx::silu_multiply(gu[0], gu[1]));
}

// Reshapes [B, L, H*D] to [B, H, L, D]; for example, [1, 5, 4096] with 32 heads becomes [1, 32, 5,
// 128].
mx::array splitHeads(const mx::array& y, int batch, int length, int heads) {
  return mx::transpose(mx::reshape(y, {batch, length, heads, -1}), {0, 2, 1, 3});
}

// Inverse of splitHeads: [B, H, L, D] back to [B, L, H*D].
mx::array mergeHeads(const mx::array& o, int batch, int length) {
  return mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {batch, length, -1});
}

mx::array rotateAndAttend(RoPELayer& rope, const mx::array& queries, const mx::array& keys, const mx::array& values,
                          KVCache* cache, float scale, const ScaledDotProductAttentionMaskMode& mask) {
  // Inputs use the [B, H, L, D] layout, so axis 2 is the sequence length. Values are not rotated.
  const int b = queries.shape(0), l = queries.shape(2);
  auto q = applyRotaryPosition(rope, queries, cache);
  auto k = applyRotaryPosition(rope, keys, cache);
  return mergeHeads(attentionWithCacheUpdate(q, k, values, cache, scale, mask), b, l);
}

ScaledDotProductAttentionMaskMode decoderMask(const mx::array& h, const KVCacheList* cache, std::size_t layers,
                                              std::optional<int> windowSize) {
  // A cache list shorter than the layer count is refused here, rather than failing later at a
  // layer index. The mask comes from the first layer's cache only, or from none when there is no
  // cache.
  if (cache && cache->size() < layers)
    throw std::invalid_argument("The cache list has " + std::to_string(cache->size()) + " entries for " +
                                std::to_string(layers) + " layers.");
  KVCache* first = cache && !cache->empty() ? (*cache)[0].get() : nullptr;
  return createAttentionMask(h, first, windowSize, false);
}

mx::array decoderLogits(const mx::array& h, mx::nn::Linear* lmHead, mx::nn::Embedding& embedTokens) {
  // Without a separate head, the embedding matrix doubles as the output projection.
  return lmHead ? (*lmHead)(h) : embedTokens.as_linear(h);
}

WeightMap dropRotaryFrequencies(WeightMap weights) {
  // Drops every key containing the substring in any layer, such as
  // model.layers.0.self_attn.rotary_emb.inv_freq.
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("self_attn.rotary_emb.inv_freq") != std::string::npos;
  });
  return weights;
}

}  // namespace orvane
