/*
 * Carries an optional resolved configuration and its request source, and runs validation,
 * reporting and conversion either on a bare cache array or on a `KVCacheStorage` built with an
 * equal plan. On a storage it keeps the terminal flag. Once the fast or validated application
 * reports nothing left to convert, or when no configuration exists, later apply calls return at
 * once. Without a configuration, the bare-array calls do nothing and the reporting calls give no
 * value.
 */
#include "Libraries/OrvaneCommon/KVCache/KVCachePlan.h"

#include "Libraries/OrvaneCommon/KVCache/KVCacheConversion.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheStorage.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"

namespace orvane {

KVCachePlan::KVCachePlan(std::optional<KVCacheConfiguration> configuration,
                         std::optional<KVCacheRequestSource> requestSource)
    : configuration_(std::move(configuration)) {
  // A source is recorded only alongside a configuration.
  if (configuration_) requestSource_ = requestSource.value_or(KVCacheRequestSource::typed);
}

const KVCachePlan& KVCachePlan::disabled() {
  static const KVCachePlan plan;
  return plan;
}

// Returns the same array so the call can be chained.
const KVCacheList& KVCachePlan::validated(const KVCacheList& cache) const {
  if (configuration_) validateKVCacheCompatibility(cache, *configuration_);
  return cache;
}

std::optional<KVCacheRuntimeReport> KVCachePlan::report(const KVCacheList& cache) const {
  if (!configuration_) return std::nullopt;
  return kvCacheRuntimeReport(cache, *configuration_);
}

// A bare array keeps no terminal flag, so every call runs the conversion pass again.
void KVCachePlan::apply(KVCacheList& cache) const {
  if (configuration_) applyKVCacheConfigurationFast(cache, *configuration_);
}

std::optional<KVCacheApplicationResult> KVCachePlan::applyAndValidate(KVCacheList& cache) const {
  if (!configuration_) return std::nullopt;
  return applyKVCacheConfigurationValidated(cache, *configuration_).result;
}

// Plans are compared by value, so an equal plan built separately is accepted. A mismatch stops the
// program through `stopWithProgrammingFault`.
void KVCachePlan::requireOwnStorage(const KVCacheStorage& storage) const {
  if (!(storage.plan() == *this)) detail::stopWithProgrammingFault("KVCachePlan used with a storage of another plan");
}

KVCacheStorage& KVCachePlan::validated(KVCacheStorage& storage) const {
  requireOwnStorage(storage);
  if (configuration_) validateKVCacheCompatibility(storage.cache_, *configuration_);
  // Reached only when validation did not throw.
  storage.cacheChanged();
  return storage;
}

std::optional<KVCacheRuntimeReport> KVCachePlan::report(const KVCacheStorage& storage) const {
  if (!configuration_) return std::nullopt;
  KVCacheRuntimeReport out = kvCacheRuntimeReport(storage.cache_, *configuration_);
  out.processedTokenCount = storage.processedTokenCount_;
  return out;
}

void KVCachePlan::apply(KVCacheStorage& storage) const {
  requireOwnStorage(storage);
  // A terminal storage costs one flag test per step.
  if (storage.isApplicationTerminal_) return;
  if (!configuration_) {
    storage.isApplicationTerminal_ = true;
    return;
  }
  storage.isApplicationTerminal_ = applyKVCacheConfigurationFast(storage.cache_, *configuration_);
}

std::optional<KVCacheApplicationResult> KVCachePlan::applyAndValidate(KVCacheStorage& storage) const {
  requireOwnStorage(storage);
  // Once terminal, a second call returns no result, not a repeated report.
  if (storage.isApplicationTerminal_) return std::nullopt;
  if (!configuration_) {
    storage.isApplicationTerminal_ = true;
    return std::nullopt;
  }
  KVCacheValidatedApplication applied = applyKVCacheConfigurationValidated(storage.cache_, *configuration_);
  storage.isApplicationTerminal_ = applied.isTerminal;
  return std::move(applied.result);
}

}  // namespace orvane
