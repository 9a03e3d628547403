// Reductions, softmax, logsumexp and scans.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/dispatch.h"
#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/Detail/loops.h"
#include "Platform/Array/Detail/math.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"

namespace mx {

namespace {

using detail::normalize_axis;

// Shared check run first by every entry point in this file; op only labels the error message.
void check_valid(const array& a, const char* op) {
  if (!a.valid()) throw std::invalid_argument(std::string("[") + op + "] Received an empty array handle.");
}

// Sorted unique axes; an empty list means every axis.
SmallVector<int, 8> reduce_axes(const array& a, const std::vector<int>& axes, const char* op) {
  // With no axes given, all axes are reduced; for a 0-d array that list is empty.
  SmallVector<int, 8> out;
  if (axes.empty()) {
    for (int i = 0; i < a.ndim(); ++i) out.push_back(i);
    return out;
  }
  for (int ax : axes) out.push_back(normalize_axis(ax, a.ndim(), op));
  // Sorting places equal axes next to each other, so one neighbour scan finds duplicates even when
  // they were written differently before normalize_axis.
  std::sort(out.begin(), out.end());
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i] == out[i - 1]) throw std::invalid_argument(std::string("[") + op + "] Received duplicate axes.");
  return out;
}

// The input arranged as [outer, R] rows (row mode) or [R, inner] columns.
struct Plan {
  // Either a itself, when its layout already fits, or a row-contiguous transposed copy with the
  // reduced axes last.
  array x;
  size_t outer = 1;    // kept elements
  size_t reduced = 1;  // elements reduced per output
  // True when x is read as [reduced, outer], reducing down columns instead of along rows.
  bool columns = false;
  Shape out_shape;
  Shape keep_shape;  // with keepdims
};

// Splits the axes into kept (outer, out_shape) and reduced (reduced), and keeps a size-1
// placeholder in keep_shape for each reduced axis. Example: shape [2, 3, 4] with axes {2} gives
// reduced 4, outer 6, out_shape [2, 3], keep_shape [2, 3, 1], in row mode.
Plan make_plan(const array& a, const SmallVector<int, 8>& axes) {
  Plan p;
  int nd = a.ndim();
  SmallVector<bool, 8> red(nd, false);
  for (int ax : axes) red[ax] = true;
  for (int i = 0; i < nd; ++i) {
    if (red[i]) {
      p.reduced *= a.shape()[i];
      p.keep_shape.push_back(1);
    } else {
      p.outer *= a.shape()[i];
      p.out_shape.push_back(a.shape()[i]);
      p.keep_shape.push_back(a.shape()[i]);
    }
  }
  // Trailing reduced axes over a row-major array: rows; leading ones: columns.
  bool trailing = true, leading = true;
  for (int i = 0; i < nd; ++i) {
    // axes is sorted and unique, so the reduced axes are exactly the last ones iff none lies below
    // nd - axes.size(); leading is the mirror test. Example: nd 3, axes {0, 2} is neither, and
    // takes the transpose path.
    if (red[i] && i < nd - static_cast<int>(axes.size())) trailing = false;
    if (red[i] && i >= static_cast<int>(axes.size())) leading = false;
  }
  // When every axis is reduced, both tests hold and row mode is chosen.
  if (a.flags().row_contiguous && trailing) {
    p.x = a;
  } else if (a.flags().row_contiguous && leading) {
    p.x = a;
    p.columns = true;
  } else {
    // The kept axes go first and the reduced ones last, then the copy makes the data
    // row-contiguous, so the row kernel applies.
    std::vector<int> perm;
    for (int i = 0; i < nd; ++i)
      if (!red[i]) perm.push_back(i);
    for (int ax : axes) perm.push_back(ax);
    p.x = detail::copy_contiguous(transpose(a, perm));
  }
  return p;
}

enum class RK { sum, prod, max, min, all, any };

