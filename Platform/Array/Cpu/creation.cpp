// Creation ops.

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/dispatch.h"
#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/Detail/loops.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"

namespace mx {

namespace {

// Each element is computed from i directly rather than by adding step repeatedly, so rounding
// error does not build up along the range. The double-to-T cast truncates for integer T: start 0
// with step 0.5 into int32 gives 0, 0, 1, 1.
template <class T>
void fill_arange(T* out, size_t n, double start, double step) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<T>(start + static_cast<double>(i) * step);
}

}  // namespace

array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice) {
  // NaN bounds or a zero step would make the length computation below meaningless, so they are
  // rejected first.
  if (step == 0 || std::isnan(start) || std::isnan(stop) || std::isnan(step)) {
    throw std::invalid_argument("[arange] Cannot compute length: step is 0 or a bound is nan.");
  }
  if (dtype == bool_) throw std::invalid_argument("[arange] Not supported for bool.");
  // With start 0, stop 5 and step 2, the length is ceil(2.5) = 3, giving 0, 2, 4. A range pointing
  // the wrong way gives a negative len, which becomes n = 0 below.
  double len = std::ceil((stop - start) / step);
  // The negated test also rejects a NaN length, for example when both bounds are the same
  // infinity, because any comparison with NaN is false.
  if (!(len <= static_cast<double>(std::numeric_limits<int32_t>::max()))) {
    throw std::invalid_argument("[arange] The length is too large.");
  }
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  array out = array::empty({static_cast<ShapeElem>(n)}, dtype);
  // An empty range returns before the complex64 check, so an empty complex64 arange succeeds.
  if (n == 0) return out;
  if (dtype == complex64) throw std::invalid_argument("[arange] Not supported for complex64.");
  MX_DISPATCH_REAL(dtype, T, "arange", fill_arange(out.data<T>(), n, start, step));
  return out;
}

array arange(double start, double stop, double step, StreamOrDevice s) { return arange(start, stop, step, float32, s); }
array arange(double start, double stop, Dtype dtype, StreamOrDevice s) { return arange(start, stop, 1.0, dtype, s); }
array arange(double start, double stop, StreamOrDevice s) { return arange(start, stop, 1.0, float32, s); }
array arange(double stop, Dtype dtype, StreamOrDevice s) { return arange(0.0, stop, 1.0, dtype, s); }
array arange(double stop, StreamOrDevice s) { return arange(0.0, stop, 1.0, float32, s); }
// The integer overloads always produce int32; the double overloads default to float32.
array arange(int start, int stop, int step, StreamOrDevice s) { return arange(double(start), double(stop), double(step), int32, s); }
array arange(int start, int stop, StreamOrDevice s) { return arange(double(start), double(stop), 1.0, int32, s); }
array arange(int stop, StreamOrDevice s) { return arange(0.0, double(stop), 1.0, int32, s); }

// Points are built in double and converted once by the array constructor. With start 0, stop 1 and
// num 5, step is 0.25, giving 0, 0.25, 0.5, 0.75, 1. num 1 yields only start, and num 0 yields an
// empty array.
array linspace(double start, double stop, int num, Dtype dtype, StreamOrDevice) {
  if (num < 0) throw std::invalid_argument("[linspace] The number of points must be non-negative.");
  std::vector<double> v(num);
  double step = num > 1 ? (stop - start) / (num - 1) : 0.0;
  for (int i = 0; i < num; ++i) v[i] = start + step * i;
  // Writing stop directly makes the last point exact instead of the result of start + step * (num
  // - 1).
  if (num > 1) v[num - 1] = stop;
  return array(v.data(), {num}, dtype);
}

