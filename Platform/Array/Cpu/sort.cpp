// Sorting along an axis. Order: ascending, NaN last, ties by position, so
// argsort is stable and partitions are deterministic.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/dispatch.h"
#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/Detail/loops.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"

namespace mx {

namespace {

using detail::normalize_axis;

// Gives a strict order with NaN after every number: if b is NaN, a is less exactly when a is not
// NaN, and a NaN a is never less. Two NaNs are therefore equal, and the index tie-break in
// sort_rows orders them. Types that are not floating point fall through to operator<.
template <class C>
inline bool value_less(C a, C b) {
  if constexpr (std::is_floating_point_v<C>) {
    if (b != b) return a == a;
    if (a != a) return false;
  }
  return a < b;
}

enum class Mode { sort, argsort, partition, argpartition };

// Handles rows of n adjacent elements, with row r starting at r * n, in ranges given out by
// parallel_for. Each range reuses one buffer of n uint32_t indices, reset with iota for every row.
// Indices are permuted rather than values: argsort and argpartition copy them out, while sort and
// partition gather row[idx[i]]. Elements are compared after conversion to detail::compute_t<T>.
template <class T, Mode kMode>
void sort_rows(const T* x, void* out, size_t rows, size_t n, size_t kth) {
  using C = detail::compute_t<T>;
  detail::parallel_for(rows, n * 16, [&](size_t b, size_t e) {
    std::vector<uint32_t> idx(n);
    for (size_t r = b; r < e; ++r) {
      const T* row = x + r * n;
      auto less = [&](uint32_t i, uint32_t j) {
        C a = static_cast<C>(row[i]), c = static_cast<C>(row[j]);
        if (value_less(a, c)) return true;
        if (value_less(c, a)) return false;
        return i < j;
      };
      std::iota(idx.begin(), idx.end(), 0u);
      if constexpr (kMode == Mode::sort || kMode == Mode::argsort) {
        std::sort(idx.begin(), idx.end(), less);
      } else {
        // Only position kth is final here. Every index before it compares less under less, and
        // every index after it compares greater.
        std::nth_element(idx.begin(), idx.begin() + kth, idx.end(), less);
      }
      if constexpr (kMode == Mode::argsort || kMode == Mode::argpartition) {
        std::copy(idx.begin(), idx.end(), static_cast<uint32_t*>(out) + r * n);
      } else {
        T* o = static_cast<T*>(out) + r * n;
        for (size_t i = 0; i < n; ++i) o[i] = row[idx[i]];
      }
    }
  });
}

template <Mode kMode>
array sort_impl(const array& a, std::optional<int> axis, int kth, const char* name) {
  detail::OpGuard guard;
  if (!a.valid()) throw std::invalid_argument(std::string("[") + name + "] Received an empty array handle.");
  array x = axis ? a : reshape(a, {-1});
  int ax = normalize_axis(axis ? *axis : 0, x.ndim(), name);
  int n = x.shape()[ax];
  size_t k = 0;
  if constexpr (kMode == Mode::partition || kMode == Mode::argpartition) {
    // A negative kth counts from the end: for n = 5, kth = -2 becomes 3. An axis of length 0
    // rejects every kth.
    int kk = kth < 0 ? kth + n : kth;
    if (kk < 0 || kk >= n) {
      throw std::invalid_argument(std::string("[") + name + "] Received invalid kth " + std::to_string(kth) +
                                  " along axis " + std::to_string(ax) + " of size " + std::to_string(n) + ".");
    }
    k = static_cast<size_t>(kk);
  }
  // Moving the axis last and making the array contiguous produces the row layout that sort_rows
  // indexes by r * n.
  array moved = contiguous(ax == x.ndim() - 1 ? x : moveaxis(x, ax, -1));
  constexpr bool indices = kMode == Mode::argsort || kMode == Mode::argpartition;
  array out = array::empty(moved.shape(), indices ? uint32 : a.dtype());
  // Guards the division when the axis has length 0. The output is then empty and no kernel or type
  // dispatch runs.
  size_t rows = n ? moved.size() / n : 0;
  if (rows) MX_DISPATCH_REAL(a.dtype(), T, name, (sort_rows<T, kMode>(moved.data<T>(), out.data<void>(), rows, n, k)));
  // Puts the sorted axis back in its original position.
  if (ax != x.ndim() - 1) out = moveaxis(out, -1, ax);
  // Only value results are recorded. The three integers are 1 if the input was flattened (else 0),
  // the axis, and k.
  if (!indices && recording()) [[unlikely]] {
    record(name, {&a}, out, std::vector<int64_t>{axis ? 0 : 1, ax, static_cast<int64_t>(k)});
  }
  return out;
}

}  // namespace

array sort(const array& a, int axis, StreamOrDevice) { return sort_impl<Mode::sort>(a, axis, 0, "sort"); }
array sort(const array& a, StreamOrDevice) { return sort_impl<Mode::sort>(a, std::nullopt, 0, "sort"); }
array argsort(const array& a, int axis, StreamOrDevice) { return sort_impl<Mode::argsort>(a, axis, 0, "argsort"); }
array argsort(const array& a, StreamOrDevice) { return sort_impl<Mode::argsort>(a, std::nullopt, 0, "argsort"); }
array partition(const array& a, int kth, int axis, StreamOrDevice) {
  return sort_impl<Mode::partition>(a, axis, kth, "partition");
}
array partition(const array& a, int kth, StreamOrDevice) {
  return sort_impl<Mode::partition>(a, std::nullopt, kth, "partition");
}
array argpartition(const array& a, int kth, int axis, StreamOrDevice) {
  return sort_impl<Mode::argpartition>(a, axis, kth, "argpartition");
}
array argpartition(const array& a, int kth, StreamOrDevice) {
  return sort_impl<Mode::argpartition>(a, std::nullopt, kth, "argpartition");
}

// Returns the k largest values along the axis, in ascending order. Partitioning at n - k puts them
// at positions n - k to n - 1, the slice keeps them, and sort orders them. Example: n = 5, k = 2
// partitions at 3 and keeps positions 3 and 4. NaNs count as largest. When k == n the partition is
// skipped.
array topk(const array& a, int k, int axis, StreamOrDevice s) {
  if (!a.valid()) throw std::invalid_argument("[topk] Received an empty array handle.");
  int ax = normalize_axis(axis, a.ndim(), "topk");
  int n = a.shape()[ax];
  if (k <= 0 || k > n) {
    throw std::invalid_argument("[topk] Invalid k " + std::to_string(k) + " along axis " + std::to_string(axis) +
                                " of size " + std::to_string(n) + ".");
  }
  array part = k == n ? a : partition(a, n - k, ax, s);
  Shape start(a.ndim(), 0), stop(a.shape().begin(), a.shape().end());
  start[ax] = n - k;
  return sort(slice(part, start, stop, s), ax, s);
}

// Without an axis, works on the flattened array along axis 0.
array topk(const array& a, int k, StreamOrDevice s) { return topk(reshape(a, {-1}, s), k, 0, s); }

}  // namespace mx
