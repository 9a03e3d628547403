// Element-wise comparisons, classification, where and closeness.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/Array/Cpu/elementwise_ops.h"

namespace mx {

using namespace ew;

// Operands are promoted to a common type before comparing, so int32 3 equals float32 3.0. The
// result is always bool.
array equal(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::all, Out::boolean, EqOp>(a, b, "equal");
}
array not_equal(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::all, Out::boolean, NeOp>(a, b, "not_equal");
}
// The ordering comparisons use the real dispatch, while equal and not_equal use the full one.
array less(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::boolean, LtOp>(a, b, "less");
}
array less_equal(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::boolean, LeOp>(a, b, "less_equal");
}
array greater(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::boolean, GtOp>(a, b, "greater");
}
array greater_equal(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::boolean, GeOp>(a, b, "greater_equal");
}

// The classification ops return bool. For integer element types the functors give false, except
// isfinite, which gives true.
array isnan(const array& a, StreamOrDevice) { return unary_op<Types::real, Out::boolean, IsNanOp>(a, "isnan"); }
array isinf(const array& a, StreamOrDevice) { return unary_op<Types::real, Out::boolean, IsInfOp>(a, "isinf"); }
array isposinf(const array& a, StreamOrDevice) {
  return unary_op<Types::real, Out::boolean, IsPosInfOp>(a, "isposinf");
}
array isneginf(const array& a, StreamOrDevice) {
  return unary_op<Types::real, Out::boolean, IsNegInfOp>(a, "isneginf");
}
array isfinite(const array& a, StreamOrDevice) {
  return unary_op<Types::real, Out::boolean, IsFiniteOp>(a, "isfinite");
}

namespace {

// Collapse merges axes using all four stride sets. Each row then gives every operand a start
// offset and an inner stride, and workers split the rows.
template <class T>
void where_kernel(const array& c, const array& x, const array& y, array& out) {
  const Strides* st[4] = {&c.strides(), &x.strides(), &y.strides(), &out.strides()};
  auto col = detail::collapse<4>(out.shape(), st);
  const bool* pc = c.data<bool>();
  const T* px = x.data<T>();
  const T* py = y.data<T>();
  T* po = out.data<T>();
  size_t rows = detail::row_count(col);
  size_t inner = static_cast<size_t>(col.shape.back());
  detail::parallel_for(rows, inner, [&](size_t rb, size_t re) {
    detail::for_each_row<4>(col, rb, re, [&](const int64_t* off, int64_t n, const int64_t* is) {
      for (int64_t i = 0; i < n; ++i)
        po[off[3] + i * is[3]] = pc[off[0] + i * is[0]] ? px[off[1] + i * is[1]] : py[off[2] + i * is[2]];
    });
  });
}

}  // namespace

array where(const array& condition, const array& x, const array& y, StreamOrDevice s) {
  detail::OpGuard guard;
  check_valid(condition, "where");
  check_valid(x, "where");
  check_valid(y, "where");
  Dtype dt = detail::result_type(x, y);
  // The condition broadcasts along with x and y, so any of the three may set the output shape.
  Shape shape = broadcast_shapes(broadcast_shapes(condition.shape(), x.shape()), y.shape());
  array out = array::empty(shape, dt);
  // An empty result returns before any conversion or broadcast work.
  if (out.size() == 0) return out;
  // All three operands are cast and broadcast to the final shape and dtype, so the kernel indexes
  // a single shape with a single element type.
  array c = broadcast_to(astype(condition, bool_, s), shape, s);
  array xb = broadcast_to(astype(x, dt, s), shape, s);
  array yb = broadcast_to(astype(y, dt, s), shape, s);
  // Dispatch is by item size, not dtype. The kernel only copies elements, so any type of the same
  // width copies the same bytes.
  MX_DISPATCH_SIZE(out.itemsize(), T, where_kernel<T>(c, xb, yb, out));
  record("where", {&condition, &x, &y}, out);
  return out;
}

// Non-floating arrays are returned unchanged. When no infinity replacements are given, the finfo
// max and min of the array's dtype are used.
array nan_to_num(const array& a, float nan, std::optional<float> posinf, std::optional<float> neginf,
                 StreamOrDevice s) {
  if (!is_floating_point(a.dtype())) return a;
  finfo info(a.dtype());
  array pv(posinf ? static_cast<double>(*posinf) : info.max, a.dtype());
  array nv(neginf ? static_cast<double>(*neginf) : info.min, a.dtype());
  // Each mask is computed from the original a, and the three masks never overlap, so the order of
  // the three replacements does not change the result.
  array out = where(isnan(a, s), array(nan, a.dtype()), a, s);
  out = where(isposinf(a, s), pv, out, s);
  return where(isneginf(a, s), nv, out, s);
}

array isclose(const array& a, const array& b, double rtol, double atol, bool equal_nan, StreamOrDevice s) {
  // |a - b| <= atol + rtol * |b|, with infinities equal only to themselves.
  array diff = abs(subtract(a, b, s), s);
  array tol = add(array(atol, float32), multiply(array(rtol, float32), abs(b, s), s), s);
  // The comparison is done in float32, so float64 inputs are rounded before the tolerance test.
  array out = less_equal(astype(diff, float32, s), astype(tol, float32, s), s);
  out = logical_or(out, equal(a, b, s), s);
  if (equal_nan) out = logical_or(out, logical_and(isnan(a, s), isnan(b, s), s), s);
  return out;
}

bool allclose(const array& a, const array& b, double rtol, double atol, bool equal_nan, StreamOrDevice s) {
  // The isclose mask is reduced to a single bool, which is read back as a scalar.
  return all(isclose(a, b, rtol, atol, equal_nan, s), false, s).item<bool>();
}

bool array_equal(const array& a, const array& b, bool equal_nan, StreamOrDevice s) {
  // Unlike equal, differing shapes give false without broadcasting. Two empty arrays of the same
  // shape are equal.
  if (a.shape() != b.shape()) return false;
  if (a.size() == 0) return true;
  array eq = equal(a, b, s);
  if (equal_nan) eq = logical_or(eq, logical_and(isnan(a, s), isnan(b, s), s), s);
  return all(eq, false, s).item<bool>();
}

}  // namespace mx
