#pragma once
// A model whose linear layers an adapter may replace: the layers holding them
// and the linear sub-layer names an adapter targets by default.

#include <string>
#include <vector>

#include "Platform/Array/nn/module.h"

namespace orvane {

struct LoRAModelMetadata {
  int layerCount = 0;
  std::vector<std::string> defaultKeys;
};

class LoRAModel {
 public:
  virtual ~LoRAModel() = default;
  virtual std::vector<mx::nn::ModulePtr> loraLayers() const = 0;
  // Default: the distinct relative paths of the linear layers inside
  // loraLayers, in first-seen order ("self_attn.q_proj", ...).
  virtual std::vector<std::string> loraDefaultKeys() const;
  LoRAModelMetadata loraMetadata() const;
};

}  // namespace orvane
