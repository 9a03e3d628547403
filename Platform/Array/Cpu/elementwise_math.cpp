// Element-wise math: absolute value, sign, powers and the transcendental functions, rounding.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/Array/Cpu/elementwise_ops.h"

namespace mx {

using namespace ew;

// Complex input yields float32 magnitudes. A contiguous copy is made so that source index i lines
// up with output index i.
array abs(const array& a, StreamOrDevice) {
  if (is_complex(a.dtype())) {
    detail::OpGuard guard;
    array out = array::empty(a.shape(), float32);
    array c = contiguous(a);
    const complex64_t* src = c.data<complex64_t>();
    float* dst = out.data<float>();
    for (size_t i = 0; i < c.size(); ++i) dst[i] = std::abs(src[i]);
    record("abs", {&a}, out);
    return out;
  }
  // Real inputs keep their dtype. Unsigned and bool values pass through AbsOp unchanged.
  return unary_op<Types::real, Out::same, AbsOp>(a, "abs");
}
array negative(const array& a, StreamOrDevice) {
  // Bool is rejected here, although NegOp itself would return bool input unchanged.
  if (a.dtype() == bool_) throw std::invalid_argument("[negative] Not supported for bool, use logical_not instead.");
  return unary_op<Types::all, Out::same, NegOp>(a, "negative");
}
array sign(const array& a, StreamOrDevice) { return unary_op<Types::real, Out::same, SignOp>(a, "sign"); }
array square(const array& a, StreamOrDevice) { return unary_op<Types::all, Out::same, SquareOp>(a, "square"); }
// Integer inputs become float32 first, so the reciprocal of integer 2 is 0.5.
array reciprocal(const array& a, StreamOrDevice) {
  return unary_op<Types::floating, Out::inexact, RecipOp>(a, "reciprocal");
}

// Each generated function accepts only non-complex inputs. Integer inputs are converted to float32
// first, and the function name becomes the op name.
#define MX_FLOAT_UNARY(NAME, OP) \
  array NAME(const array& a, StreamOrDevice) { return unary_op<Types::floating, Out::inexact, OP>(a, #NAME); }
MX_FLOAT_UNARY(exp, ExpOp)
MX_FLOAT_UNARY(expm1, Expm1Op)
MX_FLOAT_UNARY(log, LogOp)
MX_FLOAT_UNARY(log2, Log2Op)
MX_FLOAT_UNARY(log10, Log10Op)
MX_FLOAT_UNARY(log1p, Log1pOp)
MX_FLOAT_UNARY(sin, SinOp)
MX_FLOAT_UNARY(cos, CosOp)
MX_FLOAT_UNARY(tan, TanOp)
MX_FLOAT_UNARY(arcsin, AsinOp)
MX_FLOAT_UNARY(arccos, AcosOp)
MX_FLOAT_UNARY(arctan, AtanOp)
MX_FLOAT_UNARY(sinh, SinhOp)
MX_FLOAT_UNARY(cosh, CoshOp)
MX_FLOAT_UNARY(tanh, TanhOp)
MX_FLOAT_UNARY(arcsinh, AsinhOp)
MX_FLOAT_UNARY(arccosh, AcoshOp)
MX_FLOAT_UNARY(arctanh, AtanhOp)
MX_FLOAT_UNARY(sqrt, SqrtOp)
MX_FLOAT_UNARY(rsqrt, RsqrtOp)
MX_FLOAT_UNARY(sigmoid, SigmoidOp)
MX_FLOAT_UNARY(erf, ErfOp)
MX_FLOAT_UNARY(erfinv, ErfInvOp)
MX_FLOAT_UNARY(degrees, DegreesOp)
MX_FLOAT_UNARY(radians, RadiansOp)
#undef MX_FLOAT_UNARY

array floor(const array& a, StreamOrDevice) {
  // Rounding has no effect on integers, so integral arrays are returned as given.
  if (is_integral(a.dtype())) return a;
  return unary_op<Types::floating, Out::same, FloorOp>(a, "floor");
}
array ceil(const array& a, StreamOrDevice) {
  if (is_integral(a.dtype())) return a;
  return unary_op<Types::floating, Out::same, CeilOp>(a, "ceil");
}
// Rounding to decimals scales, rounds and divides. With decimals = 2, 1.234 becomes 123.4, then
// 123, then 1.23. With decimals = -2, 1234 becomes 12.34, then 12, then 1200. The scale is built
// in a's dtype, so it is rounded to that precision.
array round(const array& a, int decimals, StreamOrDevice s) {
  if (is_integral(a.dtype())) return a;
  if (decimals == 0) return unary_op<Types::floating, Out::same, RoundOp>(a, "round");
  array scale(std::pow(10.0, decimals), a.dtype());
  return divide(unary_op<Types::floating, Out::same, RoundOp>(multiply(a, scale, s), "round"), scale, s);
}
// This is the same as round with zero decimals.
array round(const array& a, StreamOrDevice s) { return round(a, 0, s); }

}  // namespace mx
