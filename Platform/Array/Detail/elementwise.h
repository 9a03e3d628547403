/*
 * Runs element-wise unary and binary ops on the CPU. binary_kernel and unary_kernel choose a loop
 * from the operands' layouts and split it across the worker pool with parallel_for. For
 * float16/bfloat16 inputs whose output is the same half type or bool, runs go to half_binary_run
 * or half_unary_run. These widen blocks of at most kHalfBlock elements to float, apply the op,
 * then round back to half or cast to bool. Other types compute per element in compute_t<In>. Any
 * other layout is broadcast to the output shape, collapsed, and walked row by row with
 * for_each_row.
 */
#pragma once
// Element-wise kernel drivers shared by the op files. Internal to the array library.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/Detail/loops.h"
#include "Platform/Array/ops.h"

namespace mx::detail {

// Result type of a binary op, honouring weak scalars.
Dtype result_type(const array& a, const array& b);

// float16/bfloat16 runs are widened to float in blocks by the conversions of
// the active instruction-set level, computed in float as the element loops
// do, and rounded back the same way (to nearest even).
void half_to_float(const void* src, bool bf16, size_t n, float* dst);
void float_to_half(const float* src, size_t n, void* dst, bool bf16);

template <class T>
constexpr bool is_half_v = std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;

// Sizes the three stack float buffers (3 × 512 × 4 bytes = 6 KiB); a run of n = 1300 is processed
// as blocks of 512, 512 and 276.
constexpr size_t kHalfBlock = 512;

// z[i] = op(x[i], y[i]) for i < n; a scalar operand is read once.
template <class H, class Out, class Op>
void half_binary_run(const H* x, bool x_scalar, const H* y, bool y_scalar, Out* z, size_t n, Op& op) {
  constexpr bool bf = std::is_same_v<H, bfloat16_t>;
  alignas(64) float fx[kHalfBlock], fy[kHalfBlock], fz[kHalfBlock];
  // A scalar operand is widened once, outside the block loop; the 0.0f for a non-scalar operand is
  // never read, since those branches use fx or fy.
  const float xv = x_scalar ? static_cast<float>(*x) : 0.0f, yv = y_scalar ? static_cast<float>(*y) : 0.0f;
  for (size_t i = 0; i < n; i += kHalfBlock) {
    // The last block takes the remainder. i < n here, so n - i cannot wrap.
    const size_t m = std::min(kHalfBlock, n - i);
    if (!x_scalar) half_to_float(x + i, bf, m, fx);
    if (!y_scalar) half_to_float(y + i, bf, m, fy);
    // With a half-typed output, results are gathered in fz and narrowed by float_to_half, matching
    // the element loops' rounding. Otherwise (bool, per half_path_v) each float result is cast
    // straight into z.
    if constexpr (std::is_same_v<Out, H>) {
      if (x_scalar) {
        for (size_t j = 0; j < m; ++j) fz[j] = op(xv, fy[j]);
      } else if (y_scalar) {
        for (size_t j = 0; j < m; ++j) fz[j] = op(fx[j], yv);
      } else {
        for (size_t j = 0; j < m; ++j) fz[j] = op(fx[j], fy[j]);
      }
      float_to_half(fz, m, z + i, bf);
    } else {
      Out* zi = z + i;
      if (x_scalar) {
        for (size_t j = 0; j < m; ++j) zi[j] = static_cast<Out>(op(xv, fy[j]));
      } else if (y_scalar) {
        for (size_t j = 0; j < m; ++j) zi[j] = static_cast<Out>(op(fx[j], yv));
      } else {
        for (size_t j = 0; j < m; ++j) zi[j] = static_cast<Out>(op(fx[j], fy[j]));
      }
    }
  }
}

// z[i] = op(x[i]) for i < n.
template <class H, class Out, class Op>
void half_unary_run(const H* x, Out* z, size_t n, Op& op) {
  constexpr bool bf = std::is_same_v<H, bfloat16_t>;
  alignas(64) float fx[kHalfBlock], fz[kHalfBlock];
  for (size_t i = 0; i < n; i += kHalfBlock) {
    const size_t m = std::min(kHalfBlock, n - i);
    half_to_float(x + i, bf, m, fx);
    if constexpr (std::is_same_v<Out, H>) {
      for (size_t j = 0; j < m; ++j) fz[j] = op(fx[j]);
      float_to_half(fz, m, z + i, bf);
    } else {
      for (size_t j = 0; j < m; ++j) z[i + j] = static_cast<Out>(op(fx[j]));
    }
  }
}

// Only same-half-type or bool outputs take the blocked float path; any other Out for a half input
// uses the per-element compute_t loops.
template <class In, class Out>
constexpr bool half_path_v = is_half_v<In> && (std::is_same_v<Out, In> || std::is_same_v<Out, bool>);

// out[i] = op(a[i], b[i]) with a, b already of type In and broadcastable to out.
template <class In, class Out, class Op>
void binary_kernel(const array& a, const array& b, array& out, Op op) {
  using C = compute_t<In>;
  size_t n = out.size();
  if (n == 0) return;
  Out* o = out.data<Out>();
  const In* pa = a.data<In>();
  const In* pb = b.data<In>();
  // A "full" operand can be indexed with out's flat index: it is row-contiguous and has exactly n
  // elements. A size-1 operand is the only other case handled without broadcasting.
  bool a_full = a.flags().row_contiguous && a.size() == n;
  bool b_full = b.flags().row_contiguous && b.size() == n;
  if constexpr (half_path_v<In, Out>) {
    if ((a_full || a.size() == 1) && (b_full || b.size() == 1)) {
      parallel_for(n, 1, [&](size_t s, size_t e) {
        // Each chunk [s, e) offsets only full operands; a size-1 operand keeps its base pointer
        // and is flagged as scalar.
        half_binary_run(a_full ? pa + s : pa, !a_full, b_full ? pb + s : pb, !b_full, o + s, e - s, op);
      });
      return;
    }
  }
  // The pointers are copied into __restrict locals so the compiler may treat them as
  // non-overlapping inside the loop.
  if (a_full && b_full) {
    parallel_for(n, 1, [&](size_t s, size_t e) {
      const In* __restrict x = pa;
      const In* __restrict y = pb;
      Out* __restrict z = o;
      for (size_t i = s; i < e; ++i) z[i] = static_cast<Out>(op(static_cast<C>(x[i]), static_cast<C>(y[i])));
    });
    return;
  }
  if (a.size() == 1 && b_full) {
    // The scalar is read and converted to C once, before the split, and shared by every chunk.
    C x = static_cast<C>(*pa);
    parallel_for(n, 1, [&](size_t s, size_t e) {
      const In* __restrict y = pb;
      Out* __restrict z = o;
      for (size_t i = s; i < e; ++i) z[i] = static_cast<Out>(op(x, static_cast<C>(y[i])));
    });
    return;
  }
  if (b.size() == 1 && a_full) {
    C y = static_cast<C>(*pb);
    parallel_for(n, 1, [&](size_t s, size_t e) {
      const In* __restrict x = pa;
      Out* __restrict z = o;
      for (size_t i = s; i < e; ++i) z[i] = static_cast<Out>(op(static_cast<C>(x[i]), y));
    });
    return;
  }
  // Broadcasting gives both inputs out's shape, with stride 0 on repeated axes, so all three
  // stride sets line up for collapse. Example: a (4,1), b (1,3) → ab strides (1,0), bb (0,1), out
  // (3,1). These cannot merge, so there are 4 rows of length 3.
  array ab = broadcast_to(a, out.shape());
  array bb = broadcast_to(b, out.shape());
  const Strides* st[3] = {&ab.strides(), &bb.strides(), &out.strides()};
  auto c = collapse<3>(out.shape(), st);
  size_t rows = row_count(c);
  size_t inner = static_cast<size_t>(c.shape.back());
  // The row length is the per-row cost, so many short rows can still be split as one parallel
  // range.
  parallel_for(rows, inner, [&](size_t rb, size_t re) {
    for_each_row<3>(c, rb, re, [&](const int64_t* off, int64_t len, const int64_t* is) {
      const In* x = pa + off[0];
      const In* y = pb + off[1];
      Out* z = o + off[2];
      if constexpr (half_path_v<In, Out>) {
        // The half path is taken for a row only when the output is unit-stride and each input is
        // unit-stride or broadcast (stride 0).
        if ((is[0] == 0 || is[0] == 1) && (is[1] == 0 || is[1] == 1) && is[2] == 1) {
          half_binary_run(x, is[0] == 0, y, is[1] == 0, z, size_t(len), op);
          return;
        }
      }
      if (is[0] == 1 && is[1] == 1) {
        for (int64_t i = 0; i < len; ++i) z[i] = static_cast<Out>(op(static_cast<C>(x[i]), static_cast<C>(y[i])));
      } else if (is[0] == 0 && is[1] == 1) {
        C xv = static_cast<C>(*x);
        for (int64_t i = 0; i < len; ++i) z[i] = static_cast<Out>(op(xv, static_cast<C>(y[i])));
      } else if (is[0] == 1 && is[1] == 0) {
        C yv = static_cast<C>(*y);
        for (int64_t i = 0; i < len; ++i) z[i] = static_cast<Out>(op(static_cast<C>(x[i]), yv));
      } else {
        // Fallback for any other inner strides: each index is scaled by its operand's stride.
        for (int64_t i = 0; i < len; ++i)
          z[i * is[2]] = static_cast<Out>(op(static_cast<C>(x[i * is[0]]), static_cast<C>(y[i * is[1]])));
      }
    });
  });
}

// out[i] = op(a[i]); out is row-contiguous with a's shape.
template <class In, class Out, class Op>
void unary_kernel(const array& a, array& out, Op op) {
  using C = compute_t<In>;
  size_t n = out.size();
  if (n == 0) return;
  Out* o = out.data<Out>();
  const In* pa = a.data<In>();
  // out is row-contiguous with a's shape, so a row-contiguous input can be indexed with the same
  // flat index.
  if (a.flags().row_contiguous) {
    if constexpr (half_path_v<In, Out>) {
      // A cost of 4 per element means n = 8192 already reaches kParallelThreshold (32768), so
      // unary ops split at a quarter of the binary size.
      parallel_for(n, 4, [&](size_t s, size_t e) { half_unary_run(pa + s, o + s, e - s, op); });
      return;
    }
    parallel_for(n, 4, [&](size_t s, size_t e) {
      const In* __restrict x = pa;
      Out* __restrict z = o;
      for (size_t i = s; i < e; ++i) z[i] = static_cast<Out>(op(static_cast<C>(x[i])));
    });
    return;
  }
  // Other layouts, such as a transposed view, are collapsed against out's strides and walked row
  // by row with both inner strides applied.
  const Strides* st[2] = {&a.strides(), &out.strides()};
  auto c = collapse<2>(out.shape(), st);
  size_t rows = row_count(c);
  size_t inner = static_cast<size_t>(c.shape.back());
  parallel_for(rows, inner * 4, [&](size_t rb, size_t re) {
    for_each_row<2>(c, rb, re, [&](const int64_t* off, int64_t len, const int64_t* is) {
      const In* x = pa + off[0];
      Out* z = o + off[1];
      for (int64_t i = 0; i < len; ++i) z[i * is[1]] = static_cast<Out>(op(static_cast<C>(x[i * is[0]])));
    });
  });
}

}  // namespace mx::detail
