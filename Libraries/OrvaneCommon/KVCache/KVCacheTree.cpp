/*
 * Flattens a nested cache list into leaves and classifies them. leaves() walks each top-level
 * cache depth-first and descends into CacheList entries, recording index paths in one shared
 * vector that is pushed and popped around each child. kind() maps a leaf to a variant by dynamic
 * type, and supports() uses that variant to judge a configuration's storage.
 * turboQuantProtectedPaths picks the outermost candidate layers to keep at higher precision.
 */
#include "Libraries/OrvaneCommon/KVCache/KVCacheTree.h"

#include "Libraries/OrvaneCommon/KVCache/ArraysCache.h"
#include "Libraries/OrvaneCommon/KVCache/CacheList.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/QuantizedKVCache.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"

namespace orvane {

namespace {

// A CacheList is never emitted itself; only its non-list descendants are. The pop restores the
// path for the next sibling.
void visit(const std::shared_ptr<KVCache>& cache, KVCachePath& path, std::vector<KVCacheLeaf>& out) {
  if (auto list = std::dynamic_pointer_cast<CacheList>(cache)) {
    for (int i = 0; i < list->count(); ++i) {
      path.push_back(i);
      visit((*list)[i], path, out);
      path.pop_back();
    }
    return;
  }
  out.push_back(KVCacheLeaf{path, cache});
}

bool isCandidate(const KVCacheLeaf::Kind& kind) {
  return std::holds_alternative<KVCacheLeaf::Simple>(kind) || std::holds_alternative<KVCacheLeaf::Quantized>(kind) ||
         std::holds_alternative<KVCacheLeaf::TurboQuant>(kind);
}

// Last dimensions of the keys and values, when the cache holds both.
std::optional<std::pair<int, int>> headDims(const KVCache& cache) {
  // A cache without both arrays, such as an empty plain cache, yields none.
  const std::vector<mx::array> inner = cache.innerState();
  if (inner.size() < 2 || inner[0].ndim() == 0 || inner[1].ndim() == 0) return std::nullopt;
  return std::pair<int, int>{inner[0].dim(-1), inner[1].dim(-1)};
}

}  // namespace

KVCacheLeaf::Kind KVCacheLeaf::kind() const {
  // The first successful cast decides, so the order of checks sets the kind of any cache that
  // derives from more than one of these types.
  if (!cache) return Other{};
  if (dynamic_cast<const ArraysCache*>(cache.get())) return StateSpace{};
  if (auto c = std::dynamic_pointer_cast<RotatingKVCache>(cache)) return Rotating{std::move(c)};
  if (auto c = std::dynamic_pointer_cast<QuantizedKVCache>(cache)) return Quantized{std::move(c)};
  if (auto c = std::dynamic_pointer_cast<KVCacheSimple>(cache)) return Simple{std::move(c)};
  return Other{};
}

bool KVCacheLeaf::isStateSpace() const { return dynamic_cast<const ArraysCache*>(cache.get()) != nullptr; }

std::optional<bool> KVCacheLeaf::supports(const KVCacheConfiguration& configuration,
                                          const KVCachePathSet& protectedPaths) const {
  using Storage = KVCacheConfiguration::Strategy::Storage;
  const Storage& s = configuration.strategy.storage;
  const bool full = std::holds_alternative<KVCacheConfiguration::Strategy::FullPrecision>(s);
  const Kind k = kind();
  // A state-space leaf gives none, meaning "not applicable". Rotating and other leaves accept only
  // full precision. A quantized leaf accepts affine, and accepts TurboQuant only on a protected
  // path. A plain leaf accepts full precision, and accepts affine when a group size fits its head
  // dims.
  return std::visit(
      [&](const auto& leaf) -> std::optional<bool> {
        using L = std::decay_t<decltype(leaf)>;
        if constexpr (std::is_same_v<L, StateSpace>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<L, Rotating> || std::is_same_v<L, Other>) {
          return full;
        } else if constexpr (std::is_same_v<L, Quantized>) {
          if (std::holds_alternative<AffineKVCacheConfiguration>(s)) return true;
          if (std::holds_alternative<TurboQuantKVCacheConfiguration>(s)) return protectedPaths.count(path) > 0;
          return false;
        } else if constexpr (std::is_same_v<L, TurboQuant>) {
          return std::holds_alternative<TurboQuantKVCacheConfiguration>(s);
        } else if constexpr (std::is_same_v<L, VarianceNormalized>) {
          return std::holds_alternative<VarianceNormalizedKVCacheConfiguration>(s);
        } else {
          if (full) return true;
          if (const auto* affine = std::get_if<AffineKVCacheConfiguration>(&s)) {
            // An empty plain cache has no head dims to check yet, so it accepts affine.
            if (!leaf.cache->keys()) return true;
            const auto dims = headDims(*leaf.cache);
            return dims && resolvedKVQuantizationGroupSize(static_cast<int>(affine->groupSize()), dims->first,
                                                           dims->second)
                               .has_value();
          }
          // The TurboQuant and variance-normalized storages are not part of
          // this build: no plain layer can take them.
          return false;
        }
      },
      k);
}

namespace KVCacheTree {

std::vector<KVCacheLeaf> leaves(const KVCacheList& cache) {
  std::vector<KVCacheLeaf> out;
  KVCachePath path;
  for (size_t i = 0; i < cache.size(); ++i) {
    // The path restarts at [i] for each top-level entry.
    path.assign(1, static_cast<int>(i));
    visit(cache[i], path, out);
  }
  return out;
}

KVCachePathSet turboQuantProtectedPaths(const std::vector<KVCacheLeaf>& leaves, std::int64_t keyBits,
                                        std::int64_t valueBits) {
  // Unquantised or 8-bit affine keys with 3- or 4-bit values need no protection.
  if (!(keyBits >= 1 && keyBits <= 7) && valueBits > 2) return {};
  std::vector<const KVCacheLeaf*> candidates;
  for (const KVCacheLeaf& leaf : leaves)
    if (isCandidate(leaf.kind())) candidates.push_back(&leaf);
  if (candidates.size() < 2) return {};
  // With 10 candidates, the first two and last two are protected. With 3 candidates, the first and
  // third are. With 2, both are.
  const size_t edge = candidates.size() > 3 ? 2 : 1;
  KVCachePathSet out;
  for (size_t i = 0; i < edge; ++i) {
    out.insert(candidates[i]->path);
    out.insert(candidates[candidates.size() - 1 - i]->path);
  }
  return out;
}

}  // namespace KVCacheTree

bool supportsVarianceNormalizedKVCache(int, int, int) { return false; }

}  // namespace orvane