template <class Acc, RK kind>
struct Reducer {
  // Starting values are identities: the first real value always replaces them. Floats use
  // infinities for max/min, integers the type's extremes.
  static Acc init() {
    if constexpr (kind == RK::sum) return Acc(0);
    else if constexpr (kind == RK::prod) return Acc(1);
    else if constexpr (kind == RK::all) return Acc(true);
    else if constexpr (kind == RK::any) return Acc(false);
    else if constexpr (kind == RK::max) {
      if constexpr (std::is_floating_point_v<Acc>) return -std::numeric_limits<Acc>::infinity();
      else return std::numeric_limits<Acc>::lowest();
    } else {
      if constexpr (std::is_floating_point_v<Acc>) return std::numeric_limits<Acc>::infinity();
      else return std::numeric_limits<Acc>::max();
    }
  }
  static Acc step(Acc acc, Acc v) {
    if constexpr (kind == RK::sum) return acc + v;
    else if constexpr (kind == RK::prod) return acc * v;
    else if constexpr (kind == RK::all) return acc && v;
    else if constexpr (kind == RK::any) return acc || v;
    else if constexpr (kind == RK::max) {
      // v != v is true only for NaN, so a NaN always replaces the accumulator. Afterwards no
      // comparison against it succeeds, so NaN propagates to the result.
      if constexpr (std::is_floating_point_v<Acc>) return (v > acc || v != v) ? v : acc;
      else return v > acc ? v : acc;
    } else {
      if constexpr (std::is_floating_point_v<Acc>) return (v < acc || v != v) ? v : acc;
      else return v < acc ? v : acc;
    }
  }
};

template <class In, class Acc, class OutT, RK kind>
void reduce_kernel(const Plan& p, array& out) {
  using R = Reducer<Acc, kind>;
  const In* x = p.x.data<In>();
  OutT* o = out.data<OutT>();
  // outer rows/columns are split across parallel_for ranges, each writing disjoint outputs.
  size_t outer = p.outer, n = p.reduced;
  if (!p.columns) {
    detail::parallel_for(outer, n, [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) {
        const In* row = x + r * n;
        // Eight partial accumulators: better rounding for sums, and they vectorise.
        Acc acc[8];
        for (auto& v : acc) v = R::init();
        size_t i = 0;
        for (; i + 8 <= n; i += 8)
          for (int k = 0; k < 8; ++k) acc[k] = R::step(acc[k], static_cast<Acc>(row[i + k]));
        // The tail goes into acc[0]; e.g. n = 19 runs two blocks of 8, then 3 values into acc[0].
        for (; i < n; ++i) acc[0] = R::step(acc[0], static_cast<Acc>(row[i]));
        Acc total = acc[0];
        // Partial results are combined with the same step, so max/min NaN handling and all/any
        // logic hold across lanes.
        for (int k = 1; k < 8; ++k) total = R::step(total, acc[k]);
        o[r] = static_cast<OutT>(total);
      }
    });
  } else {
    // x is [n, outer]; reduce down the columns in blocks of columns.
    detail::parallel_for(outer, n, [&](size_t b, size_t e) {
      // Up to 256 columns are accumulated at once on the stack. Each of the n rows contributes w
      // consecutive values, so memory is read contiguously even though the reduction runs down
      // columns.
      constexpr size_t kBlock = 256;
      Acc acc[kBlock];
      for (size_t c0 = b; c0 < e; c0 += kBlock) {
        size_t w = std::min(kBlock, e - c0);
        for (size_t j = 0; j < w; ++j) acc[j] = R::init();
        for (size_t i = 0; i < n; ++i) {
          const In* row = x + i * outer + c0;
          for (size_t j = 0; j < w; ++j) acc[j] = R::step(acc[j], static_cast<Acc>(row[j]));
        }
        for (size_t j = 0; j < w; ++j) o[c0 + j] = static_cast<OutT>(acc[j]);
      }
    });
  }
}

