#pragma once
// Dropout: in training, zeroes each element with probability p and scales
// the rest by 1 / (1 - p); the identity otherwise.

#include "Platform/Array/nn/module.h"

namespace mx::nn {

class Dropout : public UnaryLayer {
 public:
  explicit Dropout(float p = 0.5f);
  array operator()(const array& x) override;

 private:
  float p_;
};

}  // namespace mx::nn
