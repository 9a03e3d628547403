/*
 * Declares the activations as free functions on arrays and, for each one, a UnaryLayer whose
 * operator() applies it; layers with settings store them at construction and pass them on every
 * call, while those without are stamped out by a macro.
 */
#pragma once
// Activation functions and their layers.

#include "Platform/Array/nn/module.h"

namespace mx::nn {

array relu(const array& x);
array relu6(const array& x);
array relu_squared(const array& x);
// Computed as max(slope * x, x), which gives slope * x for negative x only while the slope is at
// most 1.
array leaky_relu(const array& x, float negative_slope = 0.01f);
array elu(const array& x, float alpha = 1.0f);
array celu(const array& x, float alpha = 1.0f);
array selu(const array& x);
array silu(const array& x);
array log_sigmoid(const array& x);
array softplus(const array& x);
array softsign(const array& x);
array mish(const array& x);
array hardswish(const array& x);
// Clamps every element into [min_val, max_val].
array hard_tanh(const array& x, float min_val = -1.0f, float max_val = 1.0f);
// x * Phi(x), with the exact normal CDF.
array gelu(const array& x);
// 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3)))
array gelu_approx(const array& x);
// x * sigmoid(1.702 x)
array gelu_fast_approx(const array& x);
// Splits the axis in halves a, b: a * sigmoid(b).
array glu(const array& x, int axis = -1);
// x minus its logsumexp over axis, so the exponentials of the result sum to 1 along it.
array log_softmax(const array& x, int axis = -1);
// 1 where x exceeds threshold, else 0, in x's dtype.
array step(const array& x, float threshold = 0.0f);

// Each layer applies its function; parameters, where any, are fixed settings.
#define MX_NN_ACTIVATION(Name)                    \
  class Name : public UnaryLayer {                \
   public:                                        \
    array operator()(const array& x) override;    \
  };
// Each expansion declares only operator(); its body is in activations.cpp.
MX_NN_ACTIVATION(ReLU)
MX_NN_ACTIVATION(ReLU6)
MX_NN_ACTIVATION(ReLUSquared)
MX_NN_ACTIVATION(SELU)
MX_NN_ACTIVATION(SiLU)
MX_NN_ACTIVATION(LogSigmoid)
MX_NN_ACTIVATION(Softplus)
MX_NN_ACTIVATION(Softsign)
MX_NN_ACTIVATION(Mish)
MX_NN_ACTIVATION(HardSwish)
MX_NN_ACTIVATION(Sigmoid)
MX_NN_ACTIVATION(Tanh)
#undef MX_NN_ACTIVATION

class GELU : public UnaryLayer {
 public:
  enum class Approximation { none, precise, fast };  // precise: the tanh form
  // The default none uses the exact erf form.
  explicit GELU(Approximation approximation = Approximation::none) : approximation_(approximation) {}
  array operator()(const array& x) override;

 private:
  Approximation approximation_;
};

class LeakyReLU : public UnaryLayer {
 public:
  explicit LeakyReLU(float negative_slope = 0.01f) : slope_(negative_slope) {}
  array operator()(const array& x) override { return leaky_relu(x, slope_); }

 private:
  float slope_;
};

class ELU : public UnaryLayer {
 public:
  explicit ELU(float alpha = 1.0f) : alpha_(alpha) {}
  array operator()(const array& x) override { return elu(x, alpha_); }

 private:
  float alpha_;
};

class CELU : public UnaryLayer {
 public:
  explicit CELU(float alpha = 1.0f) : alpha_(alpha) {}
  array operator()(const array& x) override { return celu(x, alpha_); }

 private:
  float alpha_;
};

class HardTanh : public UnaryLayer {
 public:
  // Unlike the other layers this constructor is not explicit, so a single float converts
  // implicitly to a HardTanh with that min_val.
  HardTanh(float min_val = -1.0f, float max_val = 1.0f) : min_(min_val), max_(max_val) {}
  array operator()(const array& x) override { return hard_tanh(x, min_, max_); }

 private:
  float min_, max_;
};

class GLU : public UnaryLayer {
 public:
  // The axis is split into two equal halves, so the output is half as long along it.
  explicit GLU(int axis = -1) : axis_(axis) {}
  array operator()(const array& x) override { return glu(x, axis_); }

 private:
  int axis_;
};

class Softmax : public UnaryLayer {
 public:
  // The body, in activations.cpp, calls softmax(x, axis_).
  explicit Softmax(int axis = -1) : axis_(axis) {}
  array operator()(const array& x) override;

 private:
  int axis_;
};

class LogSoftmax : public UnaryLayer {
 public:
  explicit LogSoftmax(int axis = -1) : axis_(axis) {}
  array operator()(const array& x) override { return log_softmax(x, axis_); }

 private:
  int axis_;
};

class Step : public UnaryLayer {
 public:
  explicit Step(float threshold = 0.0f) : threshold_(threshold) {}
  array operator()(const array& x) override { return step(x, threshold_); }

 private:
  float threshold_;
};

}  // namespace mx::nn