// Floats accumulate in their own type, signed integers in int64 and unsigned in uint64; the
// specialisations below widen half types to float and count bools in int64.
template <class T>
struct AccType {
  using type = std::conditional_t<std::is_floating_point_v<T>, T,
                                  std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>;
};
template <>
struct AccType<float16_t> {
  using type = float;
};
template <>
struct AccType<bfloat16_t> {
  using type = float;
};
template <>
struct AccType<bool> {
  using type = int64_t;
};
template <>
struct AccType<complex64_t> {
  using type = complex64_t;
};

// Sums and products of 8- and 16-bit integers and of bool are returned as 32-bit; all other types
// keep their own dtype.
Dtype sum_dtype(Dtype t) {
  switch (t.val) {
    case Dtype::Val::bool_:
    case Dtype::Val::int8:
    case Dtype::Val::int16: return int32;
    case Dtype::Val::uint8:
    case Dtype::Val::uint16: return uint32;
    default: return t;
  }
}

template <RK kind>
array reduce(const array& a, const std::vector<int>& axes_in, bool keepdims, const char* name) {
  detail::OpGuard guard;
  check_valid(a, name);
  auto axes = reduce_axes(a, axes_in, name);
  Plan p = make_plan(a, axes);
  Dtype out_type = a.dtype();
  if constexpr (kind == RK::sum || kind == RK::prod) out_type = sum_dtype(a.dtype());
  if constexpr (kind == RK::all || kind == RK::any) out_type = bool_;
  if constexpr (kind == RK::max || kind == RK::min) {
    // max/min of zero elements has no value, so this is an error only when there are outputs.
    // sum/prod over zero elements return the identity, because the kernel runs with n = 0.
    if (p.reduced == 0 && p.outer > 0) {
      throw std::invalid_argument(std::string("[") + name + "] Cannot reduce an array of size zero.");
    }
  }
  array out = array::empty(keepdims ? p.keep_shape : p.out_shape, out_type);
  if (out.size() == 0) return out;
  if constexpr (kind == RK::all || kind == RK::any) {
    Plan pb = p;
    // all/any convert the input to bool first, so one kernel instantiation serves every input
    // dtype.
    pb.x = astype(p.x, bool_);
    reduce_kernel<bool, bool, bool, kind>(pb, out);
  } else if constexpr (kind == RK::sum || kind == RK::prod) {
    if (a.dtype() == complex64) {
      reduce_kernel<complex64_t, complex64_t, complex64_t, kind>(p, out);
    } else {
      // Nested dispatch picks input T, accumulator AccType<T> and output type from sum_dtype.
      // Example: an int8 sum reads int8, accumulates in int64 and stores int32.
      MX_DISPATCH_REAL(a.dtype(), T, name, {
        using Acc = typename AccType<T>::type;
        MX_DISPATCH_REAL(out_type, O, name, (reduce_kernel<T, Acc, O, kind>(p, out)));
      });
    }
  } else {
    MX_DISPATCH_REAL(a.dtype(), T, name, {
      using Acc = std::conditional_t<std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>, float, T>;
      reduce_kernel<T, Acc, T, kind>(p, out);
    });
  }
  if (recording()) [[unlikely]] {
    // Parameters are the keepdims flag followed by the sorted normalized axes.
    std::vector<int64_t> params{keepdims ? 1 : 0};
    params.insert(params.end(), axes.begin(), axes.end());
    record(name, {&a}, out, params);
  }
  return out;
}

std::vector<int> one_axis(int axis) { return {axis}; }

}  // namespace

