#pragma once
// Loss functions. They return one value per position (no reduction), so a
// caller can mask padding before averaging.

#include "Platform/Array/array.h"

namespace mx::nn::losses {

// -log softmax(logits)[target] along `axis`. Integer targets are class
// indices (logits' shape without the axis); floating targets are
// probabilities shaped like the logits.
array cross_entropy(const array& logits, const array& targets, int axis = -1);

// (predictions - targets)^2, element by element.
array mse_loss(const array& predictions, const array& targets);

}  // namespace mx::nn::losses
