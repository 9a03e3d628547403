/*
 * Builds per-layer caches from optional generation parameters, and for each builder a twin that
 * gives the `CacheLayerKind` the builder would produce. Plain attention layers become rotating
 * caches when the parameters resolve to a capacity, and growing simple caches otherwise.
 * Sliding-window layers always rotate over the model's window. The hybrid pair picks between the
 * two rules, so a builder and its kind twin always resolve settings the same way.
 */
#include "Libraries/OrvaneCommon/KVCache/KVCacheFactory.h"

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"
#include "Libraries/OrvaneCommon/KVCache/KVCachePlan.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"

namespace orvane {

namespace {

// Without parameters there is no capacity and layers grow without bound.
std::optional<KVCacheConfiguration::Capacity> requestedCapacity(const std::optional<GenerateParameters>& parameters) {
  if (!parameters) return std::nullopt;
  return parameters->effectiveKVCacheCapacity();
}

// The window after the settings are checked: the older maxKVSize field may
// shrink it; a typed capacity does not.
int effectiveWindow(const std::optional<GenerateParameters>& parameters, int window) {
  // The window is checked before the parameters, so a window below 1 throws even when no
  // parameters are given.
  if (window < 1) throw KVCacheConfigurationError::invalidSlidingWindow(window);
  if (!parameters) return window;
  (void)parameters->kvCachePlan();
  // With window 4096, a maxKVSize of 1024 gives 1024, while 8192 leaves 4096: the field can only
  // shrink the window.
  if (parameters->maxKVSize && *parameters->maxKVSize < window) return static_cast<int>(*parameters->maxKVSize);
  return window;
}

}  // namespace

std::shared_ptr<KVCache> makeAttentionKVCache(const std::optional<GenerateParameters>& parameters) {
  // A capacity yields the rotating cache it describes. Otherwise the cache grows.
  if (auto capacity = requestedCapacity(parameters)) return capacity->makeRotatingCache();
  return std::make_shared<KVCacheSimple>();
}

CacheLayerKind attentionCacheKind(const std::optional<GenerateParameters>& parameters) {
  // Both token counts go through `clampedCacheTokens`, the same clamping that validation compares
  // rotating caches against.
  if (auto capacity = requestedCapacity(parameters))
    return CacheLayerKind::rotatingAttention(clampedCacheTokens(capacity->maxTokens),
                                             clampedCacheTokens(capacity->preservedPrefixTokens));
  return CacheLayerKind::attention();
}

std::shared_ptr<KVCache> makeSlidingWindowKVCache(const std::optional<GenerateParameters>& parameters, int window) {
  // The keep count is 0, so the window holds no preserved prefix.
  return std::make_shared<RotatingKVCache>(effectiveWindow(parameters, window), 0, 256);
}

CacheLayerKind slidingWindowCacheKind(const std::optional<GenerateParameters>& parameters, int window) {
  // Uses the same window resolution as the builder, so the reported kind matches the cache that
  // would be made.
  return CacheLayerKind::rotatingAttention(effectiveWindow(parameters, window), 0);
}

std::shared_ptr<KVCache> makeHybridAttentionKVCache(const std::optional<GenerateParameters>& parameters,
                                                    std::optional<int> slidingWindow, bool usesSlidingWindow) {
  // Both conditions are needed: a sliding layer with no known window falls back to the plain
  // attention rule.
  if (usesSlidingWindow && slidingWindow) return makeSlidingWindowKVCache(parameters, *slidingWindow);
  return makeAttentionKVCache(parameters);
}

CacheLayerKind hybridAttentionCacheKind(const std::optional<GenerateParameters>& parameters,
                                        std::optional<int> slidingWindow, bool usesSlidingWindow) {
  if (usesSlidingWindow && slidingWindow) return slidingWindowCacheKind(parameters, *slidingWindow);
  return attentionCacheKind(parameters);
}

}  // namespace orvane
