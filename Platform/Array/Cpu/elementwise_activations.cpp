// Element-wise activations.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/Array/Cpu/FastKernels.h"
#include "Platform/Array/Cpu/elementwise_ops.h"
#include "Platform/Array/activations.h"
#include "Platform/Array/ops.h"

namespace mx {

using namespace ew;

namespace {

// Negative inputs and zero map to 0. A NaN fails the `x > 0` test, so it also becomes 0.
struct ReluOp {
  template <class T>
  T operator()(T x) const { return x > T(0) ? x : T(0); }
};
// The slope is stored as float and cast to the element type on each call, so a float16 array
// multiplies by the slope rounded to float16. Zero takes the slope branch, and `slope * 0` gives
// 0.
struct LeakyReluOp {
  float slope;
  template <class T>
  T operator()(T x) const { return x > T(0) ? x : static_cast<T>(slope) * x; }
};
// x·sigmoid(x) is written as a single division. For very negative x, exp(-x) overflows to infinity
// and the quotient goes to -0 rather than NaN.
struct SiluOp {
  template <class T>
  T operator()(T x) const { return x / (T(1) + std::exp(-x)); }
};
// Scalar form used only when silu_multiply's block path declines. It is silu of the gate times the
// second operand, in the operands' common type.
struct SiluMultiplyOp {
  template <class T>
  T operator()(T g, T u) const { return g / (T(1) + std::exp(-g)) * u; }
};
// This is the erf-based GELU, 0.5·x·(1 + erf(x/√2)), evaluated in the element type.
struct GeluOp {
  template <class T>
  T operator()(T x) const { return T(0.5) * x * (T(1) + std::erf(x * T(0.7071067811865476))); }
};
// This is the tanh form of GELU. It needs no erf, and its result differs slightly from GeluOp.
struct GeluApproxOp {
  template <class T>
  T operator()(T x) const {
    return T(0.5) * x * (T(1) + std::tanh(T(0.7978845608028654) * (x + T(0.044715) * x * x * x)));
  }
};
// Written as max(x, 0) + log1p(exp(-|x|)) so the exponent is never positive and exp cannot
// overflow. For x = 100 it is 100 + log1p(e^-100) ≈ 100, where log(1 + e^100) would overflow in
// float32.
struct SoftplusOp {
  template <class T>
  T operator()(T x) const { return (x > T(0) ? x : T(0)) + std::log1p(std::exp(-std::fabs(x))); }
};
// This is x·tanh(softplus(x)), reusing SoftplusOp's overflow-free softplus expression inline.
struct MishOp {
  template <class T>
  T operator()(T x) const { return x * std::tanh((x > T(0) ? x : T(0)) + std::log1p(std::exp(-std::fabs(x)))); }
};

}  // namespace

// Types::real with Out::same keeps integer inputs in their own type, so relu of int32 stays int32.
array relu(const array& x, StreamOrDevice) { return unary_op<Types::real, Out::same, ReluOp>(x, "relu"); }
// The slope reaches the kernel through the functor instance passed as binary_op's last argument,
// instead of a default-constructed LeakyReluOp.
array leaky_relu(const array& x, float negative_slope, StreamOrDevice) {
  return unary_op<Types::floating, Out::inexact, LeakyReluOp>(x, "leaky_relu", LeakyReluOp{negative_slope});
}
// Types::floating with Out::inexact converts integer inputs to float32 before applying the op, and
// throws for complex64. The same holds for gelu, gelu_approx, softplus and mish.
array silu(const array& x, StreamOrDevice) { return unary_op<Types::floating, Out::inexact, SiluOp>(x, "silu"); }
array gelu(const array& x, StreamOrDevice) { return unary_op<Types::floating, Out::inexact, GeluOp>(x, "gelu"); }
array gelu_approx(const array& x, StreamOrDevice) {
  return unary_op<Types::floating, Out::inexact, GeluApproxOp>(x, "gelu_approx");
}
array softplus(const array& x, StreamOrDevice) {
  return unary_op<Types::floating, Out::inexact, SoftplusOp>(x, "softplus");
}
array mish(const array& x, StreamOrDevice) { return unary_op<Types::floating, Out::inexact, MishOp>(x, "mish"); }
namespace {

// Element stride between rows when `a` is rows of contiguous last-axis
// elements evenly spaced (a contiguous array, or a last-axis slice of one).
std::optional<int64_t> row_stride(const array& a) {
  // A 0-d array is one row of one element, so any stride serves.
  const int nd = a.ndim();
  if (nd == 0) return 1;
  const auto& shape = a.shape();
  const auto& strides = a.strides();
  // The last axis must have unit stride unless its length is 1. This keeps each row's elements
  // adjacent for the block conversion.
  if (shape[nd - 1] > 1 && strides[nd - 1] != 1) return std::nullopt;
  // A 1-D array is a single row, so this stride is never multiplied by a nonzero row index.
  if (nd == 1) return int64_t(shape[0]);
  // Each leading axis must step exactly over the axis after it. Only the second-to-last axis may
  // have a looser stride, which allows a last-axis slice. For example, shape (2,3,4) with strides
  // (24,8,1), a slice of a (2,3,8) array, passes because 24 == 8·3, and yields row stride 8.
  for (int i = 0; i < nd - 2; ++i)
    if (shape[i] > 1 && strides[i] != strides[i + 1] * int64_t(shape[i + 1])) return std::nullopt;
  return strides[nd - 2];
}

// Same-shape float32/float16/bfloat16 operands of one type laid out as rows
// (see row_stride), in blocks through the vector exponential of the active
// instruction-set level: silu(g) = g * sigmoid(g), sigmoid from
// t = exp(-|g|) as 1 / (1 + t) for g >= 0 and t / (1 + t) below, so the
// exponent never overflows.
std::optional<array> silu_multiply_blocks(const array& gate, const array& up) {
  const Dtype dt = gate.dtype();
  // Broadcasting or mixed dtypes are left to binary_op. Returning nullopt here makes silu_multiply
  // fall back to it.
  if (up.dtype() != dt || gate.shape() != up.shape()) return std::nullopt;
  const auto gs = row_stride(gate), us = row_stride(up);
  if (!gs || !us) return std::nullopt;
  // Only the three listed dtypes have block conversions. Float64 and integer inputs return
  // nullopt.
  cpu::FastType type;
  if (dt == float32) type = cpu::FastType::float32;
  else if (dt == bfloat16) type = cpu::FastType::bfloat16;
  else if (dt == float16) type = cpu::FastType::float16;
  else return std::nullopt;
  array out = array::empty(gate.shape(), dt);
  const size_t total = out.size();
  // This returns before the division below. An empty array can have a zero-length last axis, and
  // `total / cols` would then divide by zero.
  if (total == 0) return out;
  // Rows are last-axis runs, so total = rows · cols. A 0-d array counts as one row of one column.
  const size_t cols = gate.ndim() ? size_t(gate.shape().back()) : 1, rows = total / cols, item = size_of(dt);
  const char* g = gate.data<char>();
  const char* u = up.data<char>();
  char* o = out.data<char>();
  const cpu::FastKernels& k = cpu::fastKernels();
  // Row ranges are split across workers. `cols * 8` is the per-row work figure given to
  // parallel_for, where where_kernel passes just the row length.
  detail::parallel_for(rows, cols * 8, [&](size_t rowBegin, size_t rowEnd) {
    constexpr size_t kBlock = 512;
    // These are per-worker float32 scratch buffers of 512 elements each (6 KiB in all). Every
    // dtype is widened to float32 for the math and narrowed on output.
    alignas(64) float fg[kBlock], fu[kBlock], t[kBlock];
    for (size_t r = rowBegin; r < rowEnd; ++r) {
      // Input rows are found through their own row strides. The output was allocated fresh and
      // contiguous, so it advances by `cols`.
      const char* gr = g + r * size_t(*gs) * item;
      const char* ur = u + r * size_t(*us) * item;
      char* orow = o + r * cols * item;
      for (size_t i = 0; i < cols; i += kBlock) {
        // The last block of a row may be short. With cols = 1100 the blocks are 512, 512 and 76.
        const size_t m = std::min(kBlock, cols - i);
        k.toFloat(gr + i * item, type, m, fg);
        k.toFloat(ur + i * item, type, m, fu);
        // Exponentiating -|g| keeps the argument at or below 0, so the exponential lies in (0, 1]
        // and never overflows.
        for (size_t j = 0; j < m; ++j) t[j] = -std::fabs(fg[j]);
        // After this call, t holds exp(-|g|) per element; the sigmoid loop reads it in that form.
        k.expSum(t, m, 0.0f);
        for (size_t j = 0; j < m; ++j) {
          // Worked example: for g = 2, t ≈ 0.135 and sigmoid = 1/1.135 ≈ 0.881. For g = -2,
          // sigmoid = 0.135/1.135 ≈ 0.119.
          const float sigmoid = (fg[j] >= 0.0f ? 1.0f : t[j]) / (1.0f + t[j]);
          // The product overwrites fg in place, so fromFloat can narrow it straight into the
          // output row without another buffer.
          fg[j] = fg[j] * sigmoid * fu[j];
        }
        k.fromFloat(fg, m, orow + i * item, type);
      }
    }
  });
  return out;
}

}  // namespace

// The recording check must come first. While recording, the composed silu and multiply calls are
// used instead of the block path or SiluMultiplyOp.
array silu_multiply(const array& gate, const array& up, StreamOrDevice s) {
  // A traced computation takes the composed form, whose steps have gradients.
  if (recording()) return multiply(silu(gate, s), up, s);
  detail::OpGuard guard;
  check_valid(gate, "silu_multiply");
  check_valid(up, "silu_multiply");
  // The block path is tried first. It yields nullopt for mismatched shapes or dtypes, other
  // dtypes, or strided layouts.
  if (auto out = silu_multiply_blocks(gate, up)) return std::move(*out);
  // This general path covers broadcasting and promotion, with integers turned into float32 and
  // complex rejected by Types::floating.
  return binary_op<Types::floating, Out::inexact, SiluMultiplyOp>(gate, up, "silu_multiply");
}

}  // namespace mx
