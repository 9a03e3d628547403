#pragma once
// Filling a freshly built model with its checkpoint: choose and read the
// weight files, let the model rename keys, quantize exactly the modules the
// checkpoint stores quantized, apply the weights strictly, run the model's
// preparation hook and evaluate every parameter.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/BaseConfiguration.h"
#include "Libraries/OrvaneCommon/WeightFiles.h"
#include "Platform/Concurrency/Task.h"

namespace orvane {

class BaseLanguageModel;

// A model naming weight files beyond the checkpoint's own (relative to the
// model directory), such as a separate projector file.
class AdditionalWeightFilesProviding {
 public:
  virtual ~AdditionalWeightFilesProviding() = default;
  virtual std::vector<std::string> additionalWeightFiles() const = 0;
};

// Quantization of the module at `path`, or none to leave it plain: none
// unless the weights hold "<path>.scales"; then, without a per-layer view, the
// top-level quantization; with one, the entry for exactly `path` (skip gives
// none) or else the view's default.
std::optional<BaseConfiguration::Quantization> quantizationForModule(
    const std::string& path, const WeightMap& weights,
    const std::optional<BaseConfiguration::Quantization>& quantization,
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization);

// Changes `model` in place; on an error it may hold part of the state. Errors
// of file selection, reading and the strict update (mx::nn::UpdateError naming
// the key) pass unchanged; a failing preparation hook is only logged.
void loadWeights(const std::filesystem::path& modelDirectory, BaseLanguageModel& model,
                 const std::optional<BaseConfiguration::Quantization>& quantization,
                 const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization,
                 WeightFileSelection weightFileSelection);

// The same work on a task of its own; value() waits and rethrows its error.
// The caller leaves the model alone until then.
platform::Task<void> loadWeightsAsync(std::filesystem::path modelDirectory, std::shared_ptr<BaseLanguageModel> model,
                                      std::optional<BaseConfiguration::Quantization> quantization,
                                      std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization,
                                      WeightFileSelection weightFileSelection);

// With tied embeddings, drops every tensor with a dotted name component
// "lm_head"; otherwise returns the weights unchanged.
WeightMap filterLMHeadWeights(WeightMap weights, bool tiedWordEmbeddings);

}  // namespace orvane
