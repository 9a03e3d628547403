#pragma once
// Per-layer cache factories for a model's newCache, each with a twin that
// gives the CacheLayerKind of the cache it would make without making it.
// All throw KVCacheConfigurationError (resolution of the settings, a window
// below 1); a failing call makes no cache.

#include <memory>
#include <optional>

#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneCommon/KVCache/CacheLayerKind.h"

namespace orvane {

struct GenerateParameters;

// A growing cache, or a rotating one of the requested capacity.
std::shared_ptr<KVCache> makeAttentionKVCache(const std::optional<GenerateParameters>& parameters);
CacheLayerKind attentionCacheKind(const std::optional<GenerateParameters>& parameters);

// A rotating cache of the model's own window, keep 0; only the older
// maxKVSize field shrinks the window.
std::shared_ptr<KVCache> makeSlidingWindowKVCache(const std::optional<GenerateParameters>& parameters, int window);
CacheLayerKind slidingWindowCacheKind(const std::optional<GenerateParameters>& parameters, int window);

// The sliding rule when the layer slides and a window is known, else the plain rule.
std::shared_ptr<KVCache> makeHybridAttentionKVCache(const std::optional<GenerateParameters>& parameters,
                                                    std::optional<int> slidingWindow, bool usesSlidingWindow);
CacheLayerKind hybridAttentionCacheKind(const std::optional<GenerateParameters>& parameters,
                                        std::optional<int> slidingWindow, bool usesSlidingWindow);

}  // namespace orvane
