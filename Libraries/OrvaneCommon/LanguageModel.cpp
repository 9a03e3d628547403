/*
 * Supplies the default behaviour of the model base classes. sanitize passes weights through
 * unchanged. The window-size prepare builds prefill settings and forwards to the abstract
 * overload. The state-aware forward pass wraps the array form's logits with no state. Cache
 * creation works only for models that also report per-layer head counts. cacheStatus builds its
 * caches through newCache, so an override of newCache shapes what it reports.
 */
#include "Libraries/OrvaneCommon/LanguageModel.h"

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheFactory.h"
#include "Libraries/OrvaneCommon/KVCache/KVCachePlan.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheStatus.h"
#include "Libraries/OrvaneCommon/PrefillParameters.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"

namespace orvane {

WeightMap BaseLanguageModel::sanitize(WeightMap weights) { return weights; }

// Defers to the one-argument form, so a model that overrides only that form gets it on both paths.
WeightMap BaseLanguageModel::sanitize(WeightMap weights, const WeightMetadata&) { return sanitize(std::move(weights)); }

PrepareResult LanguageModel::prepare(const LMInput& input, const KVCacheList& cache,
                                     const std::optional<LMOutput::State>& state, std::optional<int> windowSize) {
  PrefillParameters prefill;
  // Without a window size, the step size keeps the PrefillParameters default.
  if (windowSize) prefill.stepSize = *windowSize;
  return prepare(input, cache, state, prefill);
}

LMOutput LanguageModel::operator()(const LMInput::Text& text, const KVCacheList* cache,
                                   const std::optional<LMOutput::State>&) {
  return LMOutput((*this)(text.tokens, cache));
}

mx::array LanguageModel::operator()(const mx::array&, const KVCacheList*) {
  detail::stopWithProgrammingFault("callAsFunction(inputs:cache:) not implemented for " + name());
}

KVCacheList LanguageModel::newCache(const std::optional<GenerateParameters>& parameters) {
  const auto* provider = dynamic_cast<const KVCacheDimensionProvider*>(this);
  if (!provider) detail::stopWithProgrammingFault("newCache(parameters:) not implemented for " + name());
  // Only the number of kvHeads entries matters here; the head counts themselves are not passed on.
  const size_t layers = provider->kvHeads().size();
  KVCacheList out;
  out.reserve(layers);
  for (size_t i = 0; i < layers; ++i) out.push_back(makeAttentionKVCache(parameters));
  return out;
}

KVCacheStatus LanguageModel::cacheStatus(const std::optional<GenerateParameters>& parameters) {
  const KVCachePlan plan = parameters ? parameters->kvCachePlan() : KVCachePlan::disabled();
  return KVCacheStatus(newCache(parameters), plan, KVCacheStatus::Phase::planned);
}

}  // namespace orvane
