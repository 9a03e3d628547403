// The cache settings of generation parameters: the single place where the
// older flat fields are read.

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"
#include "Libraries/OrvaneCommon/KVCache/KVCachePlan.h"

namespace orvane {

namespace {

using Strategy = KVCacheConfiguration::Strategy;

// Tries the affine, turbo and variance-normalized tables in that order. A name found in none
// throws unsupportedLegacyScheme. Constructor checks on bits and start still apply to the values
// from the tables.
Strategy strategyForLegacyScheme(const std::string& scheme, std::int64_t start) {
  if (auto affine = resolveAffineScheme(scheme))
    return Strategy::affine(AffineKVCacheConfiguration(affine->first, affine->second, start));
  if (auto turbo = resolveTurboScheme(scheme)) {
    if (start < 0) throw KVCacheConfigurationError::invalidCompressionStart(start);
    return Strategy::turboQuant(TurboQuantKVCacheConfiguration(
        TurboQuantKVCacheConfiguration::KeyPrecision{turbo->first},
        TurboQuantKVCacheConfiguration::ValuePrecision{turbo->second}, start));
  }
  if (auto varn = resolveVarianceNormalizedScheme(scheme)) {
    const auto [keyBits, valueBits, tileSize, iterations] = *varn;
    return Strategy::varianceNormalized(
        VarianceNormalizedKVCacheConfiguration(keyBits, valueBits, tileSize, iterations, start));
  }
  throw KVCacheConfigurationError::unsupportedLegacyScheme(scheme);
}

}  // namespace

bool GenerateParameters::usesLegacyKVCacheFields() const {
  // The group size and start are compared with their defaults (64 and 0), so setting them
  // explicitly to those values still counts as unset.
  return maxKVSize || kvBits || kvScheme || kvGroupSize != 64 || quantizedKVStart != 0;
}

std::optional<KVCacheConfiguration> GenerateParameters::resolvedKVCacheConfiguration() const {
  if (kvCache) {
    // The typed field wins outright, but only when no legacy field is set; a mix of the two
    // throws.
    if (usesLegacyKVCacheFields()) throw KVCacheConfigurationError::conflictingLegacyConfiguration();
    return *kvCache;
  }
  std::optional<KVCacheConfiguration::Capacity> capacity;
  if (maxKVSize) {
    if (*maxKVSize < 1) throw KVCacheConfigurationError::invalidCapacity(*maxKVSize);
    // The prefix is min(4, maxKVSize - 1). For example, 1 gives 0, 3 gives 2 and 10 gives 4, so
    // the prefix is always below the capacity and the unchecked constructor is enough.
    capacity = KVCacheConfiguration::Capacity::unchecked(*maxKVSize, std::min<std::int64_t>(4, *maxKVSize - 1));
  }
  Strategy strategy = Strategy::fullPrecision();
  // When both are set, the scheme takes precedence and kvBits is ignored.
  if (kvScheme)
    strategy = strategyForLegacyScheme(*kvScheme, quantizedKVStart);
  else if (kvBits)
    strategy = Strategy::affine(AffineKVCacheConfiguration(*kvBits, kvGroupSize, quantizedKVStart));
  // Nothing to change: no bound and full precision give no configuration at all.
  if (!capacity && strategy.isFullPrecision()) return std::nullopt;
  return KVCacheConfiguration(capacity, std::move(strategy), KVCacheConfiguration::CompatibilityPolicy::allowPartial);
}

std::optional<KVCacheConfiguration::Capacity> GenerateParameters::effectiveKVCacheCapacity() const {
  const std::optional<KVCacheConfiguration> configuration = resolvedKVCacheConfiguration();
  return configuration ? configuration->capacity : std::nullopt;
}

KVCachePlan GenerateParameters::kvCachePlan() const {
  std::optional<KVCacheConfiguration> configuration = resolvedKVCacheConfiguration();
  if (!configuration) return KVCachePlan();
  // Typed only when the request came through kvCache; a resolved legacy request is tagged legacy.
  const KVCacheRequestSource source = kvCache ? KVCacheRequestSource::typed : KVCacheRequestSource::legacy;
  return KVCachePlan(std::move(configuration), source);
}

}  // namespace orvane
