/*
 * Combines a generation's optional hooks, a parameter validator and a factory of extra logit
 * processors. `logitProcessor` runs the parameters' own processor first and the factory's after
 * it. The appending methods return a changed copy and leave this object as it is, so a newly added
 * hook runs after any earlier one.
 */
#include "Libraries/OrvaneCommon/GenerationComponents.h"

#include <utility>
#include <vector>

#include "Libraries/OrvaneCommon/GenerateParameters.h"

namespace orvane {

namespace {

// A missing side returns the other side unchanged, so two nulls give null and a single processor
// is never wrapped in a chain; otherwise `first` runs before `second`.
std::unique_ptr<LogitProcessor> chain(std::unique_ptr<LogitProcessor> first, std::unique_ptr<LogitProcessor> second) {
  if (!first) return second;
  if (!second) return first;
  std::vector<std::unique_ptr<LogitProcessor>> list;
  list.push_back(std::move(first));
  list.push_back(std::move(second));
  return std::make_unique<ChainedLogitProcessor>(std::move(list));
}

}  // namespace

void GenerationComponents::validate(const GenerateParameters& parameters) const {
  if (parameterValidator) parameterValidator(parameters);
}

std::unique_ptr<LogitProcessor> GenerationComponents::logitProcessor(const GenerateParameters& parameters) const {
  std::unique_ptr<LogitProcessor> penalties = parameters.processor();
  // With no factory, only the penalties from the parameters remain, and they may be null as well.
  std::unique_ptr<LogitProcessor> extra = logitProcessorFactory ? logitProcessorFactory() : nullptr;
  return chain(std::move(penalties), std::move(extra));
}

GenerationComponents GenerationComponents::appendingLogitProcessor(LogitProcessorFactory factory) const {
  GenerationComponents out = *this;
  if (!factory) return out;
  if (!logitProcessorFactory) {
    out.logitProcessorFactory = std::move(factory);
    return out;
  }
  // The earlier factory is captured by copy, so `out` does not depend on this object staying
  // alive. Each call runs both factories in order and chains their results.
  out.logitProcessorFactory = [earlier = logitProcessorFactory, later = std::move(factory)] {
    std::unique_ptr<LogitProcessor> first = earlier();
    return chain(std::move(first), later());
  };
  return out;
}

GenerationComponents GenerationComponents::appendingParameterValidator(ParameterValidator validator) const {
  GenerationComponents out = *this;
  if (!validator) return out;
  if (!parameterValidator) {
    out.parameterValidator = std::move(validator);
    return out;
  }
  // Validators run in the order they were added; if `earlier` throws, `later` never runs.
  out.parameterValidator = [earlier = parameterValidator, later = std::move(validator)](const GenerateParameters& p) {
    earlier(p);
    later(p);
  };
  return out;
}

}  // namespace orvane
