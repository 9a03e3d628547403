#pragma once
// Loop drivers for the CPU kernels: parallel splitting, strided iteration over
// collapsed dimensions, compute types. Internal to the array library.

#include <cstring>
#include <type_traits>

#include "Platform/Array/array.h"
#include "Platform/Array/dtype.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace mx::detail {

// Element count below which an op stays on the calling thread.
inline constexpr size_t kParallelThreshold = 1 << 15;

// Runs fn(begin, end) over [0, n), on the pool when the work (n * cost, in
// elements) is large enough.
template <class F>
void parallel_for(size_t n, size_t work_per_item, F&& fn) {
  size_t work = n * (work_per_item ? work_per_item : 1);
  if (work < kParallelThreshold || n < 2) {
    fn(size_t{0}, n);
    return;
  }
  auto& pool = platform::WorkerPool::shared();
  size_t threads = pool.threadCount();
  size_t grain = std::max<size_t>(1, (kParallelThreshold / 2 + work_per_item - 1) / std::max<size_t>(1, work_per_item));
  // About four chunks per thread balances uneven cores.
  grain = std::max(grain, n / (threads * 4) + 1);
  pool.parallelFor(n, grain, fn);
}

template <class T>
struct ComputeType {
  using type = T;
};
template <>
struct ComputeType<float16_t> {
  using type = float;
};
template <>
struct ComputeType<bfloat16_t> {
  using type = float;
};
template <class T>
using compute_t = typename ComputeType<T>::type;

// Shape and per-operand strides with adjacent dimensions merged where every
// operand allows it; size-1 dimensions dropped.
template <int K>
struct Collapsed {
  Shape shape;
  Strides strides[K];
};

template <int K>
Collapsed<K> collapse(const Shape& shape, const Strides* const (&strides)[K]) {
  Collapsed<K> c;
  int n = static_cast<int>(shape.size());
  for (int i = 0; i < n; ++i) {
    if (shape[i] == 1) continue;
    if (!c.shape.empty()) {
      bool merge = true;
      for (int k = 0; k < K; ++k) {
        if (c.strides[k].back() != (*strides[k])[i] * shape[i]) merge = false;
      }
      if (merge) {
        c.shape.back() *= shape[i];
        for (int k = 0; k < K; ++k) c.strides[k].back() = (*strides[k])[i];
        continue;
      }
    }
    c.shape.push_back(shape[i]);
    for (int k = 0; k < K; ++k) c.strides[k].push_back((*strides[k])[i]);
  }
  if (c.shape.empty()) {
    c.shape.push_back(1);
    for (int k = 0; k < K; ++k) c.strides[k].push_back(0);
  }
  return c;
}

// Calls f(offsets[K], inner_len, inner_strides[K]) for every row (all but the
// last collapsed dimension) in [row_begin, row_end).
template <int K, class F>
void for_each_row(const Collapsed<K>& c, size_t row_begin, size_t row_end, F&& f) {
  int nd = static_cast<int>(c.shape.size());
  int64_t inner = c.shape[nd - 1];
  int64_t inner_strides[K];
  for (int k = 0; k < K; ++k) inner_strides[k] = c.strides[k][nd - 1];
  // Position of row_begin in the outer dimensions.
  SmallVector<int64_t, 8> idx(nd > 1 ? nd - 1 : 0, 0);
  int64_t off[K] = {};
  size_t r = row_begin;
  for (int d = nd - 2; d >= 0; --d) {
    idx[d] = static_cast<int64_t>(r % c.shape[d]);
    r /= c.shape[d];
    for (int k = 0; k < K; ++k) off[k] += idx[d] * c.strides[k][d];
  }
  for (size_t row = row_begin; row < row_end; ++row) {
    f(off, inner, inner_strides);
    for (int d = nd - 2; d >= 0; --d) {
      ++idx[d];
      for (int k = 0; k < K; ++k) off[k] += c.strides[k][d];
      if (idx[d] < c.shape[d]) break;
      for (int k = 0; k < K; ++k) off[k] -= c.strides[k][d] * c.shape[d];
      idx[d] = 0;
    }
  }
}

template <int K>
size_t row_count(const Collapsed<K>& c) {
  size_t rows = 1;
  for (size_t d = 0; d + 1 < c.shape.size(); ++d) rows *= c.shape[d];
  return rows;
}

// Copies src (any layout) into dst (any layout, same shape, same dtype).
void copy_into(const array& src, array& dst);
// A row-contiguous copy of a (converted to dtype).
array copy_contiguous(const array& a);
array copy_contiguous(const array& a, Dtype dtype);

}  // namespace mx::detail
