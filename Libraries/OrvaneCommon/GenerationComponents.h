#pragma once
// What a caller adds to a generation beyond its settings: a factory for an
// extra logit processor and a validator of the settings.

#include <functional>
#include <memory>

#include "Libraries/OrvaneCommon/LogitProcessor.h"

namespace orvane {

struct GenerateParameters;

struct GenerationComponents {
  using LogitProcessorFactory = std::function<std::unique_ptr<LogitProcessor>()>;
  using ParameterValidator = std::function<void(const GenerateParameters&)>;

  // Returns a new processor per generation; may be called from any thread.
  LogitProcessorFactory logitProcessorFactory;
  // Throws when the settings are not acceptable.
  ParameterValidator parameterValidator;

  // Runs the validator when there is one.
  void validate(const GenerateParameters& parameters) const;
  // The penalties of `parameters` followed by the factory's processor (a
  // chain when both exist); null when neither does.
  std::unique_ptr<LogitProcessor> logitProcessor(const GenerateParameters& parameters) const;
  // The earlier processors, then the new factory's, in appending order.
  GenerationComponents appendingLogitProcessor(LogitProcessorFactory factory) const;
  // The earlier validator first; its error stops the new one from running.
  GenerationComponents appendingParameterValidator(ParameterValidator validator) const;
};

}  // namespace orvane
