#pragma once
// A model's cache array flattened to its non-list caches, each with the index
// path that leads to it ([top-level index, index inside each enclosing list]).

#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache.h"

namespace orvane {

class RotatingKVCache;
class KVCacheSimple;
class QuantizedKVCache;
class TurboQuantKVCache;
class VarianceNormalizedKVCache;
struct KVCacheConfiguration;

using KVCachePath = std::vector<int>;
using KVCachePathSet = std::set<KVCachePath>;

struct KVCacheLeaf {
  struct Rotating {
    std::shared_ptr<RotatingKVCache> cache;
  };
  struct Simple {  // also the chunked cache
    std::shared_ptr<KVCacheSimple> cache;
  };
  struct Quantized {
    std::shared_ptr<QuantizedKVCache> cache;
  };
  struct TurboQuant {
    std::shared_ptr<TurboQuantKVCache> cache;
  };
  struct VarianceNormalized {
    std::shared_ptr<VarianceNormalizedKVCache> cache;
  };
  struct StateSpace {};
  struct Other {};
  using Kind = std::variant<Rotating, Simple, Quantized, TurboQuant, VarianceNormalized, StateSpace, Other>;

  KVCachePath path;
  std::shared_ptr<KVCache> cache;

  Kind kind() const;
  bool isStateSpace() const;
  bool isAttention() const { return !isStateSpace(); }
  // Whether this leaf can take (or already has) the configuration's strategy;
  // none for a state-space leaf.
  std::optional<bool> supports(const KVCacheConfiguration& configuration, const KVCachePathSet& protectedPaths) const;
};

namespace KVCacheTree {

// Depth-first; an empty list contributes no leaves.
std::vector<KVCacheLeaf> leaves(const KVCacheList& cache);
// The boundary layers a TurboQuant storage keeps at higher precision.
KVCachePathSet turboQuantProtectedPaths(const std::vector<KVCacheLeaf>& leaves, std::int64_t keyBits,
                                        std::int64_t valueBits);

}  // namespace KVCacheTree

// Whether a variance-normalized cache of this tile size could hold layers of
// these head dimensions. That storage is not part of this build: always false.
bool supportsVarianceNormalizedKVCache(int keyHeadDim, int valueHeadDim, int tileSize);

}  // namespace orvane
