/*
 * Reports, checks and applies a cache configuration leaf by leaf over a model's cache array.
 * `statusesOf` maps each leaf to a state and reason from its kind, its offset and the configured
 * storage. Turbo-quant protected paths are computed once over all leaves and shared by every
 * check. Validation tests capacity first, then storage support under the compatibility policy.
 * Application validates, snapshots the leaves, runs the fast conversion and compares the leaves
 * before and after to count conversions.
 */
#include "Libraries/OrvaneCommon/KVCache/KVCacheLayerStatus.h"

#include <algorithm>

#include "Libraries/OrvaneCommon/KVCache/KVCacheConversion.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheTree.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"

namespace orvane {

namespace {

using State = KVCacheLayerStatus::State;
using Reason = KVCacheLayerStatus::Reason;
using CapacitySource = KVCacheLayerStatus::CapacitySource;
using Storage = KVCacheConfiguration::Strategy::Storage;

// Built once on first use: no capacity, full precision, at least one compatible layer required.
const KVCacheConfiguration& defaultConfiguration() {
  static const KVCacheConfiguration configuration(std::nullopt, KVCacheConfiguration::Strategy::fullPrecision(),
                                                  KVCacheConfiguration::CompatibilityPolicy::requireAtLeastOneLayer);
  return configuration;
}

// Only turbo-quant storage protects paths; every other storage gets an empty set.
KVCachePathSet protectedPaths(const std::vector<KVCacheLeaf>& leaves, const KVCacheConfiguration& configuration) {
  if (const auto* t = std::get_if<TurboQuantKVCacheConfiguration>(&configuration.strategy.storage))
    return KVCacheTree::turboQuantProtectedPaths(leaves, t->keyPrecision().bitWidth, t->valuePrecision().bitWidth);
  return {};
}

// For rotating layers, an origin of requested reads as requested and every other origin as model
// defined. State-space layers have no source. Other layers are implementation defined when they
// report a max size and unbounded when they do not.
std::optional<CapacitySource> capacitySource(const KVCacheLeaf& leaf, const KVCacheLeaf::Kind& kind) {
  if (const auto* r = std::get_if<KVCacheLeaf::Rotating>(&kind))
    return r->cache->capacityOrigin() == CapacityOrigin::requested ? CapacitySource::requested
                                                                   : CapacitySource::modelDefined;
  if (std::holds_alternative<KVCacheLeaf::StateSpace>(kind)) return std::nullopt;
  return leaf.cache->maxSize() ? CapacitySource::implementationDefined : CapacitySource::unbounded;
}

// Kinds are tested in a fixed order, and any kind not matched by an earlier test is reported as
// variance normalized.
KVCacheLayerStatus statusOf(const KVCacheLeaf& leaf, const KVCacheConfiguration& configuration,
                            const KVCachePathSet& protectedSet) {
  const KVCacheLeaf::Kind kind = leaf.kind();
  const Storage& s = configuration.strategy.storage;
  const bool full = configuration.strategy.isFullPrecision();
  const auto fp = KVCacheStrategyIdentifier::fullPrecision();
  auto make = [&](State state, std::optional<KVCacheStrategyIdentifier> resolved, std::optional<Reason> reason) {
    return KVCacheLayerStatus(leaf.path, CacheLayerKind::of(*leaf.cache), capacitySource(leaf, kind), state,
                              std::move(resolved), reason);
  };
  if (std::holds_alternative<KVCacheLeaf::StateSpace>(kind))
    return make(State::notApplicable, std::nullopt, Reason::nonAttentionState);
  if (std::holds_alternative<KVCacheLeaf::Other>(kind))
    return make(State::skipped, std::nullopt, Reason::unsupportedShape);
  // Under a compressed storage, rotating layers are skipped but still report full precision as the
  // storage they hold.
  if (std::holds_alternative<KVCacheLeaf::Rotating>(kind))
    return full ? make(State::active, fp, std::nullopt) : make(State::skipped, fp, Reason::slidingWindow);
  if (const auto* simple = std::get_if<KVCacheLeaf::Simple>(&kind)) {
    if (full) return make(State::active, fp, std::nullopt);
    // A false answer and no answer both count as an unsupported shape.
    if (leaf.supports(configuration, protectedSet) != std::optional<bool>(true))
      return make(State::skipped, fp, Reason::unsupportedShape);
    // With a start of 256, offset 256 is pending. A supported plain layer at 257 should already
    // have been converted, so finding one there means it was skipped.
    if (simple->cache->offset() <= configuration.strategy.compressionStart())
      return make(State::pending, fp, Reason::awaitingCompressionStart);
    // Past the start under a storage it supports: its conversion did not take place.
    return make(State::skipped, fp, Reason::unsupportedShape);
  }
  // Quantized leaves hold affine storage. Under turbo-quant they count as active only when their
  // path is protected, and they carry the `boundaryProtection` reason.
  if (std::holds_alternative<KVCacheLeaf::Quantized>(kind)) {
    const auto affine = KVCacheStrategyIdentifier::affine();
    if (std::holds_alternative<AffineKVCacheConfiguration>(s)) return make(State::active, affine, std::nullopt);
    if (std::holds_alternative<TurboQuantKVCacheConfiguration>(s) && protectedSet.count(leaf.path))
      return make(State::active, affine, Reason::boundaryProtection);
    return make(State::skipped, affine, Reason::differentStrategy);
  }
  if (std::holds_alternative<KVCacheLeaf::TurboQuant>(kind)) {
    const auto id = KVCacheStrategyIdentifier::turboQuant();
    return std::holds_alternative<TurboQuantKVCacheConfiguration>(s) ? make(State::active, id, std::nullopt)
                                                                     : make(State::skipped, id,
                                                                            Reason::differentStrategy);
  }
  const auto id = KVCacheStrategyIdentifier::varianceNormalized();
  return std::holds_alternative<VarianceNormalizedKVCacheConfiguration>(s)
             ? make(State::active, id, std::nullopt)
             : make(State::skipped, id, Reason::differentStrategy);
}

std::vector<KVCacheLayerStatus> statusesOf(const std::vector<KVCacheLeaf>& leaves,
                                           const KVCacheConfiguration& configuration) {
  // Protection depends on the whole leaf list, so it is computed once here rather than per leaf.
  const KVCachePathSet protectedSet = protectedPaths(leaves, configuration);
  std::vector<KVCacheLayerStatus> out;
  out.reserve(leaves.size());
  for (const KVCacheLeaf& leaf : leaves) out.push_back(statusOf(leaf, configuration, protectedSet));
  return out;
}

bool isCompressedLeaf(const KVCacheLeaf::Kind& kind) {
  return std::holds_alternative<KVCacheLeaf::Quantized>(kind) || std::holds_alternative<KVCacheLeaf::TurboQuant>(kind) ||
         std::holds_alternative<KVCacheLeaf::VarianceNormalized>(kind);
}

}  // namespace

// Counts active layers whose resolved storage is anything but full precision.
std::int64_t compressedLayerCount(const std::vector<KVCacheLayerStatus>& layers) {
  return std::count_if(layers.begin(), layers.end(), [](const KVCacheLayerStatus& l) {
    return l.state == State::active && l.resolvedStrategy != KVCacheStrategyIdentifier::fullPrecision();
  });
}

std::int64_t layerCount(const std::vector<KVCacheLayerStatus>& layers, State state) {
  return std::count_if(layers.begin(), layers.end(), [state](const KVCacheLayerStatus& l) { return l.state == state; });
}

// Without a configuration, the default full-precision configuration is used for reporting.
std::vector<KVCacheLayerStatus> kvCacheLayerStatuses(const KVCacheList& cache,
                                                     const std::optional<KVCacheConfiguration>& configuration) {
  return statusesOf(KVCacheTree::leaves(cache), configuration ? *configuration : defaultConfiguration());
}

void validateKVCacheCompatibility(const KVCacheList& cache, const KVCacheConfiguration& configuration) {
  const std::vector<KVCacheLeaf> leaves = KVCacheTree::leaves(cache);
  // Checks capacity before storage. Every leaf except state-space ones must be a rotating cache
  // that is either model native or exactly matches the clamped max and keep. Under maxTokens 1024
  // and keep 4, a 1024/4 rotating cache passes, while a simple cache or a 2048/4 one counts as
  // unrealised.
  if (const auto& capacity = configuration.capacity) {
    std::int64_t unrealised = 0;
    for (const KVCacheLeaf& leaf : leaves) {
      const KVCacheLeaf::Kind kind = leaf.kind();
      if (std::holds_alternative<KVCacheLeaf::StateSpace>(kind)) continue;
      if (const auto* r = std::get_if<KVCacheLeaf::Rotating>(&kind)) {
        if (r->cache->capacityOrigin() == CapacityOrigin::modelNative) continue;
        if (r->cache->maxCacheSize() == clampedCacheTokens(capacity->maxTokens) &&
            r->cache->keep() == clampedCacheTokens(capacity->preservedPrefixTokens))
          continue;
      }
      ++unrealised;
    }
    if (unrealised) throw KVCacheConfigurationError::incompatibleCapacity(capacity->maxTokens, unrealised);
  }
  const std::string strategy = configuration.strategy.identifier().rawValue;
  // Full precision ignores the policy: any leaf already compressed makes the request fail.
  if (configuration.strategy.isFullPrecision()) {
    const auto compressed =
        std::count_if(leaves.begin(), leaves.end(), [](const KVCacheLeaf& l) { return isCompressedLeaf(l.kind()); });
    if (compressed) throw KVCacheConfigurationError::incompatibleLayers(strategy, compressed);
    return;
  }
  const KVCachePathSet protectedSet = protectedPaths(leaves, configuration);
  std::int64_t supported = 0;
  std::int64_t unsupported = 0;
  for (const KVCacheLeaf& leaf : leaves) {
    const std::optional<bool> answer = leaf.supports(configuration, protectedSet);
    // Leaves with no answer count as neither supported nor unsupported.
    if (!answer) continue;
    ++(*answer ? supported : unsupported);
  }
  using Policy = KVCacheConfiguration::CompatibilityPolicy;
  // `allowPartial` never throws past the capacity check. Other policies need at least one
  // supported layer, and `requireAllLayers` also needs no unsupported one.
  if (configuration.compatibility == Policy::allowPartial) return;
  if (supported == 0) throw KVCacheConfigurationError::noCompatibleLayers(strategy);
  if (configuration.compatibility == Policy::requireAllLayers && unsupported > 0)
    throw KVCacheConfigurationError::incompatibleLayers(strategy, unsupported);
}

KVCacheValidatedApplication applyKVCacheConfigurationValidated(KVCacheList& cache,
                                                               const KVCacheConfiguration& configuration) {
  // A failing validation throws before the snapshot and conversion, so the cache stays untouched.
  validateKVCacheCompatibility(cache, configuration);
  const std::vector<KVCacheLeaf> before = KVCacheTree::leaves(cache);
  const bool terminal = applyKVCacheConfigurationFast(cache, configuration);
  const std::vector<KVCacheLeaf> after = KVCacheTree::leaves(cache);
  std::vector<KVCacheLayerStatus> statuses = statusesOf(after, configuration);

  KVCacheApplicationResult result;
  // Pairs leaves by index, up to the shorter list, and counts those that went from plain to
  // compressed.
  for (size_t i = 0; i < std::min(before.size(), after.size()); ++i)
    if (std::holds_alternative<KVCacheLeaf::Simple>(before[i].kind()) && isCompressedLeaf(after[i].kind()))
      ++result.convertedLayerCount;
  const KVCachePathSet protectedBefore = protectedPaths(before, configuration);
  const bool full = configuration.strategy.isFullPrecision();
  // Counted against the leaves as they were before conversion. Plain layers count only under full
  // precision, state-space layers never count, and every other leaf counts when it supports the
  // configuration.
  for (const KVCacheLeaf& leaf : before) {
    const KVCacheLeaf::Kind kind = leaf.kind();
    if (std::holds_alternative<KVCacheLeaf::StateSpace>(kind)) continue;
    if (std::holds_alternative<KVCacheLeaf::Simple>(kind)) {
      if (full) ++result.alreadyCompatibleLayerCount;
      continue;
    }
    if (leaf.supports(configuration, protectedBefore) == std::optional<bool>(true)) ++result.alreadyCompatibleLayerCount;
  }
  // Pending and skipped figures come from the statuses after conversion. Skipped statuses are
  // moved out in leaf order.
  result.pendingLayerCount = layerCount(statuses, State::pending);
  for (KVCacheLayerStatus& status : statuses)
    if (status.state == State::skipped) result.skipped.push_back(std::move(status));
  return {std::move(result), terminal};
}

// Drops the terminal flag that only a storage keeps.
KVCacheApplicationResult applyKVCacheConfiguration(KVCacheList& cache, const KVCacheConfiguration& configuration) {
  return applyKVCacheConfigurationValidated(cache, configuration).result;
}

// A bare array has no token count, so `processedTokenCount` stays empty.
KVCacheRuntimeReport kvCacheRuntimeReport(const KVCacheList& cache, const KVCacheConfiguration& configuration) {
  return KVCacheRuntimeReport{configuration, kvCacheLayerStatuses(cache, configuration), std::nullopt};
}

}  // namespace orvane
