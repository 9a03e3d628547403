/*
 * Turns plain growing attention layers into compressed ones, in place, once they hold more tokens
 * than the compression start. The affine path walks the top-level cache array. Nested lists are
 * rewritten leaf by leaf, `ArraysCache` entries are passed over, and every other entry is
 * classified as a single leaf. Only entries of the Simple kind are replaced. The string-driven
 * entry point rebuilds `GenerateParameters` from the older fields, resolves a plan from them and
 * hands any configuration to the same dispatcher.
 */
#include "Libraries/OrvaneCommon/KVCache/KVCacheConversion.h"

#include <exception>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/KVCache/ArraysCache.h"
#include "Libraries/OrvaneCommon/KVCache/CacheList.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"
#include "Libraries/OrvaneCommon/KVCache/KVCachePlan.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheTree.h"
#include "Libraries/OrvaneCommon/KVCache/QuantizedKVCache.h"

namespace orvane {

bool maybeAffineQuantizeKVCache(KVCacheList& cache, std::int64_t bits, std::int64_t groupSize,
                                std::int64_t compressionStart) {
  // Set by any plain layer still at or below the start, so the function reports done only when no
  // such layer exists.
  bool waiting = false;
  auto plainRule = [&](const std::shared_ptr<KVCacheSimple>& plain) -> std::shared_ptr<KVCache> {
    // With compressionStart 256, a layer at offset 256 waits and one at offset 257 is converted. A
    // start of 0 therefore converts any layer holding at least one token.
    if (plain->offset() <= compressionStart) {
      waiting = true;
      return plain;
    }
    // A layer whose conversion throws is returned unchanged and does not set waiting, so it stays
    // plain and does not keep the result from being done.
    try {
      return plain->toQuantized(static_cast<int>(groupSize), static_cast<int>(bits));
    } catch (const std::exception&) {
      return plain;  // no group size fits the head dimensions: the layer stays plain
    }
  };
  for (auto& entry : cache) {
    if (auto list = std::dynamic_pointer_cast<CacheList>(entry)) {
      // The path starts at the entry's index in the array: the third entry gives {2}.
      const std::vector<int> path{static_cast<int>(&entry - cache.data())};
      list->rewriteLeaves(path, [&](const KVCacheLeaf& leaf) -> std::shared_ptr<KVCache> {
        const KVCacheLeaf::Kind kind = leaf.kind();
        if (const auto* simple = std::get_if<KVCacheLeaf::Simple>(&kind)) return plainRule(simple->cache);
        return leaf.cache;
      });
      continue;
    }
    if (std::dynamic_pointer_cast<ArraysCache>(entry)) continue;
    // The entry is wrapped as a leaf with an empty path only so its kind can be read; entries of
    // kinds other than Simple are kept.
    const KVCacheLeaf leaf{{}, entry};
    const KVCacheLeaf::Kind kind = leaf.kind();
    // Assigning through the reference replaces the layer in the array itself.
    if (const auto* simple = std::get_if<KVCacheLeaf::Simple>(&kind)) entry = plainRule(simple->cache);
  }
  return !waiting;
}

bool maybeVarianceNormalizeKVCache(KVCacheList&, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                   std::int64_t) {
  return true;
}

bool maybeTurboQuantizeKVCache(KVCacheList&, std::int64_t, std::int64_t, std::int64_t) { return true; }

bool applyKVCacheConfigurationFast(KVCacheList& cache, const KVCacheConfiguration& configuration) {
  const auto& storage = configuration.strategy.storage;
  if (const auto* a = std::get_if<AffineKVCacheConfiguration>(&storage))
    return maybeAffineQuantizeKVCache(cache, a->bits(), a->groupSize(), a->compressionStart());
  if (const auto* t = std::get_if<TurboQuantKVCacheConfiguration>(&storage))
    return maybeTurboQuantizeKVCache(cache, t->keyPrecision().bitWidth, t->valuePrecision().bitWidth,
                                     t->compressionStart());
  if (const auto* v = std::get_if<VarianceNormalizedKVCacheConfiguration>(&storage))
    return maybeVarianceNormalizeKVCache(cache, v->keyBits(), v->valueBits(), v->tileSize(), v->sinkhornIterations(),
                                         v->compressionStart());
  return true;
}

void maybeQuantizeKVCache(KVCacheList& cache, std::optional<std::int64_t> kvBits, std::int64_t kvGroupSize,
                          std::int64_t quantizedKVStart, const std::optional<std::string>& kvScheme) {
  // A scheme that none of the three resolvers accepts ends the call before any parameters are
  // built; an absent scheme goes on.
  if (kvScheme && !resolveAffineScheme(kvScheme) && !resolveTurboScheme(kvScheme) &&
      !resolveVarianceNormalizedScheme(kvScheme))
    return;
  GenerateParameters parameters;
  parameters.kvBits = kvBits;
  parameters.kvGroupSize = kvGroupSize;
  parameters.quantizedKVStart = quantizedKVStart;
  parameters.kvScheme = kvScheme;
  try {
    // A `KVCacheConfigurationError` from plan resolution is caught, leaving the cache unchanged.
    // The done flag from the dispatcher is dropped.
    const KVCachePlan plan = parameters.kvCachePlan();
    if (plan.configuration()) applyKVCacheConfigurationFast(cache, *plan.configuration());
  } catch (const KVCacheConfigurationError&) {
  }
}

}  // namespace orvane
