/*
 * Builds each activation from element-wise ops, with every constant cast to the input's dtype
 * through c, and gives the layer classes bodies that forward to these functions.
 */
#include "Platform/Array/nn/activations.h"

#include <cmath>

#include "Platform/Array/ops.h"

namespace mx::nn {

namespace {
// Constants in the input's type, so float16 inputs stay float16.
array c(double v, const array& like) { return array(v, like.dtype()); }
}  // namespace

array relu(const array& x) { return maximum(x, c(0, x)); }
array relu6(const array& x) { return minimum(maximum(x, c(0, x)), c(6, x)); }
array relu_squared(const array& x) { return square(relu(x)); }
// max(slope * x, x) is x for positive x and slope * x for negative x while the slope is at most 1.
array leaky_relu(const array& x, float negative_slope) { return maximum(x * c(negative_slope, x), x); }
array elu(const array& x, float alpha) { return where(greater(x, c(0, x)), x, c(alpha, x) * expm1(x)); }
array celu(const array& x, float alpha) {
  // min(x, 0) keeps the second term at zero for positive x, so the sum is x there and alpha
  // (e^(x/alpha) - 1) below zero.
  return maximum(x, c(0, x)) + c(alpha, x) * expm1(minimum(x, c(0, x)) / c(alpha, x));
}
array selu(const array& x) { return elu(x, 1.67326319217681884765625f) * c(1.05070102214813232421875, x); }
array silu(const array& x) { return x * sigmoid(x); }
// log sigmoid(x) = -log(1 + e^-x) = -softplus(-x).
array log_sigmoid(const array& x) { return negative(softplus(negative(x))); }
// logaddexp(x, 0) = log(e^x + 1) without overflowing exp for large x.
array softplus(const array& x) { return logaddexp(x, c(0, x)); }
array softsign(const array& x) { return x / (c(1, x) + abs(x)); }
array mish(const array& x) { return x * tanh(softplus(x)); }
// Example: x = 1 gives 1 * 4 / 6 = 0.667; below -3 the result is 0, above 3 it is x.
array hardswish(const array& x) { return x * minimum(maximum(x + c(3, x), c(0, x)), c(6, x)) / c(6, x); }
array hard_tanh(const array& x, float min_val, float max_val) {
  return minimum(maximum(x, c(min_val, x)), c(max_val, x));
}
// Phi(x) = (1 + erf(x / sqrt 2)) / 2.
array gelu(const array& x) { return x * (c(1, x) + erf(x / c(std::sqrt(2.0), x))) / c(2, x); }
array gelu_approx(const array& x) {
  const double k = std::sqrt(2.0 / M_PI);
  return c(0.5, x) * x * (c(1, x) + tanh(c(k, x) * (x + c(0.044715, x) * x * x * x)));
}
array gelu_fast_approx(const array& x) { return x * sigmoid(c(1.702, x) * x); }
array glu(const array& x, int axis) {
  const auto halves = split(x, 2, axis);
  return halves[0] * sigmoid(halves[1]);
}
array log_softmax(const array& x, int axis) { return x - logsumexp(x, axis, true); }
// The test is strictly greater, so x equal to the threshold maps to 0.
array step(const array& x, float threshold) { return where(greater(x, c(threshold, x)), c(1, x), c(0, x)); }

array ReLU::operator()(const array& x) { return relu(x); }
array ReLU6::operator()(const array& x) { return relu6(x); }
array ReLUSquared::operator()(const array& x) { return relu_squared(x); }
array SELU::operator()(const array& x) { return selu(x); }
array SiLU::operator()(const array& x) { return silu(x); }
array LogSigmoid::operator()(const array& x) { return log_sigmoid(x); }
array Softplus::operator()(const array& x) { return softplus(x); }
array Softsign::operator()(const array& x) { return softsign(x); }
array Mish::operator()(const array& x) { return mish(x); }
array HardSwish::operator()(const array& x) { return hardswish(x); }
array Sigmoid::operator()(const array& x) { return sigmoid(x); }
array Tanh::operator()(const array& x) { return tanh(x); }
array Softmax::operator()(const array& x) { return softmax(x, axis_); }

array GELU::operator()(const array& x) {
  // precise picks the tanh form, fast the sigmoid form, and none (the default) the exact erf form.
  switch (approximation_) {
    case Approximation::precise: return gelu_approx(x);
    case Approximation::fast: return gelu_fast_approx(x);
    default: return gelu(x);
  }
}

}  // namespace mx::nn
