#pragma once
// Fused ops: normalisation, rotary position embedding and attention, each one
// pass over its input instead of a chain of element-wise ops.

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/stream.h"

namespace mx::fast {

// x: [..., D]; weight: [D]. x / sqrt(mean(x^2) + eps) * weight, accumulated in
// float32; no weight means no scale.
array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice s = {});

// x: [..., D]; weight, bias: [D]. (x - mean) / sqrt(var + eps) * weight + bias.
array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                 StreamOrDevice s = {});

// x: [B, ..., T, D]. Rotates the first `dims` features of each position by
// angle (t + offset) * scale * inv_freq[i], with inv_freq[i] = base^(-2i/dims)
// or 1 / freqs[i] (exactly one of base and freqs; freqs has dims/2 values).
// `traditional` pairs (x[2i], x[2i+1]), otherwise (x[i], x[i + dims/2]).
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});
// `offset`: an integer array with one offset per batch row (or one for all).
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});

// The mask argument of attention: none, causal (lower-right aligned), one mask
// array, or a list of mask arrays of which the first applies (empty = none).
// An array mask is boolean (keep where true) or additive, and broadcasts to
// [B, Hq, L, S].
class ScaledDotProductAttentionMaskMode {
 public:
  struct None {};
  struct Causal {};
  using Value = std::variant<None, Causal, array, std::vector<array>>;

  ScaledDotProductAttentionMaskMode() = default;
  ScaledDotProductAttentionMaskMode(None) {}
  ScaledDotProductAttentionMaskMode(Causal) : value_(Causal{}) {}
  ScaledDotProductAttentionMaskMode(array mask) : value_(std::move(mask)) {}
  ScaledDotProductAttentionMaskMode(std::vector<array> masks) : value_(std::move(masks)) {}

  static ScaledDotProductAttentionMaskMode none() { return {}; }
  static ScaledDotProductAttentionMaskMode causal() { return Causal{}; }

  bool isNone() const;
  bool isCausal() const { return std::holds_alternative<Causal>(value_); }
  // The mask array that applies, if any.
  const array* maskArray() const;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

// q: [B, Hq, L, D], k: [B, Hkv, S, D], v: [B, Hkv, S, Dv] with Hq a multiple
// of Hkv (grouped-query attention); sinks: [Hq], one extra logit per head in
// the softmax denominator. softmax(scale * q k^T + mask) v in float32; the
// result [B, Hq, L, Dv] has the promoted type of q, k and v.
array scaled_dot_product_attention(const array& q, const array& k, const array& v, float scale,
                                   const ScaledDotProductAttentionMaskMode& mask = {},
                                   const std::optional<array>& sinks = std::nullopt, StreamOrDevice s = {});

// [N, N + offset] additive mask: 0 where query i may see key j (j <= i + offset),
// the most negative finite value of `dtype` elsewhere.
array create_additive_causal_mask(int N, Dtype dtype = float32, int offset = 0, StreamOrDevice s = {});

}  // namespace mx::fast
