// Element-wise activations.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/Array/Cpu/elementwise_ops.h"
#include "Platform/Array/activations.h"
#include "Platform/Array/ops.h"

namespace mx {

using namespace ew;

namespace {

struct ReluOp {
  template <class T>
  T operator()(T x) const { return x > T(0) ? x : T(0); }
};
struct LeakyReluOp {
  float slope;
  template <class T>
  T operator()(T x) const { return x > T(0) ? x : static_cast<T>(slope) * x; }
};
struct SiluOp {
  template <class T>
  T operator()(T x) const { return x / (T(1) + std::exp(-x)); }
};
struct SiluMultiplyOp {
  template <class T>
  T operator()(T g, T u) const { return g / (T(1) + std::exp(-g)) * u; }
};
struct GeluOp {
  template <class T>
  T operator()(T x) const { return T(0.5) * x * (T(1) + std::erf(x * T(0.7071067811865476))); }
};
struct GeluApproxOp {
  template <class T>
  T operator()(T x) const {
    return T(0.5) * x * (T(1) + std::tanh(T(0.7978845608028654) * (x + T(0.044715) * x * x * x)));
  }
};
struct SoftplusOp {
  template <class T>
  T operator()(T x) const { return (x > T(0) ? x : T(0)) + std::log1p(std::exp(-std::fabs(x))); }
};
struct MishOp {
  template <class T>
  T operator()(T x) const { return x * std::tanh((x > T(0) ? x : T(0)) + std::log1p(std::exp(-std::fabs(x)))); }
};

}  // namespace

array relu(const array& x, StreamOrDevice) { return unary_op<Types::real, Out::same, ReluOp>(x, "relu"); }
array leaky_relu(const array& x, float negative_slope, StreamOrDevice) {
  return unary_op<Types::floating, Out::inexact, LeakyReluOp>(x, "leaky_relu", LeakyReluOp{negative_slope});
}
array silu(const array& x, StreamOrDevice) { return unary_op<Types::floating, Out::inexact, SiluOp>(x, "silu"); }
array gelu(const array& x, StreamOrDevice) { return unary_op<Types::floating, Out::inexact, GeluOp>(x, "gelu"); }
array gelu_approx(const array& x, StreamOrDevice) {
  return unary_op<Types::floating, Out::inexact, GeluApproxOp>(x, "gelu_approx");
}
array softplus(const array& x, StreamOrDevice) {
  return unary_op<Types::floating, Out::inexact, SoftplusOp>(x, "softplus");
}
array mish(const array& x, StreamOrDevice) { return unary_op<Types::floating, Out::inexact, MishOp>(x, "mish"); }
array silu_multiply(const array& gate, const array& up, StreamOrDevice s) {
  // A traced computation takes the composed form, whose steps have gradients.
  if (recording()) return multiply(silu(gate, s), up, s);
  return binary_op<Types::floating, Out::inexact, SiluMultiplyOp>(gate, up, "silu_multiply");
}

}  // namespace mx