// Each reduction gets three overloads: all axes, an axis list and a single axis. #NAME doubles as
// the op name in errors and records.
#define MX_REDUCTION(NAME, KIND)                                                                   \
  array NAME(const array& a, bool keepdims, StreamOrDevice) {                                      \
    return reduce<KIND>(a, {}, keepdims, #NAME);                                                   \
  }                                                                                                \
  array NAME(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {        \
    return reduce<KIND>(a, axes, keepdims, #NAME);                                                 \
  }                                                                                                \
  array NAME(const array& a, int axis, bool keepdims, StreamOrDevice) {                            \
    return reduce<KIND>(a, one_axis(axis), keepdims, #NAME);                                       \
  }
MX_REDUCTION(sum, RK::sum)
MX_REDUCTION(prod, RK::prod)
MX_REDUCTION(max, RK::max)
MX_REDUCTION(min, RK::min)
MX_REDUCTION(all, RK::all)
MX_REDUCTION(any, RK::any)
#undef MX_REDUCTION

array mean(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  check_valid(a, "mean");
  auto ax = reduce_axes(a, axes, "mean");
  double n = 1;
  // n is the count of reduced elements, the product of the reduced dims.
  for (int i : ax) n *= a.shape()[i];
  Dtype dt = is_floating_point(a.dtype()) || is_complex(a.dtype()) ? a.dtype() : float32;
  // Integers and bool average in float32; half types sum in float32 and only the final mean is
  // cast back. Example: int32 [2, 3] over axis 1 sums in float32 and multiplies by 1/3.
  array total = sum(astype(a, dt == float16 || dt == bfloat16 ? float32 : dt, s), axes, keepdims, s);
  return astype(multiply(total, array(1.0 / n, total.dtype()), s), dt, s);
}
array mean(const array& a, bool keepdims, StreamOrDevice s) { return mean(a, std::vector<int>{}, keepdims, s); }
array mean(const array& a, int axis, bool keepdims, StreamOrDevice s) { return mean(a, one_axis(axis), keepdims, s); }

array var(const array& a, const std::vector<int>& axes, bool keepdims, int ddof, StreamOrDevice s) {
  check_valid(a, "var");
  auto ax = reduce_axes(a, axes, "var");
  double n = 1;
  for (int i : ax) n *= a.shape()[i];
  Dtype dt = is_floating_point(a.dtype()) ? a.dtype() : float32;
  array x = astype(a, dt == float64 ? float64 : float32, s);
  // keepdims true keeps mu broadcastable against x whatever keepdims the caller asked for.
  array mu = mean(x, axes, true, s);
  array d = subtract(x, mu, s);
  array ss = sum(multiply(d, d, s), axes, keepdims, s);
  // Divides the sum of squared deviations by n - ddof, e.g. 4 elements with ddof 1 divide by 3.
  double denom = std::max(n - ddof, 0.0);
  return astype(multiply(ss, array(1.0 / denom, ss.dtype()), s), dt, s);
}
array var(const array& a, bool keepdims, int ddof, StreamOrDevice s) { return var(a, std::vector<int>{}, keepdims, ddof, s); }
array var(const array& a, int axis, bool keepdims, int ddof, StreamOrDevice s) {
  return var(a, one_axis(axis), keepdims, ddof, s);
}
array std(const array& a, const std::vector<int>& axes, bool keepdims, int ddof, StreamOrDevice s) {
  return sqrt(var(a, axes, keepdims, ddof, s), s);
}
array std(const array& a, bool keepdims, int ddof, StreamOrDevice s) { return std(a, std::vector<int>{}, keepdims, ddof, s); }
array std(const array& a, int axis, bool keepdims, int ddof, StreamOrDevice s) {
  return std(a, one_axis(axis), keepdims, ddof, s);
}

namespace {

// Returns the first index of the max (or min): the comparison is strict, so ties keep the earlier
// index. For floats, the first NaN's index wins, including a NaN at index 0. Each row must have n
// >= 1, because row[0] is read first.
template <class T, bool kMax>
void arg_kernel(const array& x, size_t rows, size_t n, uint32_t* out) {
  using C = detail::compute_t<T>;
  const T* p = x.data<T>();
  detail::parallel_for(rows, n, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      const T* row = p + r * n;
      size_t best = 0;
      C bv = static_cast<C>(row[0]);
      for (size_t i = 1; i < n; ++i) {
        C v = static_cast<C>(row[i]);
        if constexpr (std::is_floating_point_v<C>) {
          if (bv != bv) break;  // the first nan wins
          if (v != v) {
            best = i;
            bv = v;
            break;
          }
        }
        if (kMax ? v > bv : v < bv) {
          bv = v;
          best = i;
        }
      }
      out[r] = static_cast<uint32_t>(best);
    }
  });
}

template <bool kMax>
array arg_reduce(const array& a, std::optional<int> axis, bool keepdims, const char* name) {
  check_valid(a, name);
  array x = a;
  int ax;
  if (!axis) {
    // Without an axis, the flat array is searched, so indices refer to row-major positions.
    x = reshape(a, {-1});
    ax = 0;
  } else {
    ax = normalize_axis(*axis, a.ndim(), name);
  }
  // Zero length along the reduced axis is rejected, which guarantees n >= 1 for arg_kernel.
  if (x.shape()[ax] == 0) throw std::invalid_argument(std::string("[") + name + "] Cannot reduce an array of size zero.");
  // Moving the axis last and making the array contiguous turns each reduction into a contiguous
  // row. Example: [2, 3, 4] with axis 1 becomes [2, 4, 3], n 3, rows 8, out_shape [2, 4].
  array moved = contiguous(moveaxis(x, ax, -1));
  size_t n = moved.shape(-1);
  size_t rows = moved.size() / n;
  Shape out_shape;
  if (!axis) {
    // Without an axis, keepdims gives an all-ones shape of a's rank; otherwise the result is a
    // scalar.
    if (keepdims) out_shape = Shape(a.ndim(), 1);
  } else {
    for (int i = 0; i < a.ndim(); ++i) {
      if (i != ax) out_shape.push_back(a.shape()[i]);
      else if (keepdims) out_shape.push_back(1);
    }
  }
  array out = array::empty(out_shape, uint32);
  MX_DISPATCH_REAL(a.dtype(), T, name, (arg_kernel<T, kMax>(moved, rows, n, out.data<uint32_t>())));
  return out;
}

}  // namespace

array argmax(const array& a, bool keepdims, StreamOrDevice) { return arg_reduce<true>(a, std::nullopt, keepdims, "argmax"); }
array argmax(const array& a, int axis, bool keepdims, StreamOrDevice) {
  return arg_reduce<true>(a, axis, keepdims, "argmax");
}
array argmin(const array& a, bool keepdims, StreamOrDevice) { return arg_reduce<false>(a, std::nullopt, keepdims, "argmin"); }
array argmin(const array& a, int axis, bool keepdims, StreamOrDevice) {
  return arg_reduce<false>(a, axis, keepdims, "argmin");
}

// Computes log(sum(exp(x - m))) + m with m the max, so exp never overflows.
array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  check_valid(a, "logsumexp");
  Dtype dt = is_floating_point(a.dtype()) ? a.dtype() : float32;
  array x = astype(a, dt == float64 ? float64 : float32, s);
  array m = max(x, axes, true, s);
  // An infinite max is replaced by 0 so that x - m cannot form inf - inf. Example: all -inf gives
  // ms 0, sum 0, log 0 = -inf, and the result is -inf.
  array ms = where(isinf(m, s), array(0.0f, m.dtype()), m, s);
  array out = add(log(sum(exp(subtract(x, ms, s), s), axes, true, s), s), ms, s);
  if (!keepdims) {
    // out was computed with keepdims, so the sorted reduced axes are squeezed afterwards.
    auto ax = reduce_axes(a, axes, "logsumexp");
    out = squeeze(out, std::vector<int>(ax.begin(), ax.end()), s);
  }
  return astype(out, dt, s);
}
array logsumexp(const array& a, bool keepdims, StreamOrDevice s) { return logsumexp(a, std::vector<int>{}, keepdims, s); }
array logsumexp(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return logsumexp(a, one_axis(axis), keepdims, s);
}

namespace {

// Rows of n contiguous values; max, exp and sum in float32 (float64 for float64).
template <class T>
void softmax_rows(const T* x, T* o, size_t rows, size_t n) {
  using C = std::conditional_t<std::is_same_v<T, double>, double, float>;
  // Rows are split across parallel_for ranges. Each range allocates its own temporary once and
  // reuses it for its rows.
  detail::parallel_for(rows, n * 4, [&](size_t b, size_t e) {
    // The temporary is needed only for float16/bfloat16. For float/double the exponentials go
    // straight into the output row and are scaled there in place.
    std::vector<C> tmp(std::is_same_v<T, C> ? 0 : n);
    constexpr int kLanes = 16;
    for (size_t r = b; r < e; ++r) {
      const T* row = x + r * n;
      C* ex = std::is_same_v<T, C> ? reinterpret_cast<C*>(o + r * n) : tmp.data();
      C lane[kLanes];
      for (auto& v : lane) v = -std::numeric_limits<C>::infinity();
      size_t i = 0;
      // The max is taken in 16 independent lanes plus a scalar tail, then merged.
      for (; i + kLanes <= n; i += kLanes)
        for (int k = 0; k < kLanes; ++k) {
          C v = static_cast<C>(row[i + k]);
          lane[k] = v > lane[k] ? v : lane[k];
        }
      C m = -std::numeric_limits<C>::infinity();
      for (; i < n; ++i) m = std::max<C>(m, static_cast<C>(row[i]));
      for (auto v : lane) m = std::max(m, v);
      for (size_t j = 0; j < n; ++j) {
        // row[j] - m is at most zero because m is the row max, which is what exp_nonpositive is
        // given.
        if constexpr (std::is_same_v<C, float>) ex[j] = detail::exp_nonpositive(static_cast<C>(row[j]) - m);
        else ex[j] = std::exp(static_cast<C>(row[j]) - m);
      }
      for (auto& v : lane) v = 0;
      i = 0;
      for (; i + kLanes <= n; i += kLanes)
        for (int k = 0; k < kLanes; ++k) lane[k] += ex[i + k];
      C total = 0;
      for (; i < n; ++i) total += ex[i];
      for (auto v : lane) total += v;
      // Multiplies by one reciprocal instead of dividing each element.
      C inv = C(1) / total;
      T* orow = o + r * n;
      for (size_t j = 0; j < n; ++j) orow[j] = static_cast<T>(ex[j] * inv);
    }
  });
}

}  // namespace

array softmax(const array& a, const std::vector<int>& axes, bool, StreamOrDevice s) {
  detail::OpGuard guard;
  check_valid(a, "softmax");
  if (!is_floating_point(a.dtype())) {
    throw std::invalid_argument("[softmax] Only floating types are supported, got " +
                                std::string(dtype_to_string(a.dtype())) + ".");
  }
  // The softmax of a single element is 1.
  if (a.ndim() == 0) return ones_like(a, s);
  auto ax = reduce_axes(a, axes, "softmax");
  if (ax.size() == 1) {
    int axis = ax[0];
    // Single-axis softmax moves that axis last and makes it contiguous, so softmax_rows sees whole
    // rows; the result is moved back afterwards.
    array x = contiguous(axis == a.ndim() - 1 ? a : moveaxis(a, axis, -1));
    array out = array::empty(x.shape(), a.dtype());
    size_t n = x.shape(-1);
    // A zero-length axis gives no rows and avoids dividing by zero; out is then empty.
    size_t rows = n ? x.size() / n : 0;
    if (rows) MX_DISPATCH_FLOAT(a.dtype(), T, "softmax", softmax_rows<T>(x.data<T>(), out.data<T>(), rows, n));
    array result = axis == a.ndim() - 1 ? out : moveaxis(out, -1, axis);
    if (recording()) [[unlikely]] record("softmax", {&a}, result, std::vector<int64_t>{axis});
    return result;
  }
  // Several axes take the composed path: max-shifted exp divided by its sum, in float32 (float64
  // for float64).
  array x = astype(a, a.dtype() == float64 ? float64 : float32, s);
  array m = max(x, axes, true, s);
  array e = exp(subtract(x, m, s), s);
  array result = astype(divide(e, sum(e, axes, true, s), s), a.dtype(), s);
  if (recording()) [[unlikely]] record("softmax", {&a}, result, std::vector<int64_t>(ax.begin(), ax.end()));
  return result;
}
array softmax(const array& a, int axis, bool precise, StreamOrDevice s) {
  return softmax(a, one_axis(axis), precise, s);
}
array softmax(const array& a, bool precise, StreamOrDevice s) { return softmax(a, std::vector<int>{}, precise, s); }

namespace {

enum class Scan { sum, prod, max, min };

template <class T, class Acc, Scan kind>
void scan_rows(const T* x, T* o, size_t rows, size_t n, bool reverse, bool inclusive) {
  // Writes each row in the given direction. Exclusive mode stores the accumulator before the
  // current element, so the first output is the identity. Example: cumsum of [1, 2, 3] gives [1,
  // 3, 6] inclusive, [0, 1, 3] exclusive, and [6, 5, 3] reversed inclusive.
  detail::parallel_for(rows, n, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      const T* row = x + r * n;
      T* orow = o + r * n;
      Acc acc;
      if constexpr (kind == Scan::sum) acc = Acc(0);
      else if constexpr (kind == Scan::prod) acc = Acc(1);
      else if constexpr (kind == Scan::max) acc = std::numeric_limits<Acc>::lowest();
      else acc = std::numeric_limits<Acc>::max();
      for (size_t k = 0; k < n; ++k) {
        size_t i = reverse ? n - 1 - k : k;
        Acc v = static_cast<Acc>(row[i]);
        Acc next;
        if constexpr (kind == Scan::sum) next = acc + v;
        else if constexpr (kind == Scan::prod) next = acc * v;
        else if constexpr (kind == Scan::max) next = (v > acc || v != v) ? v : acc;
        else next = (v < acc || v != v) ? v : acc;
        orow[i] = static_cast<T>(inclusive ? next : acc);
        acc = next;
      }
    }
  });
}

