#pragma once
// The one call through which attention layers store the step's keys and
// values in their cache and attend, over the route the cache's storage needs:
// fused attention over plain slices, quantized products over packed arrays,
// or the cache's own attention.

#include "Libraries/OrvaneCommon/KVCache.h"

namespace mx::fast {
class ScaledDotProductAttentionMaskMode;
}

namespace orvane {

// Implemented, next to KVCache, by caches that compute attention themselves.
class KVCacheAttentionProtocol {
 public:
  virtual ~KVCacheAttentionProtocol() = default;
  // Stores keys and values and returns attention [B, Hq, L, Dv].
  virtual mx::array updateAndAttend(const mx::array& queries, const mx::array& keys, const mx::array& values,
                                    float scale, const ScaledDotProductAttentionMaskMode& mask) = 0;
};

// Implemented by caches that switch to their own compressed attention for
// single-token steps and once compressed (TurboQuant).
class CompressedAttentionKVCache {
 public:
  virtual ~CompressedAttentionKVCache() = default;
  virtual bool isCompressed() const = 0;
  // Stores keys and values in compressed form and attends: [B, Hq, L, Dv].
  virtual mx::array compressedAttention(const mx::array& queries, const mx::array& keys, const mx::array& values,
                                        float scale, const ScaledDotProductAttentionMaskMode& mask) = 0;
};

// queries: [B, Hq, L, D], keys: [B, Hkv, L, Dk], values: [B, Hkv, L, Dv]
// -> [B, Hq, L, Dv]. No cache: attention over the given keys and values.
mx::array attentionWithCacheUpdate(const mx::array& queries, const mx::array& keys, const mx::array& values,
                                   KVCache* cache, float scale, const ScaledDotProductAttentionMaskMode& mask);

// Whether a fast decode path may treat the cache as a plain key/value store.
bool usesPlainAttentionCacheRoute(const KVCache& cache);

// The orvane mask mode as the fused attention's argument.
mx::fast::ScaledDotProductAttentionMaskMode toFastMask(const ScaledDotProductAttentionMaskMode& mask);

// scores: [..., L, S]. Boolean masks keep where true (others get the most
// negative finite value), other masks add; causal is lower-right aligned.
mx::array applyAttentionMask(const mx::array& scores, const ScaledDotProductAttentionMaskMode& mask);
// queries: [B, Hq, L, D], keys: [B, Hkv, S, D] -> scale * q k^T: [B, Hq, L, S].
mx::array attentionScores(const mx::array& queries, const mx::array& keys, float scale);
// weights: [B, Hq, L, S], values: [B, Hkv, S, Dv] -> [B, Hq, L, Dv].
mx::array attentionValues(const mx::array& weights, const mx::array& values, int queryHeadCount);

}  // namespace orvane
