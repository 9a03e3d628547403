/*
 * Builds a dropout layer whose constructor bounds p and whose forward pass masks with one
 * Bernoulli draw per element.
 */
#include "Platform/Array/nn/dropout.h"

#include <stdexcept>
#include <string>

#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace mx::nn {

Dropout::Dropout(float p) : p_(p) {
  // The test is written as a negated range, so NaN also throws. p = 1 is excluded because the
  // forward pass divides by 1 - p.
  if (!(p >= 0.0f && p < 1.0f))
    throw std::invalid_argument("[Dropout] The drop probability must be in [0, 1) but is " + std::to_string(p) + ".");
}

array Dropout::operator()(const array& x) {
  if (!training() || p_ == 0.0f) return x;
  const array keep = random::bernoulli(1.0 - p_, x.shape());
  // With p = 0.25, a kept element x becomes x / 0.75 and a dropped one becomes 0 of x's dtype.
  return where(keep, x * array(1.0 / (1.0 - p_), x.dtype()), array(0, x.dtype()));
}

}  // namespace mx::nn
