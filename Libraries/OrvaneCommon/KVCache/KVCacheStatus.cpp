/*
 * Records which caches a model got and how a capacity request landed on them. Both constructors
 * store the requested configuration and its source and then call fill(). fill() derives one status
 * per cache leaf and summarises the capacity outcome over the attention layers. The first
 * constructor treats any given configuration as a typed request and otherwise leaves the source
 * empty; the second takes both from a plan. capacityOutcome is static and reads only its
 * arguments.
 */
#include "Libraries/OrvaneCommon/KVCache/KVCacheStatus.h"

#include <algorithm>

#include "Libraries/OrvaneCommon/KVCache/KVCachePlan.h"

namespace orvane {

KVCacheStatus::KVCacheStatus(const KVCacheList& cache, const std::optional<KVCacheConfiguration>& configuration,
                             Phase phase, std::optional<std::int64_t> processedTokenCount)
    : phase(phase), requestedConfiguration(configuration), processedTokenCount(processedTokenCount) {
  // The source must be set before fill(), because capacityOutcome takes a different branch for
  // typed requests.
  if (configuration) requestSource = RequestSource::typed;
  fill(cache);
}

KVCacheStatus::KVCacheStatus(const KVCacheList& cache, const KVCachePlan& plan, Phase phase,
                             std::optional<std::int64_t> processedTokenCount)
    : phase(phase),
      requestedConfiguration(plan.configuration()),
      requestSource(plan.requestSource()),
      processedTokenCount(processedTokenCount) {
  fill(cache);
}

void KVCacheStatus::fill(const KVCacheList& cache) {
  // layers must be filled before capacityOutcome reads them.
  layers = kvCacheLayerStatuses(cache, requestedConfiguration);
  const CapacityOutcome outcome = capacityOutcome(
      layers, requestedConfiguration ? requestedConfiguration->capacity : std::nullopt, requestSource);
  capacityDisposition = outcome.disposition;
  capacityAppliedLayerCount = outcome.applied;
  capacityUnappliedLayerCount = outcome.unapplied;
}

bool KVCacheStatus::isHybrid() const {
  // An empty layer list, or one of a single kind, is not hybrid.
  const bool attention = std::any_of(layers.begin(), layers.end(), [](const auto& l) { return l.kind.isAttention(); });
  const bool stateSpace =
      std::any_of(layers.begin(), layers.end(), [](const auto& l) { return l.kind.containsStateSpace(); });
  return attention && stateSpace;
}

std::vector<std::optional<int>> KVCacheStatus::attentionMaxSizes() const {
  std::vector<std::optional<int>> out;
  out.reserve(layers.size());
  for (const auto& l : layers) out.push_back(l.kind.attentionMaxSize());
  return out;
}

std::optional<KVCacheStrategyIdentifier> KVCacheStatus::requestedStrategy() const {
  if (!requestedConfiguration) return std::nullopt;
  return requestedConfiguration->strategy.identifier();
}

KVCacheStatus::CapacityOutcome KVCacheStatus::capacityOutcome(
    const std::vector<KVCacheLayerStatus>& layers, const std::optional<KVCacheConfiguration::Capacity>& capacity,
    std::optional<RequestSource> requestSource) {
  // Non-attention layers are skipped. For an untyped request, a layer counts as applied when it
  // has a max size no larger than maxTokens: with maxTokens 4096, a 2048 layer is applied and an
  // unbounded layer is not. For a typed request, layers whose capacity is model-defined are left
  // out of both counts. Any other layer is applied only if it is rotating, its maxSize and keep
  // match the clamped request, and its capacity source is requested.
  if (!capacity) return {CapacityDisposition::notRequested, 0, 0};
  std::int64_t applied = 0;
  std::int64_t unapplied = 0;
  const bool typed = requestSource == RequestSource::typed;
  for (const KVCacheLayerStatus& layer : layers) {
    if (!layer.kind.isAttention()) continue;
    bool ok = false;
    if (!typed) {
      const std::optional<int> size = layer.kind.attentionMaxSize();
      ok = size && *size <= capacity->maxTokens;
    } else {
      if (layer.capacitySource == KVCacheLayerStatus::CapacitySource::modelDefined) continue;
      const auto* r = std::get_if<CacheLayerKind::RotatingAttention>(&layer.kind.value());
      ok = r && r->maxSize == clampedCacheTokens(capacity->maxTokens) &&
           r->keep == clampedCacheTokens(capacity->preservedPrefixTokens) &&
           layer.capacitySource == KVCacheLayerStatus::CapacitySource::requested;
    }
    // Increments whichever counter the ternary selects.
    ++(ok ? applied : unapplied);
  }
  // No counted layers, for example only state-space layers, gives unsupported with zero counts.
  if (applied + unapplied == 0) return {CapacityDisposition::unsupported, 0, 0};
  if (unapplied == 0) return {CapacityDisposition::fullyApplied, applied, 0};
  if (applied == 0) return {CapacityDisposition::ignored, 0, unapplied};
  return {CapacityDisposition::partiallyApplied, applied, unapplied};
}

}  // namespace orvane
