/*
 * Creates a model's per-layer cache list, trims it and rewinds one speculative token. Creation
 * defers to the model's newCache, or builds plain or rotating caches without a model. Trimming
 * applies to every layer only when all of them can trim. The rewind checks every layer before
 * changing any, so a refusal leaves the list as it was. Only top-level entries are examined.
 */
#include "Libraries/OrvaneCommon/KVCache/PromptCache.h"

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/KVCache/ArraysCache.h"
#include "Libraries/OrvaneCommon/KVCache/BaseKVCache.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"

namespace orvane {

KVCacheList makePromptCache(LanguageModel& model, const std::optional<GenerateParameters>& parameters) {
  return model.newCache(parameters);
}

KVCacheList makePromptCache(LanguageModel& model, std::optional<std::int64_t> maxKVSize) {
  std::optional<GenerateParameters> parameters;
  // With no maxKVSize, the parameters stay absent rather than default-constructed.
  if (maxKVSize) {
    parameters.emplace();
    parameters->maxKVSize = maxKVSize;
  }
  return model.newCache(parameters);
}

KVCacheList makePromptCacheWithLayerCount(int numLayers, std::optional<std::int64_t> maxKVSize) {
  std::optional<KVCacheConfiguration::Capacity> capacity;
  if (maxKVSize) {
    GenerateParameters parameters;
    parameters.maxKVSize = maxKVSize;
    // The capacity comes from effectiveKVCacheCapacity on parameters that carry only maxKVSize.
    // Each layer gets its own rotating cache, and numLayers of 0 or less yields an empty list.
    capacity = parameters.effectiveKVCacheCapacity();
  }
  KVCacheList out;
  out.reserve(static_cast<size_t>(std::max(numLayers, 0)));
  for (int i = 0; i < numLayers; ++i) {
    if (capacity) out.push_back(capacity->makeRotatingCache());
    else out.push_back(std::make_shared<KVCacheSimple>());
  }
  return out;
}

int trimPromptCache(const KVCacheList& cache, int numTokens) {
  if (cache.empty() || !canTrimPromptCache(cache)) return 0;
  int first = 0;
  for (size_t i = 0; i < cache.size(); ++i) {
    const int trimmed = cache[i]->trim(numTokens);
    // Every cache is trimmed by numTokens, but only index 0's result is returned.
    if (i == 0) first = trimmed;
  }
  return first;
}

int rewindSpeculativePromptCache(const KVCacheList& cache, int numTokens) {
  if (numTokens != 1) return 0;
  // Check every layer first: the rewind is all or nothing.
  for (const auto& c : cache) {
    if (c->isTrimmable()) {
      if (c->offset() < 1) return 0;
    } else {
      // A non-trimmable layer that is not a MambaCache with a checkpoint refuses the whole rewind.
      const auto* mamba = dynamic_cast<const MambaCache*>(c.get());
      if (!mamba || !mamba->hasSpeculativeCheckpoint()) return 0;
    }
  }
  for (const auto& c : cache) {
    if (c->isTrimmable()) c->trim(1);
    else static_cast<MambaCache&>(*c).restoreSpeculativeCheckpoint();
  }
  return 1;
}

void discardSpeculativePromptCacheCheckpoints(const KVCacheList& cache) {
  for (const auto& c : cache)
    if (auto* mamba = dynamic_cast<MambaCache*>(c.get())) mamba->discardSpeculativeCheckpoint();
}

}  // namespace orvane
