/*
 * Turns GenerateParameters into generation components. sampler validates the temperature and picks
 * greedy, filtered or plain categorical sampling. processor builds a penalty processor from only
 * the penalties that are enabled.
 */
#include <cmath>
#include <string>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/Generation/GenerationError.h"
#include "Libraries/OrvaneCommon/Generation/LogitSampler.h"
#include "Libraries/OrvaneCommon/Generation/PenaltyProcessor.h"
#include "Platform/JSON/Writer.h"

namespace orvane {

GenerateParametersError GenerateParametersError::invalidTemperature(float temperature) {
  return GenerateParametersError(Case::invalidTemperature,
                                 "The temperature must be a finite number of 0 or more, not " +
                                     (std::isnan(temperature) ? std::string("NaN")
                                                              : platform::json::formatDouble(temperature)) +
                                     ".");
}

std::shared_ptr<const LogitSampler> GenerateParameters::sampler() const {
  // A negative temperature would invert the distribution and NaN would make
  // every weight NaN: both are refused rather than sampled.
  if (!std::isfinite(temperature) || temperature < 0.0f) throw GenerateParametersError::invalidTemperature(temperature);
  // Exactly zero, including -0.0, means greedy argmax, and seed is then unused.
  if (temperature == 0.0f) return std::make_shared<ArgMaxSampler>();
  // topP counts only strictly between 0 and 1; for example topP = 1, topK = 0, minP = 0 falls
  // through to plain categorical sampling.
  if ((topP > 0.0f && topP < 1.0f) || topK > 0 || minP > 0.0f)
    return std::make_shared<TopPSampler>(temperature, topP, topK, minP, seed);
  return std::make_shared<CategoricalSampler>(temperature, seed);
}

std::unique_ptr<LogitProcessor> GenerateParameters::processor() const {
  std::optional<RepetitionContext> repetition;
  std::optional<PresencePenaltyContext> presence;
  std::optional<FrequencyPenaltyContext> frequency;
  // A penalty takes part only when it is set, nonzero and has a context of at least one token.
  if (repetitionPenalty && *repetitionPenalty != 0.0f && repetitionContextSize >= 1)
    repetition.emplace(*repetitionPenalty, repetitionContextSize);
  if (presencePenalty && *presencePenalty != 0.0f && presenceContextSize >= 1)
    presence.emplace(*presencePenalty, presenceContextSize);
  if (frequencyPenalty && *frequencyPenalty != 0.0f && frequencyContextSize >= 1)
    frequency.emplace(*frequencyPenalty, frequencyContextSize);
  // nullptr means there is no processing step at all, rather than an empty processor.
  if (!repetition && !presence && !frequency) return nullptr;
  return std::make_unique<PenaltyProcessor>(std::move(repetition), std::move(presence), std::move(frequency));
}

}  // namespace orvane
