#pragma once
// The per-layer view of a forward pass's cache list: a list shorter than the
// stack is refused before any layer runs, never read past its end.

#include <stdexcept>
#include <string>

#include "Libraries/OrvaneCommon/KVCache.h"

namespace orvane::detail {

inline void requireCachePerLayer(const KVCacheList* cache, size_t layers) {
  if (cache && cache->size() < layers)
    throw std::invalid_argument("The cache list has " + std::to_string(cache->size()) + " entries for " +
                                std::to_string(layers) + " layers.");
}

// Layer i's cache, or none without a list.
inline KVCache* layerCache(const KVCacheList* cache, size_t i) {
  return cache && i < cache->size() ? (*cache)[i].get() : nullptr;
}

}  // namespace orvane::detail
