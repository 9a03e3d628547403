#pragma once
// The single driver of a model's preparation hook, run after its weights are
// loaded or changed. A failing hook never fails the caller: it is logged and
// reported, and the model runs without the precomputed state.

#include <exception>
#include <string>
#include <vector>

namespace orvane {

class BaseLanguageModel;

struct InferenceStatePreparationFailure {
  std::string modelType;  // the model's qualified C++ type name
  std::exception_ptr error;
  std::string description;  // the error's what()
};

struct InferenceStatePreparationReport {
  std::vector<InferenceStatePreparationFailure> failures;
  bool succeeded() const { return failures.empty(); }
};

// Calls prepare() of a LanguageModel (a bare BaseLanguageModel has no hook).
// On an error, logs "Failed to prepare inference state for TYPE: ERROR" at
// error level (subsystem "orvane-lm", category "inference-state").
InferenceStatePreparationReport prepareInferenceState(BaseLanguageModel& model);
// The same, then every parameter of the model is evaluated, even after a failure.
InferenceStatePreparationReport materializeModelForInference(BaseLanguageModel& model);

}  // namespace orvane
