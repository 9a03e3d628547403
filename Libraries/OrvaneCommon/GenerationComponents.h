#pragma once
// What a caller adds to a generation beyond its settings: a factory for an
// extra logit processor and a validator of the settings.

#include <functional>
#include <memory>

#include "Libraries/OrvaneCommon/LogitProcessor.h"

namespace orvane {

struct GenerateParameters;

struct GenerationComponents {
  // Returns a new processor per generation; may be called from any thread.
  std::function<std::unique_ptr<LogitProcessor>()> logitProcessorFactory;
  // Throws when the settings are not acceptable.
  std::function<void(const GenerateParameters&)> parameterValidator;
};

}  // namespace orvane
