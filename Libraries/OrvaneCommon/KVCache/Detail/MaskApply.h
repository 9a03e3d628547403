#pragma once
// Applying a mask mode to explicit attention scores.

#include "Libraries/OrvaneCommon/KVCache.h"

namespace orvane::detail {

// scores: [..., L, S]. foldedHeads: scores are [B, Hkv, r, L, S] and a 4-D
// mask [B, H, L, S] gets an axis at -3 first.
mx::array applyMask(const mx::array& scores, const ScaledDotProductAttentionMaskMode& mask, bool foldedHeads);

}  // namespace orvane::detail