template <Scan kind>
array scan(const array& a, int axis, bool reverse, bool inclusive, const char* name) {
  detail::OpGuard guard;
  check_valid(a, name);
  // A 0-d array is returned unchanged.
  if (a.ndim() == 0) return a;
  int ax = normalize_axis(axis, a.ndim(), name);
  // cumsum/cumprod widen small integer and bool types via sum_dtype, so the bool accumulator below
  // is reached only by cummax/cummin.
  Dtype dt = (kind == Scan::sum || kind == Scan::prod) ? sum_dtype(a.dtype()) : a.dtype();
  array x = contiguous(astype(ax == a.ndim() - 1 ? a : moveaxis(a, ax, -1), dt));
  array out = array::empty(x.shape(), dt);
  size_t n = x.shape(-1);
  // A zero-length axis gives no rows and avoids dividing by zero.
  size_t rows = n ? x.size() / n : 0;
  if (rows) {
    MX_DISPATCH_REAL(dt, T, name, {
      using Acc = std::conditional_t<std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>, float,
                                     std::conditional_t<std::is_same_v<T, bool>, int, T>>;
      scan_rows<T, Acc, kind>(x.data<T>(), out.data<T>(), rows, n, reverse, inclusive);
    });
  }
  // The scan axis was moved last for the kernel and goes back to its place here.
  if (ax != a.ndim() - 1) out = moveaxis(out, -1, ax);
  // Parameters are the normalized axis followed by the reverse and inclusive flags as 0/1.
  if (recording()) [[unlikely]] record(name, {&a}, out, std::vector<int64_t>{ax, reverse, inclusive});
  return out;
}

}  // namespace

array cumsum(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
  return scan<Scan::sum>(a, axis, reverse, inclusive, "cumsum");
}
array cumprod(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
  return scan<Scan::prod>(a, axis, reverse, inclusive, "cumprod");
}
array cummax(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
  return scan<Scan::max>(a, axis, reverse, inclusive, "cummax");
}
array cummin(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
  return scan<Scan::min>(a, axis, reverse, inclusive, "cummin");
}

}  // namespace mx