array full(Shape shape, array vals, Dtype dtype, StreamOrDevice) {
  // Under a gradient transform the fill is traced, so a traced value gets its gradient.
  if (recording()) [[unlikely]] return copy(broadcast_to(astype(vals, dtype), shape));
  // Outside a trace the fill is written straight into a fresh buffer: vals is cast, broadcast as a
  // view and strided-copied.
  array out = array::empty(std::move(shape), dtype);
  // A zero-size shape returns before vals is cast or broadcast.
  if (out.size() == 0) return out;
  array v = broadcast_to(astype(vals, dtype), out.shape());
  detail::copy_into(v, out);
  return out;
}

array full(Shape shape, array vals, StreamOrDevice s) {
  Dtype dt = vals.dtype();
  return full(std::move(shape), std::move(vals), dt, s);
}

array zeros(const Shape& shape, Dtype dtype, StreamOrDevice) {
  array out = array::empty(shape, dtype);
  // Filling with zero bytes relies on the all-zero bit pattern meaning zero for each dtype.
  if (out.nbytes() == 0) return out;  // an empty array may have no buffer at all
  char* p = out.data<char>();
  detail::parallel_for(out.nbytes(), 1, [&](size_t b, size_t e) { std::memset(p + b, 0, e - b); });
  return out;
}

array zeros_like(const array& a, StreamOrDevice s) { return zeros(a.shape(), a.dtype(), s); }
// ones goes through full, so it is traced while recording; zeros writes memory directly either
// way.
array ones(const Shape& shape, Dtype dtype, StreamOrDevice s) { return full(shape, array(1, dtype), dtype, s); }
array ones_like(const array& a, StreamOrDevice s) { return ones(a.shape(), a.dtype(), s); }
array full_like(const array& a, double value, StreamOrDevice s) {
  return full(a.shape(), array(value, a.dtype()), a.dtype(), s);
}

// Row i gets a one at column j = i + k if that column exists. With n = 2, m = 3 and k = 1, this
// sets (0,1) and (1,2). The one is copied byte for byte from a scalar of the same dtype, at
// row-major offset i * m + j.
array eye(int n, int m, int k, Dtype dtype, StreamOrDevice s) {
  if (n < 0 || m < 0) throw std::invalid_argument("[eye] Sizes must be non-negative.");
  array out = zeros({n, m}, dtype, s);
  array one(1, dtype);
  for (int i = 0; i < n; ++i) {
    int j = i + k;
    if (j >= 0 && j < m) {
      std::memcpy(out.data<char>() + (static_cast<size_t>(i) * m + j) * out.itemsize(), one.data<char>(),
                  out.itemsize());
    }
  }
  return out;
}

array tri(int n, int m, int k, Dtype type, StreamOrDevice s) {
  if (n < 0 || m < 0) throw std::invalid_argument("[tri] Sizes must be non-negative.");
  // rows and cols broadcast against each other to an n-by-m grid of int32 indices.
  array rows = reshape(arange(0, n, s), {n, 1}, s);
  array cols = reshape(arange(0, m, s), {1, m}, s);
  // Element (i, j) is true when i + k >= j. With n = m = 2 and k = 0 this gives [[1,0],[1,1]].
  return astype(greater_equal(add(rows, array(k, int32), s), cols, s), type, s);
}

array tril(array x, int k, StreamOrDevice s) {
  if (x.ndim() < 2) throw std::invalid_argument("[tril] The array must have at least 2 dimensions.");
  // The mask keeps entries with j <= i + k in the last two dimensions and broadcasts over any
  // leading dimensions.
  array mask = tri(x.shape(-2), x.shape(-1), k, bool_, s);
  return where(mask, x, zeros({}, x.dtype(), s), s);
}

array triu(array x, int k, StreamOrDevice s) {
  if (x.ndim() < 2) throw std::invalid_argument("[triu] The array must have at least 2 dimensions.");
  // With k - 1 the mask marks j < i + k, and those entries are zeroed, so entries with j >= i + k
  // are kept.
  array mask = tri(x.shape(-2), x.shape(-1), k - 1, bool_, s);
  return where(mask, zeros({}, x.dtype(), s), x, s);
}

}  // namespace mx
