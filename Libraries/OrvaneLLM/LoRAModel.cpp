/*
 * Derives adapter metadata from the model's own layer tree: the number of layers and the linear
 * sub-layer paths found in them.
 */
#include "Libraries/OrvaneLLM/LoRAModel.h"

#include <algorithm>

#include "Platform/Array/nn/linear.h"

namespace orvane {

std::vector<std::string> LoRAModel::loraDefaultKeys() const {
  std::vector<std::string> keys;
  for (const auto& layer : loraLayers()) {
    if (!layer) continue;
    for (const auto& [path, module] : layer->named_modules()) {
      if (path.empty() || !dynamic_cast<const mx::nn::Linear*>(module.get())) continue;
      // Deduplicated across layers, so a path present in every layer appears once.
      if (std::find(keys.begin(), keys.end(), path) == keys.end()) keys.push_back(path);
    }
  }
  return keys;
}

LoRAModelMetadata LoRAModel::loraMetadata() const {
  return {static_cast<int>(loraLayers().size()), loraDefaultKeys()};
}

}  // namespace orvane
