/*
 * Runs a model's prepare hook and turns any exception into a logged report entry instead of
 * letting it propagate. materializeModelForInference then evaluates the whole model, whatever the
 * hook did.
 */
#include "Libraries/OrvaneCommon/InferenceState.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Platform/Array/transforms.h"
#include "Platform/Log/Log.h"

namespace orvane {

namespace {

std::string qualifiedTypeName(const std::type_info& type) {
  int status = 0;
  // The demangled buffer is released with std::free. When demangling fails, the raw type name is
  // used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

InferenceStatePreparationReport prepareInferenceState(BaseLanguageModel& model) {
  InferenceStatePreparationReport report;
  auto* languageModel = dynamic_cast<LanguageModel*>(&model);
  // A model that is not a LanguageModel gets an empty report, which counts as success.
  if (!languageModel) return report;
  std::string description;
  std::exception_ptr error;
  try {
    languageModel->prepare();
    return report;
  } catch (const std::exception& e) {
    // The exception is kept as an exception_ptr so a caller can rethrow the original. Non-std
    // exceptions get "unknown error" as their description.
    error = std::current_exception();
    description = e.what();
  } catch (...) {
    error = std::current_exception();
    description = "unknown error";
  }
  InferenceStatePreparationFailure failure{qualifiedTypeName(typeid(model)), std::move(error), std::move(description)};
  static const platform::Logger log("orvane-lm", "inference-state");
  log.error("Failed to prepare inference state for " + failure.modelType + ": " + failure.description);
  report.failures.push_back(std::move(failure));
  return report;
}

InferenceStatePreparationReport materializeModelForInference(BaseLanguageModel& model) {
  auto report = prepareInferenceState(model);
  // Evaluation runs even when the report holds a failure.
  mx::eval(model);
  return report;
}

}  // namespace orvane
