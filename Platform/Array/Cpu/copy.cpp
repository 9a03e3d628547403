// Copies between layouts and dtype conversion.

#include <stdexcept>

#include "Platform/Array/Detail/dispatch.h"
#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/Detail/loops.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"

namespace mx {

namespace detail {

namespace {

// For rows [begin, end) of the collapsed two-operand iteration, each row is copied in one of three
// ways. If both inner strides are 1 it uses a single memcpy. If the source inner stride is 0 it
// repeats one broadcast source value. Otherwise it runs a strided element loop. Offsets and
// strides count elements, not bytes, because they are added to typed pointers.
template <class T>
void copy_rows(const Collapsed<2>& c, const T* src, T* dst, size_t begin, size_t end) {
  for_each_row<2>(c, begin, end, [&](const int64_t* off, int64_t n, const int64_t* st) {
    const T* s = src + off[0];
    T* d = dst + off[1];
    if (st[0] == 1 && st[1] == 1) {
      std::memcpy(d, s, n * sizeof(T));
    } else if (st[0] == 0) {
      T v = *s;
      for (int64_t i = 0; i < n; ++i) d[i * st[1]] = v;
    } else {
      for (int64_t i = 0; i < n; ++i) d[i * st[1]] = s[i * st[0]];
    }
  });
}

}  // namespace

// Copies element bits from src into dst's layout without any dtype conversion, so dst must have
// src's shape and item size. An empty source returns before any collapsing or dispatch.
void copy_into(const array& src, array& dst) {
  if (src.size() == 0) return;
  const Strides* strides[2] = {&src.strides(), &dst.strides()};
  auto c = collapse<2>(src.shape(), strides);
  size_t rows = row_count(c);
  size_t inner = static_cast<size_t>(c.shape.back());
  // T is chosen from the byte size alone, so every dtype with the same itemsize shares one
  // instantiation.
  MX_DISPATCH_SIZE(src.itemsize(), T, {
    const T* s = src.data<T>();
    T* d = dst.data<T>();
    parallel_for(rows, inner, [&](size_t b, size_t e) { copy_rows<T>(c, s, d, b, e); });
  });
}

array copy_contiguous(const array& a) {
  array out = array::empty(a.shape(), a.dtype());
  // A row-contiguous source is already in the output's order, so it is copied as flat bytes in
  // parallel chunks; any other layout goes through the strided copy_into.
  if (a.flags().row_contiguous) {
    size_t n = a.nbytes();
    const char* s = a.data<char>();
    char* d = out.data<char>();
    parallel_for(n, 1, [&](size_t b, size_t e) { std::memcpy(d + b, s + b, e - b); });
  } else {
    copy_into(a, out);
  }
  return out;
}

array copy_contiguous(const array& a, Dtype dtype) {
  // A matching dtype needs no conversion, only a contiguous copy.
  if (dtype == a.dtype()) return copy_contiguous(a);
  // convert walks a flat run of elements, so a strided source is made row-contiguous first;
  // element b then sits at byte b * in_size in the source and b * out_size in the output.
  array src = a.flags().row_contiguous ? a : copy_contiguous(a);
  array out = array::empty(a.shape(), dtype);
  size_t in_size = src.itemsize(), out_size = out.itemsize();
  const char* s = src.data<char>();
  char* d = out.data<char>();
  parallel_for(src.size(), 2, [&](size_t b, size_t e) {
    convert(s + b * in_size, src.dtype(), d + b * out_size, dtype, e - b);
  });
  return out;
}

}  // namespace detail

array astype(array a, Dtype dtype, StreamOrDevice) {
  detail::OpGuard guard;
  // A matching dtype returns the same handle, with no copy and nothing recorded.
  if (a.dtype() == dtype) return a;
  array out = detail::copy_contiguous(a, dtype);
  record("astype", {&a}, out);
  return out;
}

array copy(array a, StreamOrDevice) {
  detail::OpGuard guard;
  array out = detail::copy_contiguous(a);
  record("copy", {&a}, out);
  return out;
}

array contiguous(const array& a, bool allow_col_major, StreamOrDevice) {
  // An input that is already contiguous in an accepted order comes back as the same handle, and
  // nothing is recorded.
  if (a.flags().row_contiguous || (allow_col_major && a.flags().col_contiguous)) return a;
  detail::OpGuard guard;
  array out = detail::copy_contiguous(a);
  record("copy", {&a}, out);
  return out;
}

// A new handle on the same elements that no transform traces back to `a`.
array stop_gradient(const array& a, StreamOrDevice) { return array::view(a, a.shape(), a.strides(), a.offset()); }

}  // namespace mx
