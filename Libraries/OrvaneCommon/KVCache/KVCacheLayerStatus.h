#pragma once
// What a cache configuration does to each leaf of a model's cache array, its
// validation against the caches, and its application (validation, in-place
// conversion, report).

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneCommon/KVCache/CacheLayerKind.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"

namespace orvane {

struct KVCacheLayerStatus {
  enum class State { active, pending, skipped, notApplicable };
  enum class Reason {
    awaitingCompressionStart,
    boundaryProtection,
    slidingWindow,
    unsupportedShape,
    differentStrategy,
    nonAttentionState,
  };
  enum class CapacitySource { unbounded, modelDefined, requested, implementationDefined };

  KVCacheLayerStatus(std::vector<int> path, CacheLayerKind kind, std::optional<CapacitySource> capacitySource,
                     State state, std::optional<KVCacheStrategyIdentifier> resolvedStrategy,
                     std::optional<Reason> reason)
      : path(std::move(path)),
        kind(std::move(kind)),
        capacitySource(capacitySource),
        state(state),
        resolvedStrategy(std::move(resolvedStrategy)),
        reason(reason) {}

  std::vector<int> path;
  CacheLayerKind kind;
  std::optional<CapacitySource> capacitySource;  // absent for state-space layers
  State state;
  std::optional<KVCacheStrategyIdentifier> resolvedStrategy;  // the storage the layer has now
  std::optional<Reason> reason;                               // why the layer is not simply active

  friend bool operator==(const KVCacheLayerStatus&, const KVCacheLayerStatus&) = default;
};

// Layers active with a storage other than full precision (or none).
std::int64_t compressedLayerCount(const std::vector<KVCacheLayerStatus>& layers);
std::int64_t layerCount(const std::vector<KVCacheLayerStatus>& layers, KVCacheLayerStatus::State state);

struct KVCacheRuntimeReport {
  KVCacheConfiguration requestedConfiguration;
  std::vector<KVCacheLayerStatus> layers;
  std::optional<std::int64_t> processedTokenCount;

  std::int64_t compressedLayerCount() const { return orvane::compressedLayerCount(layers); }
  std::int64_t pendingLayerCount() const { return layerCount(layers, KVCacheLayerStatus::State::pending); }
  std::int64_t skippedLayerCount() const { return layerCount(layers, KVCacheLayerStatus::State::skipped); }
  friend bool operator==(const KVCacheRuntimeReport&, const KVCacheRuntimeReport&) = default;
};

struct KVCacheApplicationResult {
  std::int64_t convertedLayerCount = 0;
  std::int64_t alreadyCompatibleLayerCount = 0;
  std::int64_t pendingLayerCount = 0;
  std::vector<KVCacheLayerStatus> skipped;  // in leaf order
  friend bool operator==(const KVCacheApplicationResult&, const KVCacheApplicationResult&) = default;
};

// One status per leaf; no configuration reads as unbounded full precision.
std::vector<KVCacheLayerStatus> kvCacheLayerStatuses(const KVCacheList& cache,
                                                     const std::optional<KVCacheConfiguration>& configuration);
// Throws KVCacheConfigurationError when the caches cannot honour the request
// as far as its compatibility policy demands.
void validateKVCacheCompatibility(const KVCacheList& cache, const KVCacheConfiguration& configuration);

struct KVCacheValidatedApplication {
  KVCacheApplicationResult result;
  bool isTerminal;  // nothing left for later calls to convert
};
// Validates (throwing before anything changes), converts in place, reports.
KVCacheValidatedApplication applyKVCacheConfigurationValidated(KVCacheList& cache,
                                                               const KVCacheConfiguration& configuration);
KVCacheApplicationResult applyKVCacheConfiguration(KVCacheList& cache, const KVCacheConfiguration& configuration);
KVCacheRuntimeReport kvCacheRuntimeReport(const KVCacheList& cache, const KVCacheConfiguration& configuration);

}  // namespace orvane
