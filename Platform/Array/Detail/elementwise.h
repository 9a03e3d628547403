#pragma once
// Element-wise kernel drivers shared by the op files. Internal to the array library.

#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/Detail/loops.h"
#include "Platform/Array/ops.h"

namespace mx::detail {

// Result type of a binary op, honouring weak scalars.
Dtype result_type(const array& a, const array& b);

// out[i] = op(a[i], b[i]) with a, b already of type In and broadcastable to out.
template <class In, class Out, class Op>
void binary_kernel(const array& a, const array& b, array& out, Op op) {
  using C = compute_t<In>;
  size_t n = out.size();
  if (n == 0) return;
  Out* o = out.data<Out>();
  const In* pa = a.data<In>();
  const In* pb = b.data<In>();
  bool a_full = a.flags().row_contiguous && a.size() == n;
  bool b_full = b.flags().row_contiguous && b.size() == n;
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
  array ab = broadcast_to(a, out.shape());
  array bb = broadcast_to(b, out.shape());
  const Strides* st[3] = {&ab.strides(), &bb.strides(), &out.strides()};
  auto c = collapse<3>(out.shape(), st);
  size_t rows = row_count(c);
  size_t inner = static_cast<size_t>(c.shape.back());
  parallel_for(rows, inner, [&](size_t rb, size_t re) {
    for_each_row<3>(c, rb, re, [&](const int64_t* off, int64_t len, const int64_t* is) {
      const In* x = pa + off[0];
      const In* y = pb + off[1];
      Out* z = o + off[2];
      if (is[0] == 1 && is[1] == 1) {
        for (int64_t i = 0; i < len; ++i) z[i] = static_cast<Out>(op(static_cast<C>(x[i]), static_cast<C>(y[i])));
      } else if (is[0] == 0 && is[1] == 1) {
        C xv = static_cast<C>(*x);
        for (int64_t i = 0; i < len; ++i) z[i] = static_cast<Out>(op(xv, static_cast<C>(y[i])));
      } else if (is[0] == 1 && is[1] == 0) {
        C yv = static_cast<C>(*y);
        for (int64_t i = 0; i < len; ++i) z[i] = static_cast<Out>(op(static_cast<C>(x[i]), yv));
      } else {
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
  if (a.flags().row_contiguous) {
    parallel_for(n, 4, [&](size_t s, size_t e) {
      const In* __restrict x = pa;
      Out* __restrict z = o;
      for (size_t i = s; i < e; ++i) z[i] = static_cast<Out>(op(static_cast<C>(x[i])));
    });
    return;
  }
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
