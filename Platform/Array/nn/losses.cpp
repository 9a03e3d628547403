/*
 * Computes per-position cross-entropy and squared error without reducing. Cross-entropy normalises
 * the axis and takes logsumexp once with the axis kept. It then either weights lse - logits by
 * probability targets and sums over the axis, or picks the target class's logit for integer
 * targets. Both paths remove the class axis at the end.
 */
#include "Platform/Array/nn/losses.h"

#include <stdexcept>
#include <string>

#include "Platform/Array/ops.h"

namespace mx::nn::losses {

array cross_entropy(const array& logits, const array& targets, int axis) {
  if (!logits.valid() || !targets.valid()) throw std::invalid_argument("[cross_entropy] Received an empty array.");
  if (!is_floating_point(logits.dtype())) throw std::invalid_argument("[cross_entropy] The logits must be floating point.");
  if (logits.ndim() == 0) throw std::invalid_argument("[cross_entropy] The logits need a class axis.");
  int nd = logits.ndim();
  // A negative axis counts from the end, so axis -1 on [4, 10] logits becomes 1.
  int ax = axis < 0 ? axis + nd : axis;
  if (ax < 0 || ax >= nd) throw std::invalid_argument("[cross_entropy] The axis " + std::to_string(axis) + " is out of range.");
  array lse = logsumexp(logits, ax, true);
  if (is_floating_point(targets.dtype())) {
    if (targets.shape() != logits.shape()) {
      throw std::invalid_argument("[cross_entropy] Probability targets must have the logits' shape.");
    }
    // sum_c t_c (lse - logit_c) equals -sum_c t_c log softmax_c. Keeping the axis and then
    // squeezing it leaves the logits' shape without the class axis.
    return squeeze(sum(multiply(targets, subtract(lse, logits)), ax, true), ax);
  }
  if (!is_integral(targets.dtype()) || targets.dtype() == bool_) {
    throw std::invalid_argument("[cross_entropy] Targets must be class indices or probabilities.");
  }
  Shape want = logits.shape();
  want.erase(want.begin() + ax);
  if (targets.shape() != want) {
    throw std::invalid_argument("[cross_entropy] Class-index targets must have the logits' shape without the class axis.");
  }
  int classes = logits.shape()[ax];
  array t = expand_dims(astype(targets, int32), ax);
  // With 10 classes, a target of 10 or -1 throws here instead of reaching take_along_axis.
  if (any(logical_or(less(t, array(0, int32)), greater_equal(t, array(classes, int32)))).item<bool>()) {
    throw std::invalid_argument("[cross_entropy] A target class is outside [0, " + std::to_string(classes) + ").");
  }
  // The target's logit read directly (no one-hot of the logits' size).
  array picked = take_along_axis(logits, t, ax);
  // lse - logit[target] is -log softmax at the target; for example, logits [0, 0] with target 1
  // give log 2.
  return squeeze(subtract(lse, picked), ax);
}

array mse_loss(const array& predictions, const array& targets) {
  if (predictions.shape() != targets.shape()) {
    throw std::invalid_argument("[mse_loss] Predictions and targets must have the same shape.");
  }
  return square(subtract(predictions, targets));
}

}  // namespace mx::nn::losses
