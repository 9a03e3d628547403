#pragma once
// Which caches a model gets for given settings and how a requested capacity
// fared: the requested configuration, its source, one status per cache leaf
// and the capacity outcome.

#include <cstdint>
#include <optional>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheLayerStatus.h"

namespace orvane {

class KVCachePlan;

struct KVCacheStatus {
  enum class Phase { planned, realized };
  using RequestSource = KVCacheRequestSource;
  enum class CapacityDisposition { notRequested, fullyApplied, partiallyApplied, unsupported, ignored };

  struct CapacityOutcome {
    CapacityDisposition disposition;
    std::int64_t applied;
    std::int64_t unapplied;
    friend bool operator==(const CapacityOutcome&, const CapacityOutcome&) = default;
  };

  // A given configuration counts as a typed request.
  KVCacheStatus(const KVCacheList& cache, const std::optional<KVCacheConfiguration>& configuration, Phase phase,
                std::optional<std::int64_t> processedTokenCount = std::nullopt);
  KVCacheStatus(const KVCacheList& cache, const KVCachePlan& plan, Phase phase,
                std::optional<std::int64_t> processedTokenCount = std::nullopt);

  Phase phase;
  std::optional<KVCacheConfiguration> requestedConfiguration;
  std::optional<RequestSource> requestSource;
  std::vector<KVCacheLayerStatus> layers;
  std::optional<std::int64_t> processedTokenCount;
  CapacityDisposition capacityDisposition = CapacityDisposition::notRequested;
  std::int64_t capacityAppliedLayerCount = 0;
  std::int64_t capacityUnappliedLayerCount = 0;

  // Some layer is attention and some layer holds state-space state.
  bool isHybrid() const;
  std::vector<std::optional<int>> attentionMaxSizes() const;
  std::optional<KVCacheStrategyIdentifier> requestedStrategy() const;
  std::int64_t compressedLayerCount() const { return orvane::compressedLayerCount(layers); }
  std::int64_t pendingLayerCount() const { return layerCount(layers, KVCacheLayerStatus::State::pending); }
  std::int64_t skippedLayerCount() const { return layerCount(layers, KVCacheLayerStatus::State::skipped); }

  // How a capacity request fared over the attention layers.
  static CapacityOutcome capacityOutcome(const std::vector<KVCacheLayerStatus>& layers,
                                         const std::optional<KVCacheConfiguration::Capacity>& capacity,
                                         std::optional<RequestSource> requestSource);

  friend bool operator==(const KVCacheStatus&, const KVCacheStatus&) = default;

 private:
  void fill(const KVCacheList& cache);
};

}  // namespace orvane
