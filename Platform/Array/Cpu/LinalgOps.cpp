// Norms composed from the element-wise and reduction ops; QR by Householder
// reflections per matrix, matrices spread over the worker pool.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/Detail/loops.h"
#include "Platform/Array/linalg.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"

namespace mx::linalg {

namespace {

// Every norm overload reports errors as std::invalid_argument with this prefix; [[noreturn]] lets
// a caller end in fail without a return statement.
[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("[linalg::norm] " + what); }

// |a| as a float type (complex gives its modulus).
array magnitude(const array& a) {
  // Integer and boolean inputs are cast to float32 before abs so that later sqrt and power run in
  // floating point; floating inputs keep their own precision.
  if (is_complex(a.dtype())) return abs(a);
  return abs(is_floating_point(a.dtype()) ? a : astype(a, float32));
}

// Returns non-negative axis indices in the caller's order; with no axis it lists every dimension
// 0..ndim-1, so a 0-d array gets an empty list.
std::vector<int> resolve_axes(const array& a, const std::optional<std::vector<int>>& axis) {
  std::vector<int> axes;
  if (!axis) {
    for (int i = 0; i < a.ndim(); ++i) axes.push_back(i);
    return axes;
  }
  for (int ax : *axis) {
    if (ax < -a.ndim() || ax >= a.ndim())
      fail("Invalid axis " + std::to_string(ax) + " for array with shape " + detail::shape_string(a.shape()) + ".");
    // Negative axes count from the end: for a 3-d array -1 becomes 2, and because duplicates are
    // checked after this step, {1, -2} fails as a duplicate.
    int v = ax < 0 ? ax + a.ndim() : ax;
    for (int seen : axes)
      if (seen == v) fail("Duplicate axis " + std::to_string(ax) + ".");
    axes.push_back(v);
  }
  return axes;
}

// m already holds non-negative magnitudes, so ord 1 is a plain sum and inf/-inf pick the largest
// or smallest entry; ord 0 counts non-zero entries, cast back to m's dtype.
array vector_norm(const array& m, double ord, int axis, bool keepdims) {
  if (std::isinf(ord)) return ord > 0 ? max(m, axis, keepdims) : min(m, axis, keepdims);
  if (ord == 0) return sum(astype(not_equal(m, array(0.f)), m.dtype()), axis, keepdims);
  if (ord == 1) return sum(m, axis, keepdims);
  if (ord == 2) return sqrt(sum(square(m), axis, keepdims));
  // Any other order, negatives included, takes (sum m^p)^(1/p), e.g. ord 3 on [1, 2] gives
  // 9^(1/3).
  return power(sum(power(m, array(ord, m.dtype())), axis, keepdims), array(1.0 / ord, m.dtype()));
}

array matrix_norm(const array& m, double ord, int row_axis, int col_axis, bool keepdims) {
  // 1: largest column sum (sum over rows); inf: largest row sum.
  bool columns = ord == 1 || ord == -1;
  if (!columns && !std::isinf(ord))
    fail("Matrix norm order " + std::to_string(ord) + " is not supported (1, -1, inf, -inf, \"fro\").");
  // Example: [[1, -2], [3, 4]] has magnitudes [[1, 2], [3, 4]]; ord 1 sums over rows to [4, 6] and
  // takes 6, ord inf sums over columns to [3, 7] and takes 7, and -1/-inf take the minimum.
  int sum_axis = columns ? row_axis : col_axis, pick_axis = columns ? col_axis : row_axis;
  array sums = sum(m, sum_axis, true);
  array out = ord > 0 ? max(sums, pick_axis, true) : min(sums, pick_axis, true);
  // Both reductions keep their axis so row_axis and col_axis stay valid, and they are squeezed
  // together only at the end.
  return keepdims ? out : squeeze(out, std::vector<int>{row_axis, col_axis});
}

}  // namespace

// Without an order this is the square root of the sum of squared magnitudes over all chosen axes
// at once, which is the Frobenius norm when two axes are given.
array norm(const array& a, const std::optional<std::vector<int>>& axis, bool keepdims, StreamOrDevice) {
  if (!a.valid()) fail("Received an empty array handle.");
  std::vector<int> axes = resolve_axes(a, axis);
  array m = magnitude(a);
  return sqrt(sum(square(m), axes, keepdims));
}

array norm(const array& a, double ord, const std::optional<std::vector<int>>& axis, bool keepdims, StreamOrDevice) {
  if (!a.valid()) fail("Received an empty array handle.");
  if (!axis && a.ndim() != 1 && a.ndim() != 2)
    fail("An order needs a 1-d or 2-d array or explicit axes, got shape " + detail::shape_string(a.shape()) + ".");
  std::vector<int> axes = resolve_axes(a, axis);
  array m = magnitude(a);
  // One axis gives a vector norm and two a matrix norm; any other count ends in fail.
  if (axes.size() == 1) return vector_norm(m, ord, axes[0], keepdims);
  if (axes.size() == 2) return matrix_norm(m, ord, axes[0], axes[1], keepdims);
  fail("An order needs one or two axes, got " + std::to_string(axes.size()) + ".");
}

array norm(const array& a, const std::string& ord, const std::optional<std::vector<int>>& axis, bool keepdims,
           StreamOrDevice s) {
  if (!a.valid()) fail("Received an empty array handle.");
  if (ord != "fro") fail("Norm order \"" + ord + "\" is not supported (\"fro\").");
  std::vector<int> axes = resolve_axes(a, axis);
  if (axes.size() != 2) fail("The Frobenius norm needs two axes, got " + std::to_string(axes.size()) + ".");
  // The resolved axes are passed explicitly, so the default overload reduces over exactly these
  // two.
  return norm(a, std::optional<std::vector<int>>(axes), keepdims, s);
}

namespace {

// One matrix, row-major: a [m, n] -> q [m, k], r [k, n].
template <class T>
void householder_qr(const T* a, T* q, T* r, int m, int n) {
  // k reflectors give the reduced factorization, q m x k and r k x n; all work is in double
  // whatever T is.
  int k = std::min(m, n);
  std::vector<double> w(a, a + size_t(m) * n);
  std::vector<double> vs(size_t(k) * m, 0.0);  // reflector j in row j, entries j..m-1
  for (int j = 0; j < k; ++j) {
    double* v = &vs[size_t(j) * m];
    double norm2 = 0;
    // vs starts zeroed, so a skipped column leaves reflector j all zero and it later acts as the
    // identity.
    for (int i = j; i < m; ++i) norm2 += w[size_t(i) * n + j] * w[size_t(i) * n + j];
    double len = std::sqrt(norm2);
    if (len == 0) continue;  // column already zero below the diagonal: identity reflector
    double x0 = w[size_t(j) * n + j];
    // alpha takes the sign opposite to x0 so v[j] = x0 - alpha adds magnitudes: for x = (3, 4),
    // len 5, alpha -5, v = (8, 4).
    double alpha = x0 > 0 ? -len : len;
    for (int i = j; i < m; ++i) v[i] = w[size_t(i) * n + j];
    v[j] -= alpha;
    // |v|^2 from known parts: for (3, 4), 25 - 9 + 64 = 80, the same as 8^2 + 4^2.
    double vlen2 = norm2 - x0 * x0 + v[j] * v[j];
    if (vlen2 == 0) continue;
    double inv = 1.0 / std::sqrt(vlen2);
    for (int i = j; i < m; ++i) v[i] *= inv;
    // Applies I - 2 v v^T to columns j..n-1; column j then holds alpha on the diagonal and, up to
    // rounding, zero below.
    for (int c = j; c < n; ++c) {
      double dot = 0;
      for (int i = j; i < m; ++i) dot += v[i] * w[size_t(i) * n + c];
      for (int i = j; i < m; ++i) w[size_t(i) * n + c] -= 2 * v[i] * dot;
    }
  }
  // Entries below the diagonal are written as exact zeros instead of rounding residue.
  for (int i = 0; i < k; ++i)
    for (int c = 0; c < n; ++c) r[size_t(i) * n + c] = c < i ? T(0) : T(w[size_t(i) * n + c]);
  // Q = H_0 ... H_{k-1} applied to the first k columns of the identity.
  std::vector<double> qd(size_t(m) * k, 0.0);
  for (int i = 0; i < k; ++i) qd[size_t(i) * k + i] = 1.0;
  // Reflectors go from last to first, so each one multiplies the product built so far from the
  // left; each touches only rows j..m-1.
  for (int j = k - 1; j >= 0; --j) {
    const double* v = &vs[size_t(j) * m];
    for (int c = 0; c < k; ++c) {
      double dot = 0;
      for (int i = j; i < m; ++i) dot += v[i] * qd[size_t(i) * k + c];
      for (int i = j; i < m; ++i) qd[size_t(i) * k + c] -= 2 * v[i] * dot;
    }
  }
  for (size_t i = 0; i < qd.size(); ++i) q[i] = T(qd[i]);
}

}  // namespace

std::pair<array, array> qr(const array& a, StreamOrDevice) {
  if (!a.valid()) throw std::invalid_argument("[linalg::qr] Received an empty array handle.");
  if (a.ndim() < 2)
    throw std::invalid_argument("[linalg::qr] Expected an array with at least 2 dimensions, got shape " +
                                detail::shape_string(a.shape()) + ".");
  if (a.dtype() != float32 && a.dtype() != float64)
    throw std::invalid_argument("[linalg::qr] Expected float32 or float64, got " +
                                std::string(dtype_to_string(a.dtype())) + ".");
  // The last two dimensions form the matrix and any leading ones the batch; e.g. shape [2, 5, 3]
  // gives k 3, Q [2, 5, 3], R [2, 3, 3].
  int m = a.shape(-2), n = a.shape(-1), k = std::min(m, n);
  array x = contiguous(a);
  Shape qs = a.shape(), rs = a.shape();
  qs.back() = k;
  rs[rs.size() - 2] = k;
  array q = array::empty(qs, a.dtype()), r = array::empty(rs, a.dtype());
  // With an empty matrix mats is 0, avoiding a division by zero and leaving no work.
  size_t mats = size_t(m) * n == 0 ? 0 : x.size() / (size_t(m) * n);
  auto run = [&](auto tag) {
    using T = decltype(tag);
    const T* src = x.data<T>();
    T* qp = q.data<T>();
    T* rp = r.data<T>();
    // Each task factorizes whole matrices, each writing only its own slices of q and r.
    detail::parallel_for(mats, size_t(m) * n * k, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i)
        householder_qr(src + i * m * n, qp + i * m * k, rp + i * k * n, m, n);
    });
  };
  if (a.dtype() == float64) run(double{});
  else run(float{});
  if (recording()) [[unlikely]] {
    // Each factor reported on its own (param: 0 for Q, 1 for R).
    record("qr", {&a}, q, std::vector<int64_t>{0});
    record("qr", {&a}, r, std::vector<int64_t>{1});
  }
  return {q, r};
}

}  // namespace mx::linalg
