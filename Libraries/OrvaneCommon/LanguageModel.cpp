#include "Libraries/OrvaneCommon/LanguageModel.h"

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/PrefillParameters.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"

namespace orvane {

WeightMap BaseLanguageModel::sanitize(WeightMap weights) { return weights; }

WeightMap BaseLanguageModel::sanitize(WeightMap weights, const WeightMetadata&) { return sanitize(std::move(weights)); }

PrepareResult LanguageModel::prepare(const LMInput& input, const KVCacheList& cache,
                                     const std::optional<LMOutput::State>& state, std::optional<int> windowSize) {
  PrefillParameters prefill;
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

}  // namespace orvane
