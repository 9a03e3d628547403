#pragma once
// A resolved cache request and where it came from, applied to one
// generation's caches at fixed moments of the token loop:
//
//   const KVCachePlan plan = parameters.kvCachePlan();          // throws KVCacheConfigurationError
//   KVCacheStorage storage(model.newCache(parameters), plan);  // count inferred from the caches
//   plan.validated(storage);                                    // throws before anything changes
//   ... prefill the prompt through storage.cache() ...
//   storage.commitProcessedTokens(promptTokens);
//   plan.applyAndValidate(storage);                             // once, after the prefill
//   for each step: run the model on storage.cache(),
//                  storage.commitProcessedTokens(stepTokens), plan.apply(storage);
//
// apply() returns at once on a terminal storage, so once every layer is
// converted (or nothing was requested) the per-token cost is one flag test.

#include <optional>

#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheLayerStatus.h"

namespace orvane {

class KVCacheStorage;

class KVCachePlan {
 public:
  // A configuration without a source is typed; no configuration keeps no source.
  explicit KVCachePlan(std::optional<KVCacheConfiguration> configuration = std::nullopt,
                       std::optional<KVCacheRequestSource> requestSource = std::nullopt);
  // Neither configuration nor source.
  static const KVCachePlan& disabled();

  const std::optional<KVCacheConfiguration>& configuration() const { return configuration_; }
  const std::optional<KVCacheRequestSource>& requestSource() const { return requestSource_; }

  // On a bare cache array.
  const KVCacheList& validated(const KVCacheList& cache) const;
  std::optional<KVCacheRuntimeReport> report(const KVCacheList& cache) const;
  void apply(KVCacheList& cache) const;
  std::optional<KVCacheApplicationResult> applyAndValidate(KVCacheList& cache) const;

  // On a storage made with this plan.
  KVCacheStorage& validated(KVCacheStorage& storage) const;
  std::optional<KVCacheRuntimeReport> report(const KVCacheStorage& storage) const;
  void apply(KVCacheStorage& storage) const;
  std::optional<KVCacheApplicationResult> applyAndValidate(KVCacheStorage& storage) const;

  friend bool operator==(const KVCachePlan&, const KVCachePlan&) = default;

 private:
  void requireOwnStorage(const KVCacheStorage& storage) const;

  std::optional<KVCacheConfiguration> configuration_;
  std::optional<KVCacheRequestSource> requestSource_;
};

}  // namespace orvane
