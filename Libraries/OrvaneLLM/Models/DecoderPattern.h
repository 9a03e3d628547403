#pragma once
// What the dense decoder families share: reading and checking their
// config.json sizes, the gated SiLU feed-forward, the head split and merge
// around attention, the layer loop over the per-layer caches with one mask
// per pass, the output head and the usual weight clean-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"
#include "Platform/Array/nn/module.h"

namespace mx::nn {
class Linear;
class Embedding;
}  // namespace mx::nn

namespace orvane {

// ---- Configuration reading (DecodingError for missing or mistyped keys)

// A required integer key that must fit an int.
int decodeInt(const JSONReader& reader, std::string_view key);
// The same when present and not null.
std::optional<int> decodeOptionalInt(const JSONReader& reader, std::string_view key);
// A "rope_scaling"-style object of loose values, when present.
std::optional<RoPEScalingConfig> decodeRoPEScaling(const JSONReader& reader, std::string_view key = "rope_scaling");
platform::json::Value encodeRoPEScaling(const RoPEScalingConfig& scaling);

// ---- Configuration checks (ModelFactoryError::invalidConfiguration
// "<context>: <problem>"), run before any module is built.

[[noreturn]] void refuseConfiguration(std::string_view context, const std::string& problem);
void requireAtLeast(std::string_view context, std::string_view key, std::int64_t value, std::int64_t minimum);

// More layers than any checkpoint holds.
inline constexpr std::int64_t kMaximumDecoderLayers = 4096;

// The sizes every decoder's tree is built from.
struct DecoderSizes {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t vocabularySize = 0;
  std::optional<std::int64_t> headDimensions;  // "head_dim" when the family reads one
};

// Refuses sizes no tree can be built from (no hidden width, vocabulary or
// feed-forward, a negative or absurd layer count, zero heads, key/value heads that do
// not divide the query heads, no head width, projections beyond int range);
// returns the head dimension: head_dim, else hidden_size / num_attention_heads.
int validateDecoderSizes(std::string_view context, const DecoderSizes& sizes);

// A rotated feature count must be positive, even and within the head.
void requireRotaryDimensions(std::string_view context, int rotaryDimensions, int headDimensions);

// ---- Modules

// Whether projections of one input quantized alike run as one product
// (on by default; the unfused path gives the same results).
bool quantizedProjectionFusion();
void setQuantizedProjectionFusion(bool enabled);

// Projections that read the same input (query/key/value, gate/up) through
// one quantized product when they are quantized alike, else one product each.
// The fused layer is built on first use; the module tree then holds row-slice
// views of it, so loading, adapters and saving still see the separate layers.
// When a slot or its weights change, the fusion is rebuilt from what is there.
class FusedProjections {
 public:
  // The owner's fields in output order; they must outlive this object.
  explicit FusedProjections(std::vector<std::shared_ptr<mx::nn::Linear>*> slots);
  ~FusedProjections();
  FusedProjections(const FusedProjections&) = delete;
  FusedProjections& operator=(const FusedProjections&) = delete;

  // x: [.., in] -> one [.., out_i] per slot.
  std::vector<mx::array> operator()(const mx::array& x);

 private:
  struct State;
  std::vector<std::shared_ptr<mx::nn::Linear>*> slots_;
  std::unique_ptr<State> state_;
};

// down(silu(gate(x)) * up(x)): [.., dimensions] -> [.., dimensions];
// keys "gate_proj", "down_proj", "up_proj". Gate and up run as one product
// when quantized alike.
class GatedMLP : public mx::nn::Module {
 public:
  GatedMLP(int dimensions, int hiddenDimensions, bool bias = false);
  mx::array operator()(const mx::array& x);
  std::string name() const override { return "GatedMLP"; }

  std::shared_ptr<mx::nn::Linear> gate, down, up;

 private:
  FusedProjections gateUp_{{&gate, &up}};
};

// A layer that leaves positions unrotated: the stand-in for a rotary layer
// in layers without positional encoding. No weights.
class NoPE : public RoPELayer {
 public:
  mx::array operator()(const mx::array& x, int) override { return x; }
  mx::array operator()(const mx::array& x, const mx::array&) override { return x; }
  std::string name() const override { return "NoPE"; }
};

// y: [B, L, heads * D] -> [B, heads, L, D]
mx::array splitHeads(const mx::array& y, int batch, int length, int heads);
// o: [B, heads, L, D] -> [B, L, heads * D]
mx::array mergeHeads(const mx::array& o, int batch, int length);

// Rotates queries [B, Hq, L, D] and keys [B, Hkv, L, D] at the cache's
// position, stores keys and values in the cache and attends over everything
// cached; returns [B, L, Hq * Dv] ready for the output projection.
mx::array rotateAndAttend(RoPELayer& rope, const mx::array& queries, const mx::array& keys, const mx::array& values,
                          KVCache* cache, float scale, const ScaledDotProductAttentionMaskMode& mask);

// ---- The layer loop

// Refuses a cache list shorter than the layer stack; the mask for the pass,
// from the first layer's cache (none without caches).
ScaledDotProductAttentionMaskMode decoderMask(const mx::array& h, const KVCacheList* cache, std::size_t layers,
                                              std::optional<int> windowSize = std::nullopt);

inline KVCache* layerCache(const KVCacheList* cache, std::size_t index) {
  return cache ? (*cache)[index].get() : nullptr;
}

// h: [B, L, hidden]; each layer called as layer(h, mask, cache).
template <class Layer>
mx::array runDecoderLayers(mx::array h, const std::vector<std::shared_ptr<Layer>>& layers, const KVCacheList* cache) {
  const auto mask = decoderMask(h, cache, layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, layerCache(cache, i));
  return h;
}

// h: [B, L, hidden] -> logits [B, L, V]: the head when there is one, else the
// embedding matrix used as a linear layer.
mx::array decoderLogits(const mx::array& h, mx::nn::Linear* lmHead, mx::nn::Embedding& embedTokens);

// ---- Weights

// Drops the precomputed rotary frequencies some checkpoints carry
// (keys holding "self_attn.rotary_emb.inv_freq").
WeightMap dropRotaryFrequencies(WeightMap weights);

}  // namespace orvane
