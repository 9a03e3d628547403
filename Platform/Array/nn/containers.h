#pragma once
// Sequential: layers applied in order, under the key "layers".

#include <memory>
#include <vector>

#include "Platform/Array/nn/module.h"

namespace mx::nn {

class Sequential : public UnaryLayer {
 public:
  explicit Sequential(std::vector<std::shared_ptr<UnaryLayer>> layers = {});
  array operator()(const array& x) override;
  const std::vector<std::shared_ptr<UnaryLayer>>& layers() const { return layers_; }

 private:
  std::vector<std::shared_ptr<UnaryLayer>> layers_;
};

}  // namespace mx::nn
