/*
 * Runs each registered layer on the previous layer's output and skips null entries, so an empty
 * list returns the input unchanged.
 */
#include "Platform/Array/nn/containers.h"

namespace mx::nn {

Sequential::Sequential(std::vector<std::shared_ptr<UnaryLayer>> layers) : layers_(std::move(layers)) {
  register_modules("layers", layers_);
}

array Sequential::operator()(const array& x) {
  array y = x;
  for (const auto& layer : layers_)
    if (layer) y = (*layer)(y);
  return y;
}

}  // namespace mx::nn
