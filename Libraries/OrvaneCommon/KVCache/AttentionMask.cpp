/*
 * Builds the attention masks for a forward pass. It uses the symbolic none or causal forms where
 * they are exact and boolean arrays otherwise, and it also makes padding masks for state-space
 * layers and additive masks for non-causal attention. The list overloads read offset and capacity
 * from the first layer's cache only, and an empty or null list counts as offset 0 and unbounded.
 */
#include "Libraries/OrvaneCommon/KVCache/AttentionMask.h"

#include <algorithm>
#include <limits>

#include "Libraries/OrvaneCommon/KVCache/ArraysCache.h"
#include "Libraries/OrvaneCommon/KVCache/BaseKVCache.h"
#include "Platform/Array/ops.h"

namespace orvane {

ScaledDotProductAttentionMaskMode makeAttentionMask(int n, const KVCache* cache, std::optional<int> windowSize,
                                                    bool returnArray) {
  if (cache) return cache->makeMask(n, windowSize, returnArray);
  return defaultMaskRule(n, 0, windowSize, returnArray);
}

ScaledDotProductAttentionMaskMode createAttentionMask(const mx::array& h, const KVCache* cache,
                                                      std::optional<int> windowSize, bool returnArray) {
  // Dimension 1 of h is the number of new tokens.
  return makeAttentionMask(h.dim(1), cache, windowSize, returnArray);
}

namespace {

const KVCache* firstLayer(const KVCacheList* cache) {
  return cache && !cache->empty() ? cache->front().get() : nullptr;
}

}  // namespace

ScaledDotProductAttentionMaskMode createAttentionMask(const mx::array& h, const KVCacheList* cache,
                                                      bool returnArray) {
  const int t = h.dim(1);
  // A single new token may see every cached position, so it needs no mask.
  if (t < 2) return ScaledDotProductAttentionMaskMode::none();
  const KVCache* first = firstLayer(cache);
  const int offset = first ? first->offset() : 0;
  const std::optional<int> maxSize = first ? first->maxSize() : std::nullopt;
  if (maxSize) {
    // start is clamped to maxSize-1 once the bounded cache is full, and the symbolic causal form
    // is kept only when t new positions fit after start. With maxSize 8, offset 3 and t 4, 8 >= 7
    // gives causal; with offset 10, start is 7 and 8 < 11, so an explicit mask is built with the
    // capacity.
    const int start = std::min(offset, *maxSize - 1);
    if (!returnArray && *maxSize >= t + start) return ScaledDotProductAttentionMaskMode::causal();
    return ScaledDotProductAttentionMaskMode::array(createCausalMask(t, start, *maxSize));
  }
  if (returnArray) return ScaledDotProductAttentionMaskMode::array(createCausalMask(t, offset));
  return ScaledDotProductAttentionMaskMode::causal();
}

std::optional<mx::array> createAttentionMask(const mx::array& h, const KVCacheList* cache) {
  const int t = h.dim(1);
  if (t < 2) return std::nullopt;
  const KVCache* first = firstLayer(cache);
  return createCausalMask(t, first ? first->offset() : 0);
}

std::optional<mx::array> createSSMMask(const mx::array& h, const MambaCache* cache) {
  if (!cache) return std::nullopt;
  // Also absent when the cache has neither padding nor lengths.
  return cache->makeMask(h.dim(1));
}

mx::array createBidirectionalMask(int queryLen, int kvLen, mx::Dtype dtype) {
  return mx::zeros({queryLen, kvLen}, dtype);
}

mx::array createBidirectionalSlidingWindowMask(int queryLen, int kvLen, int windowSize, mx::Dtype dtype) {
  // Every row is the same whatever the query's position: kvLen 5 and window 2 give [0, 0, -inf,
  // -inf, -inf] for each query.
  if (windowSize >= kvLen) return mx::zeros({queryLen, kvLen}, dtype);
  mx::array positions = mx::arange(0, kvLen, 1);
  mx::array row = mx::where(mx::less(positions, mx::array(windowSize)), mx::array(0.0f, dtype),
                            mx::array(-std::numeric_limits<float>::infinity(), dtype));
  return mx::broadcast_to(mx::reshape(row, {1, kvLen}), {queryLen, kvLen});
}

}  // namespace orvane
