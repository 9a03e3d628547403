#pragma once
// The fused ops the layers use, in one place (they forward to fast.h).
// Internal to the layers.

#include <optional>

#include "Platform/Array/array.h"

namespace mx::nn::detail {

// x: [..., D]; weight: [D].
array rms_norm(const array& x, const std::optional<array>& weight, float eps);
array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps);

// x: [B, ..., T, D]; rotates the first `dims` features of position t by
// (t + offset) * scale * base^(-2i/dims).
array rope(const array& x, int dims, bool traditional, float base, float scale, int offset);
// offset: one per batch row, or a single value.
array rope(const array& x, int dims, bool traditional, float base, float scale, const array& offset);

// q: [B, Hq, L, D], k: [B, Hkv, S, D], v: [B, Hkv, S, Dv]; mask additive or
// boolean (keep where true), broadcasting to [B, Hq, L, S].
array scaled_dot_product_attention(const array& q, const array& k, const array& v, float scale,
                                   const std::optional<array>& mask, bool causal = false);

}  // namespace mx::nn::detail
