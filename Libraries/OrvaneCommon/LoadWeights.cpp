/*
 * Loads a checkpoint into a model that is already built. loadWeights gathers the weight file list,
 * including any extra files the model names, reads the arrays and lets the model sanitize them. It
 * then quantizes only the modules whose weights carry scales and moves every array into the model
 * with a strict update. Last, it runs the preparation hook and evaluates the model.
 * quantizationForModule makes the choice for each module path, and arrayMode and narrow turn that
 * choice into the array library's spec. loadWeightsAsync runs the same sequence on a task;
 * filterLMHeadWeights is a standalone filter for tied embeddings.
 */
#include "Libraries/OrvaneCommon/LoadWeights.h"

#include <climits>
#include <string_view>
#include <utility>

#include "Libraries/OrvaneCommon/InferenceState.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"
#include "Platform/Array/nn/quantize.h"
#include "Platform/Array/transforms.h"

namespace orvane {

namespace {

// Maps the library's enum onto the array library's; the return after the switch catches values
// outside the four enumerators and treats them as affine.
mx::QuantizationMode arrayMode(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::affine: return mx::QuantizationMode::affine;
    case QuantizationMode::mxfp4: return mx::QuantizationMode::mxfp4;
    case QuantizationMode::mxfp8: return mx::QuantizationMode::mxfp8;
    case QuantizationMode::nvfp4: return mx::QuantizationMode::nvfp4;
  }
  return mx::QuantizationMode::affine;
}

// Settings beyond int become 0, which the quantizer rejects by name.
int narrow(std::int64_t v) { return v < INT_MIN || v > INT_MAX ? 0 : int(v); }

// Splits on dots and compares whole pieces, so "model.lm_head.weight" matches "lm_head" but
// "lm_head_proj.weight" does not; the loop condition lets a trailing dot yield a final empty
// piece.
bool hasComponent(std::string_view name, std::string_view component) {
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = name.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? name.size() : dot;
    if (name.substr(start, end - start) == component) return true;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

}  // namespace

std::optional<BaseConfiguration::Quantization> quantizationForModule(
    const std::string& path, const WeightMap& weights,
    const std::optional<BaseConfiguration::Quantization>& quantization,
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  // A "<path>.scales" entry marks the module as stored quantized, so a configured quantization
  // never touches a module the checkpoint keeps plain.
  if (!weights.contains(path + ".scales")) return std::nullopt;
  if (!perLayerQuantization) return quantization;
  return perLayerQuantization->quantization(path);
}

void loadWeights(const std::filesystem::path& modelDirectory, BaseLanguageModel& model,
                 const std::optional<BaseConfiguration::Quantization>& quantization,
                 const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization,
                 WeightFileSelection weightFileSelection) {
  std::vector<std::string> additionalFiles;
  // A model that does not implement the interface simply contributes no extra files.
  if (const auto* provider = dynamic_cast<const AdditionalWeightFilesProviding*>(&model))
    additionalFiles = provider->additionalWeightFiles();

  const auto urls = safetensorWeightURLs(modelDirectory, weightFileSelection, additionalFiles);
  LoadedWeights loaded = loadWeightArrays(urls);
  // Sanitizing comes before quantization, so the ".scales" lookups below see the model's renamed
  // keys, not the raw file keys.
  WeightMap weights = model.sanitize(std::move(loaded.weights), loaded.metadata);

  // Quantizing before the update gives the quantized modules their scale parameters, which the
  // strict update must find for every ".scales" key.
  if (quantization || perLayerQuantization) {
    mx::nn::quantize(model, [&](const std::string& path, mx::nn::Module&) -> std::optional<mx::nn::QuantizationSpec> {
      const auto q = quantizationForModule(path, weights, quantization, perLayerQuantization);
      if (!q) return std::nullopt;
      // Out-of-range group sizes or bit counts arrive as 0 through narrow.
      return mx::nn::QuantizationSpec{narrow(q->groupSize), narrow(q->bits), arrayMode(q->mode())};
    });
  }

  {
    // Arrays are moved out and the map is cleared so only this vector holds them; the block ends
    // the vector's lifetime right after the update.
    std::vector<std::pair<std::string, mx::array>> items;
    items.reserve(weights.size());
    for (auto& [name, a] : weights) items.emplace_back(name, std::move(a));
    weights.clear();
    model.update(mx::nn::ModuleParameters::unflattened(items), mx::nn::VerifyUpdate::all);
  }

  // The hook runs after the weights are in place, and eval then materializes every lazy parameter
  // before the call returns.
  prepareInferenceState(model);
  mx::eval(model);
}

platform::Task<void> loadWeightsAsync(std::filesystem::path modelDirectory, std::shared_ptr<BaseLanguageModel> model,
                                      std::optional<BaseConfiguration::Quantization> quantization,
                                      std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization,
                                      WeightFileSelection weightFileSelection) {
  // The box hands the model to the task exactly once; consume moves it out on the task's side.
  auto box = std::make_shared<SendableBox<std::shared_ptr<BaseLanguageModel>>>(std::move(model));
  return platform::Task<void>::run([box, modelDirectory = std::move(modelDirectory),
                                    quantization = std::move(quantization),
                                    perLayerQuantization = std::move(perLayerQuantization), weightFileSelection] {
    const auto target = box->consume();
    loadWeights(modelDirectory, *target, quantization, perLayerQuantization, weightFileSelection);
  });
}

// Takes the map by value and filters that copy, so the caller's map is untouched.
WeightMap filterLMHeadWeights(WeightMap weights, bool tiedWordEmbeddings) {
  if (!tiedWordEmbeddings) return weights;
  std::erase_if(weights, [](const auto& entry) { return hasComponent(entry.first, "lm_head"); });
  return weights;
}

}  // namespace orvane
