/*
 * Runs attention against a layer's cache, choosing a route by the cache's dynamic type. It also
 * provides the pieces for attention done step by step: mask conversion and application, and the
 * grouped-query score and value products. usesPlainAttentionCacheRoute reports whether a cache
 * avoids the quantized and compressed routes.
 */
#include "Libraries/OrvaneCommon/KVCache/AttentionWithCacheUpdate.h"

#include <stdexcept>
#include <string>

#include "Libraries/OrvaneCommon/KVCache/Detail/MaskApply.h"
#include "Libraries/OrvaneCommon/KVCache/QuantizedKVCache.h"
#include "Platform/Array/fast.h"
#include "Platform/Array/ops.h"

namespace orvane {

mx::fast::ScaledDotProductAttentionMaskMode toFastMask(const ScaledDotProductAttentionMaskMode& mask) {
  using Fast = mx::fast::ScaledDotProductAttentionMaskMode;
  // A None mask falls through to the last line.
  if (mask.isCausal()) return Fast::causal();
  if (const auto* m = std::get_if<mx::array>(&mask.value)) return Fast(*m);
  if (const auto* list = std::get_if<std::vector<mx::array>>(&mask.value)) return Fast(*list);
  return Fast::none();
}

mx::array attentionWithCacheUpdate(const mx::array& queries, const mx::array& keys, const mx::array& values,
                                   KVCache* cache, float scale, const ScaledDotProductAttentionMaskMode& mask) {
  // queries: [B, Hq, L, D], keys: [B, Hkv, L, Dk], values: [B, Hkv, L, Dv]
  if (!cache) return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, toFastMask(mask));
  // This check comes first, so a cache that also implements the other protocols takes this route.
  // Single-token steps and caches already compressed go through compressedAttention; a multi-token
  // pass on an uncompressed cache stores its keys plainly and uses the fast kernel.
  if (auto* compressed = dynamic_cast<CompressedAttentionKVCache*>(cache)) {
    if (queries.dim(2) < 2 || compressed->isCompressed())
      return compressed->compressedAttention(queries, keys, values, scale, mask);
    auto [k, v] = cache->update(keys, values);
    return mx::fast::scaled_dot_product_attention(queries, k, v, scale, toFastMask(mask));
  }
  if (auto* attending = dynamic_cast<KVCacheAttentionProtocol*>(cache))
    return attending->updateAndAttend(queries, keys, values, scale, mask);
  // The quantized keys and values go to the quantized kernel along with the cache's group size,
  // bits and mode.
  if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
    auto [qk, qv] = quantized->updateQuantized(keys, values);
    return quantizedScaledDotProductAttention(queries, qk, qv, scale, mask, quantized->groupSize(),
                                              quantized->bits(), quantized->mode());
  }
  auto [k, v] = cache->update(keys, values);
  return mx::fast::scaled_dot_product_attention(queries, k, v, scale, toFastMask(mask));
}

bool usesPlainAttentionCacheRoute(const KVCache& cache) {
  // A KVCacheAttentionProtocol cache that is neither quantized nor compressed still counts as
  // plain here.
  return !dynamic_cast<const QuantizedKVCacheProtocol*>(&cache) &&
         !dynamic_cast<const CompressedAttentionKVCache*>(&cache);
}

mx::array applyAttentionMask(const mx::array& scores, const ScaledDotProductAttentionMaskMode& mask) {
  return detail::applyMask(scores, mask, false);
}

namespace {

int groupFactor(int queryHeads, int kvHeads, const char* op) {
  // Example: 8 query heads over 2 key/value heads give 4, while 6 over 4, or 0 key/value heads,
  // throw.
  if (kvHeads < 1 || queryHeads % kvHeads != 0) {
    throw std::invalid_argument(std::string("[") + op + "] " + std::to_string(queryHeads) +
                                " query heads cannot share " + std::to_string(kvHeads) + " key/value heads.");
  }
  return queryHeads / kvHeads;
}

}  // namespace

mx::array attentionScores(const mx::array& queries, const mx::array& keys, float scale) {
  const int B = queries.dim(0), hq = queries.dim(1), L = queries.dim(2), D = queries.dim(3);
  const int hkv = keys.dim(1);
  const int r = groupFactor(hq, hkv, "attentionScores");
  // Scaling the queries before the product equals scaling the scores.
  mx::array q = mx::multiply(queries, mx::array(scale));
  if (r < 2) return mx::matmul(q, mx::transpose(keys, {0, 1, 3, 2}));
  // Query heads are grouped consecutively, so with r = 4 heads 0-3 use key/value head 0. q becomes
  // [B,hkv,r,L,D] and keys become [B,hkv,1,Dk,S], so the matmul broadcasts each key head over its
  // r query heads to [B,hkv,r,L,S] before folding back to [B,hq,L,S].
  q = mx::reshape(q, {B, hkv, r, L, D});
  mx::array k = mx::transpose(mx::expand_dims(keys, -3), {0, 1, 2, 4, 3});
  return mx::reshape(mx::matmul(q, k), {B, hq, L, keys.dim(2)});
}

mx::array attentionValues(const mx::array& weights, const mx::array& values, int queryHeadCount) {
  const int B = weights.dim(0), L = weights.dim(2), S = weights.dim(3);
  const int hkv = values.dim(1);
  const int r = groupFactor(queryHeadCount, hkv, "attentionValues");
  // Uses the same grouping as attentionScores: weights [B,hkv,r,L,S] times values [B,hkv,1,S,Dv]
  // give [B,hkv,r,L,Dv], which is reshaped to [B,hq,L,Dv].
  if (r < 2) return mx::matmul(weights, values);
  mx::array w = mx::reshape(weights, {B, hkv, r, L, S});
  return mx::reshape(mx::matmul(w, mx::expand_dims(values, -3)), {B, queryHeadCount, L, values.dim(3)});
}

}  // namespace orvane
