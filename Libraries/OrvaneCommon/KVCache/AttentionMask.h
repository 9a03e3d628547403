#pragma once
// The attention mask of a forward pass, made once and handed to every layer:
// the cheap symbolic forms (none, causal) where they are exact, an explicit
// boolean array where a window, a rotated cache or the caller needs one.

#include <optional>

#include "Libraries/OrvaneCommon/KVCache.h"
#include "Platform/Array/dtype.h"

namespace orvane {

class MambaCache;

// The cache's own rule; without a cache the default rule at offset 0.
ScaledDotProductAttentionMaskMode makeAttentionMask(int n, const KVCache* cache,
                                                    std::optional<int> windowSize = std::nullopt,
                                                    bool returnArray = false);

// h: [B, L, hidden]; n = L.
ScaledDotProductAttentionMaskMode createAttentionMask(const mx::array& h, const KVCache* cache,
                                                      std::optional<int> windowSize, bool returnArray = false);

// From the first layer's offset and capacity.
ScaledDotProductAttentionMaskMode createAttentionMask(const mx::array& h, const KVCacheList* cache,
                                                      bool returnArray);

// The boolean causal mask from the first layer's offset; absent for L < 2.
std::optional<mx::array> createAttentionMask(const mx::array& h, const KVCacheList* cache);

// The padding mask [B, L] of a state-space layer; absent without a cache.
std::optional<mx::array> createSSMMask(const mx::array& h, const MambaCache* cache);

// Additive masks of non-causal attention (0 = attend, -inf = hidden).
mx::array createBidirectionalMask(int queryLen, int kvLen, mx::Dtype dtype);
// Every query sees the first windowSize key positions.
mx::array createBidirectionalSlidingWindowMask(int queryLen, int kvLen, int windowSize, mx::Dtype dtype);

}  // namespace orvane
