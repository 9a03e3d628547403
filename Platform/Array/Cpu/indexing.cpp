// Gathers and scatters by integer index arrays; every index is bounds-checked.

#include <algorithm>
#include <cstring>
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
using detail::shape_string;

// Throws std::invalid_argument with the message prefixed by the op name in brackets, the same form
// every error in these ops uses.
void check_valid(const array& a, const char* op) {
  if (!a.valid()) throw std::invalid_argument(std::string("[") + op + "] Received an empty array handle.");
}

// Indices as int64 in row-major order of their (broadcast) shape, negative
// ones wrapped, each checked against [0, limit).
std::vector<int64_t> read_indices(const array& idx, int64_t limit, const char* op) {
  // Bool is integral but is still refused, so a mask can't be taken for a list of positions.
  if (!is_integral(idx.dtype()) || idx.dtype() == bool_) {
    throw std::invalid_argument(std::string("[") + op + "] Indices must be integers, got " +
                                std::string(dtype_to_string(idx.dtype())) + ".");
  }
  // Converting to int64 and making the result contiguous lets one raw pointer walk the values in
  // row-major order of the index shape.
  array c = contiguous(astype(idx, int64));
  const int64_t* p = c.data<int64_t>();
  std::vector<int64_t> out(p, p + c.size());
  for (auto& v : out) {
    // Negative values count from the end, e.g. with limit 5, -1 becomes 4, while -6 and 5 both
    // throw; the message shows the index as given, not the wrapped one.
    int64_t w = v < 0 ? v + limit : v;
    if (w < 0 || w >= limit) {
      throw std::invalid_argument(std::string("[") + op + "] Index " + std::to_string(v) +
                                  " is out of bounds for an axis of size " + std::to_string(limit) + ".");
    }
    v = w;
  }
  return out;
}

// Product of dimensions [begin, end); an empty range gives 1.
int64_t prod(const Shape& s, int begin, int end) {
  int64_t p = 1;
  for (int i = begin; i < end; ++i) p *= s[i];
  return p;
}

}  // namespace

array take(const array& a, const array& indices, int axis, StreamOrDevice) {
  detail::OpGuard guard;
  check_valid(a, "take");
  check_valid(indices, "take");
  int ax = normalize_axis(axis, a.ndim(), "take");
  int64_t n = a.shape()[ax];
  // Any index into a length-0 axis would fail in read_indices anyway; this check gives a clearer
  // message, and empty indices are still allowed.
  if (n == 0 && indices.size() > 0) throw std::invalid_argument("[take] Cannot take from an empty axis.");
  auto idx = read_indices(indices, n, "take");
  array src = contiguous(a);
  // The indices' shape replaces the taken axis, e.g. a [2,5,3], indices [4], axis 1 gives [2,4,3].
  Shape out_shape;
  for (int i = 0; i < ax; ++i) out_shape.push_back(a.shape()[i]);
  for (auto d : indices.shape()) out_shape.push_back(d);
  for (int i = ax + 1; i < a.ndim(); ++i) out_shape.push_back(a.shape()[i]);
  array out = array::empty(out_shape, a.dtype());
  if (out.size() == 0) return out;
  // Because src is contiguous, each (outer, axis position) pair owns one block of inner_bytes that
  // is next to the others, so a row copy is a single memcpy.
  size_t outer = prod(a.shape(), 0, ax);
  size_t inner_bytes = prod(a.shape(), ax + 1, a.ndim()) * a.itemsize();
  size_t m = idx.size();
  const char* s = src.data<char>();
  char* o = out.data<char>();
  // One unit of work is one output block; the output is laid out as [outer, m, inner], so block r
  // is written at r * inner_bytes.
  detail::parallel_for(outer * m, inner_bytes / 4 + 1, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      // Splits r into outer row and index slot, e.g. m=4, r=9 gives oi=2, j=1, and the copy reads
      // from (2*n + idx[1]) * inner_bytes.
      size_t oi = r / m, j = r % m;
      std::memcpy(o + r * inner_bytes, s + (oi * n + idx[j]) * inner_bytes, inner_bytes);
    }
  });
  if (recording()) [[unlikely]] record("take", {&a, &indices}, out, std::vector<int64_t>{ax});
  return out;
}

// Without an axis the array is flattened and indexed as one axis.
array take(const array& a, const array& indices, StreamOrDevice s) { return take(flatten(a, s), indices, 0, s); }

array take(const array& a, int index, int axis, StreamOrDevice s) {
  check_valid(a, "take");
  int ax = normalize_axis(axis, a.ndim(), "take");
  int n = a.shape()[ax];
  // Wraps one index like read_indices does, e.g. n=5, index -2 gives 3, so the slice is [3,4) on
  // that axis and squeeze then drops the axis.
  int w = index < 0 ? index + n : index;
  if (w < 0 || w >= n) {
    throw std::invalid_argument("[take] Index " + std::to_string(index) + " is out of bounds for an axis of size " +
                                std::to_string(n) + ".");
  }
  Shape start(a.ndim(), 0), stop(a.shape().begin(), a.shape().end());
  start[ax] = w;
  stop[ax] = w + 1;
  return squeeze(slice(a, start, stop, s), ax, s);
}

array take(const array& a, int index, StreamOrDevice s) { return take(flatten(a, s), index, 0, s); }

namespace {

// Common layout for take_along_axis/put_along_axis: the axis moved last on
// both sides, leading dimensions broadcast.
struct AlongPlan {
  // Broadcast of the dimensions other than the axis, from the array and from the indices, after
  // the axis is moved last.
  Shape lead;
  array a;    // [lead..., n] (broadcast view)
  array idx;  // [lead..., k] (broadcast view)
  std::vector<int64_t> flat;  // indices row-major over [lead..., k]
  // n is the array's length along the axis, k the indices' length there.
  int64_t n, k;
};

AlongPlan along_plan(const array& a, const array& indices, int ax, const char* op) {
  // Both sides must have the same rank; only the leading axes broadcast, while the axis itself may
  // differ in length (n against k).
  if (indices.ndim() != a.ndim()) {
    throw std::invalid_argument(std::string("[") + op + "] Indices of shape " + shape_string(indices.shape()) +
                                " must have as many dimensions as the array " + shape_string(a.shape()) + ".");
  }
  AlongPlan p;
  array am = moveaxis(a, ax, -1);
  array im = moveaxis(indices, ax, -1);
  Shape la(am.shape().begin(), am.shape().end() - 1), li(im.shape().begin(), im.shape().end() - 1);
  // Example: a [3,5,4] and indices [3,2,1] on axis 1 become [3,4,5] and [3,1,2], giving lead
  // [3,4], n=5, k=2, and indices viewed as [3,4,2].
  p.lead = broadcast_shapes(la, li);
  p.n = am.shape(-1);
  p.k = im.shape(-1);
  Shape sa = p.lead, si = p.lead;
  sa.push_back(static_cast<ShapeElem>(p.n));
  si.push_back(static_cast<ShapeElem>(p.k));
  p.a = broadcast_to(am, sa);
  p.idx = broadcast_to(im, si);
  // Indices are read from the broadcast view and wrapped against n, so every flat value is in [0,
  // n).
  p.flat = read_indices(p.idx, p.n, op);
  return p;
}

// Copies by element size only, with row r of the leading shape pairing flat[r*k .. r*k+k) with a's
// row at a strided offset; put writes values into that row, otherwise the row is gathered densely
// into dst.
template <class T>
void along_rows(const AlongPlan& p, const T* src_base, T* dst_base, bool put, const T* values, int64_t value_row) {
  // Rows of the broadcast leading shape; a's strides locate each row.
  Shape lead = p.lead;
  // a's strides for the leading axes; broadcast axes may have stride 0.
  Strides sa(p.a.strides().begin(), p.a.strides().end() - 1);
  // collapse and for_each_row take two operands; the second has all-zero strides and its offsets
  // are unused.
  Strides zero(lead.size(), 0);
  size_t rows = shape_size(lead);
  int64_t axis_stride = p.a.strides().back();
  // With no leading axes (a 1-D array) one axis of size 1 is added so the row walk has an axis;
  // rows was counted before this.
  if (lead.empty()) {
    lead.push_back(1);
    sa.push_back(0);
    zero.push_back(0);
  }
  // Offsets of each row in a (strided); rows are visited in row-major order.
  Shape rows_shape = lead;
  // A trailing axis of size 1 with stride 0 on both operands makes each leading position arrive as
  // one element of a row walk, with off[0] the row start and is[0] the step within it.
  rows_shape.push_back(1);
  Strides ra = sa, rz = zero;
  ra.push_back(0);
  rz.push_back(0);
  const Strides* rst[2] = {&ra, &rz};
  auto c = detail::collapse<2>(rows_shape, rst);
  size_t r = 0;
  // r counts positions across all callbacks, so it follows the row-major order that flat and
  // values use.
  detail::for_each_row<2>(c, 0, detail::row_count(c), [&](const int64_t* off, int64_t len, const int64_t* is) {
    for (int64_t q = 0; q < len; ++q, ++r) {
      if (r >= rows) return;
      int64_t base = off[0] + q * is[0];
      for (int64_t j = 0; j < p.k; ++j) {
        int64_t i = p.flat[r * p.k + j];
        if (put) {
          // Writes land in a's own storage in index order, so a repeated index within a row keeps
          // the last value written.
          dst_base[base + i * axis_stride] = values[r * value_row + j];
        } else {
          // Take output is dense in [lead..., k] order, matching flat's layout.
          dst_base[r * p.k + j] = src_base[base + i * axis_stride];
        }
      }
    }
  });
}

}  // namespace

// Result is built with the axis last and moved back, e.g. a [3,5,4], indices [3,2,4], axis 1 gives
// [3,4,2], then [3,2,4].
array take_along_axis(const array& a, const array& indices, int axis, StreamOrDevice s) {
  detail::OpGuard guard;
  check_valid(a, "take_along_axis");
  check_valid(indices, "take_along_axis");
  int ax = normalize_axis(axis, a.ndim(), "take_along_axis");
  AlongPlan p = along_plan(a, indices, ax, "take_along_axis");
  Shape out_shape = p.lead;
  out_shape.push_back(static_cast<ShapeElem>(p.k));
  array out = array::empty(out_shape, a.dtype());
  if (out.size() > 0) {
    // Selected by item size only, since elements are copied and never computed.
    MX_DISPATCH_SIZE(a.itemsize(), T, along_rows<T>(p, p.a.data<T>(), out.data<T>(), false, nullptr, 0));
  }
  out = moveaxis(out, -1, ax, s);
  if (recording()) [[unlikely]] record("take_along_axis", {&a, &indices}, out, std::vector<int64_t>{ax});
  return out;
}

array put_along_axis(const array& a, const array& indices, const array& values, int axis, StreamOrDevice s) {
  detail::OpGuard guard;
  check_valid(a, "put_along_axis");
  check_valid(indices, "put_along_axis");
  check_valid(values, "put_along_axis");
  int ax = normalize_axis(axis, a.ndim(), "put_along_axis");
  // out is its own buffer, and the plan is built on out so p.a views it and the writes land in
  // out, not in a.
  array out = detail::copy_contiguous(a);
  AlongPlan p = along_plan(out, indices, ax, "put_along_axis");
  // Leading axes may not broadcast past the array, since that would write one row of a more than
  // once, e.g. a [1,5] with indices [3,2] on axis 1 has lead 3 against 5/5=1 and throws; max
  // avoids dividing by zero when n is 0.
  if (shape_size(p.lead) != shape_size(Shape(out.shape().begin(), out.shape().end())) / std::max<int64_t>(p.n, 1)) {
    throw std::invalid_argument("[put_along_axis] Indices of shape " + shape_string(indices.shape()) +
                                " do not match the array " + shape_string(a.shape()) + ".");
  }
  // Values broadcast to the indices' shape (in the array's axis order), as
  // take_along_axis would return them.
  Shape target = p.lead;
  // The indices' broadcast shape in the array's axis order, e.g. lead [3], ax 1, k 2 gives [3,2].
  target.insert(target.begin() + ax, static_cast<ShapeElem>(p.k));
  bool fits = values.ndim() <= static_cast<int>(target.size());
  // Trailing-aligned broadcast check: each value dimension must be 1 or equal the target's.
  for (int i = 1; fits && i <= values.ndim(); ++i) {
    ShapeElem d = values.shape()[values.ndim() - i];
    fits = d == 1 || d == target[target.size() - i];
  }
  if (!fits) {
    throw std::invalid_argument("[put_along_axis] Values of shape " + shape_string(values.shape()) +
                                " cannot be broadcast to the indices' shape " + shape_string(target) +
                                " for the array " + shape_string(a.shape()) + ".");
  }
  // After moving the axis last and making it contiguous, row r's values start at r * k, which is
  // the value_row passed below.
  array v = contiguous(moveaxis(broadcast_to(astype(values, a.dtype(), s), target, s), ax, -1, s));
  if (v.size() > 0) {
    MX_DISPATCH_SIZE(a.itemsize(), T,
                     along_rows<T>(p, nullptr, p.a.data<T>(), true, v.data<T>(), static_cast<int64_t>(p.k)));
  }
  if (recording()) [[unlikely]] record("put_along_axis", {&a, &indices, &values}, out, std::vector<int64_t>{ax});
  return out;
}

namespace {

// none overwrites; the others combine the old value with the update.
enum class ScatterOp { none, add, prod, max, min };

// Reports a gather or scatter: inputs a, the index arrays, (updates); params the axes.
void record_indexed(const char* op, const array& a, const std::vector<array>& indices, const array* updates,
                    const array& out, const std::vector<int>& axes) {
  // Inputs are a, then each index array, then updates if any; the axes go as integer params.
  std::vector<const array*> inputs{&a};
  for (auto& i : indices) inputs.push_back(&i);
  if (updates) inputs.push_back(updates);
  std::vector<int64_t> params(axes.begin(), axes.end());
  // Calls the active recorder directly, so every caller checks recording() first.
  detail::active_recorder->record_with_params(op, inputs.data(), inputs.size(), out, params.data(), params.size());
}

// Per index position, the start offset (elements) of its slice in a.
struct Slices {
  // Broadcast shape of all the index arrays; one slice per position.
  Shape index_shape;
  // Element offset of each slice's start, summed over the indexed axes; axes without an index
  // start at 0.
  std::vector<int64_t> starts;
};

Slices slice_starts(const array& a, const std::vector<array>& indices, const std::vector<int>& axes,
                    const Shape& slice_sizes, const char* op) {
  // Each index array needs exactly one axis.
  if (indices.size() != axes.size()) {
    throw std::invalid_argument(std::string("[") + op + "] The number of index arrays (" +
                                std::to_string(indices.size()) + ") and axes (" + std::to_string(axes.size()) +
                                ") differ.");
  }
  if (static_cast<int>(slice_sizes.size()) != a.ndim()) {
    throw std::invalid_argument(std::string("[") + op + "] Slice sizes " + shape_string(slice_sizes) +
                                " must have one entry per dimension of " + shape_string(a.shape()) + ".");
  }
  for (int i = 0; i < a.ndim(); ++i) {
    // Each slice must fit its dimension, and 0 is allowed.
    if (slice_sizes[i] < 0 || slice_sizes[i] > a.shape()[i]) {
      throw std::invalid_argument(std::string("[") + op + "] Slice sizes " + shape_string(slice_sizes) +
                                  " exceed the array " + shape_string(a.shape()) + ".");
    }
  }
  Slices s;
  for (auto& idx : indices) s.index_shape = broadcast_shapes(s.index_shape, idx.shape());
  size_t count = shape_size(s.index_shape);
  s.starts.assign(count, 0);
  std::vector<bool> seen(a.ndim(), false);
  for (size_t k = 0; k < indices.size(); ++k) {
    int ax = normalize_axis(axes[k], a.ndim(), op);
    if (seen[ax]) throw std::invalid_argument(std::string("[") + op + "] Repeated axis.");
    seen[ax] = true;
    // Highest start plus one that keeps the slice inside the axis, e.g. axis 10 with slice 3 gives
    // limit 8, so starts 0..7.
    int64_t limit = a.shape()[ax] - slice_sizes[ax] + 1;
    if (limit <= 0 && count > 0) throw std::invalid_argument(std::string("[") + op + "] Cannot index an empty axis.");
    // Indices are wrapped against the full axis, then checked against limit, e.g. axis 10, slice
    // 3: -3 becomes 7 and passes, -1 becomes 9 and throws.
    auto v = read_indices(broadcast_to(indices[k], s.index_shape), a.shape()[ax], op);
    for (size_t p = 0; p < count; ++p) {
      if (v[p] >= limit) {
        throw std::invalid_argument(std::string("[") + op + "] Index " + std::to_string(v[p]) +
                                    " with a slice of " + std::to_string(slice_sizes[ax]) +
                                    " is out of bounds for an axis of size " + std::to_string(a.shape()[ax]) + ".");
      }
      // Offsets use the strides of the array passed in.
      s.starts[p] += v[p] * a.strides()[ax];
    }
  }
  return s;
}

// Walks shape over two strided operands, choosing the combine at compile time; non-plain ops
// combine in compute_t and cast back to T.
template <class T, ScatterOp kOp>
void apply_slice(T* dst, const Strides& dst_strides, const T* src, const Strides& src_strides, const Shape& shape) {
  const Strides* st[2] = {&dst_strides, &src_strides};
  auto c = detail::collapse<2>(shape, st);
  detail::for_each_row<2>(c, 0, detail::row_count(c), [&](const int64_t* off, int64_t n, const int64_t* is) {
    T* d = dst + off[0];
    const T* s = src + off[1];
    for (int64_t i = 0; i < n; ++i) {
      T& x = d[i * is[0]];
      T v = s[i * is[1]];
      if constexpr (kOp == ScatterOp::none) x = v;
      else {
        using C = detail::compute_t<T>;
        C cx = static_cast<C>(x), cv = static_cast<C>(v);
        if constexpr (kOp == ScatterOp::add) x = static_cast<T>(cx + cv);
        else if constexpr (kOp == ScatterOp::prod) x = static_cast<T>(cx * cv);
        else if constexpr (kOp == ScatterOp::max) x = static_cast<T>(cv > cx ? cv : cx);
        else x = static_cast<T>(cv < cx ? cv : cx);
      }
    }
  });
}

template <ScatterOp kOp>
array scatter_impl(const array& a, const std::vector<array>& indices, const array& updates,
                   const std::vector<int>& axes, const char* op) {
  detail::OpGuard guard;
  check_valid(a, op);
  check_valid(updates, op);
  Shape index_shape;
  for (auto& idx : indices) index_shape = broadcast_shapes(index_shape, idx.shape());
  // Updates have the index dimensions first, then one slice with as many dimensions as a.
  int ni = static_cast<int>(index_shape.size());
  if (updates.ndim() != ni + a.ndim()) {
    throw std::invalid_argument(std::string("[") + op + "] Updates of shape " + shape_string(updates.shape()) +
                                " must have the index dimensions " + shape_string(index_shape) +
                                " followed by one slice of " + std::to_string(a.ndim()) + " dimensions.");
  }
  // Example: a [10,4], one index array [3] on axis 0, updates [3,2,4] gives slice [2,4], so each
  // index picks a start row and two rows are updated.
  Shape slice_shape(updates.shape().begin() + ni, updates.shape().end());
  Slices s = slice_starts(a, indices, axes, slice_shape, op);
  Shape upd_shape = s.index_shape;
  for (auto d : slice_shape) upd_shape.push_back(d);
  // Cast, broadcast and made contiguous, so slice p starts at p * slice_elems.
  array upd = contiguous(broadcast_to(astype(updates, a.dtype()), upd_shape));
  array out = detail::copy_contiguous(a);
  size_t slice_elems = shape_size(slice_shape);
  Strides slice_src = row_major_strides(slice_shape);
  // Slices are applied one after another in index order, so with overlaps or repeated indices none
  // keeps the last slice while add, prod, max and min combine all of them.
  MX_DISPATCH_REAL(a.dtype(), T, op, {
    T* o = out.data<T>();
    const T* u = upd.data<T>();
    for (size_t p = 0; p < s.starts.size(); ++p) {
      apply_slice<T, kOp>(o + s.starts[p], out.strides(), u + p * slice_elems, slice_src, slice_shape);
    }
  });
  if (recording()) [[unlikely]] record_indexed(op, a, indices, &updates, out, axes);
  return out;
}

}  // namespace

array gather(const array& a, const std::vector<array>& indices, const std::vector<int>& axes,
             const Shape& slice_sizes, StreamOrDevice) {
  detail::OpGuard guard;
  check_valid(a, "gather");
  // Made contiguous so the offsets slice_starts computes from its strides match the pointer read
  // below.
  array src = contiguous(a);
  Slices s = slice_starts(src, indices, axes, slice_sizes, "gather");
  Shape out_shape = s.index_shape;
  for (auto d : slice_sizes) out_shape.push_back(d);
  array out = array::empty(out_shape, a.dtype());
  size_t slice_elems = shape_size(slice_sizes);
  if (out.size() == 0) return out;
  // Recorded before the data is filled in; the zero-size case above returns without recording.
  if (recording()) [[unlikely]] record_indexed("gather", a, indices, nullptr, out, axes);
  // Row-major strides place each slice as a dense block of slice_elems.
  Strides dst = row_major_strides(slice_sizes);
  MX_DISPATCH_SIZE(a.itemsize(), T, {
    const T* in = src.data<T>();
    T* o = out.data<T>();
    detail::parallel_for(s.starts.size(), slice_elems, [&](size_t b, size_t e) {
      // Each position writes its own output block, so the parallel chunks never overlap.
      for (size_t p = b; p < e; ++p) {
        // Copy the slice at starts[p] (a's strides) to a dense block.
        apply_slice<T, ScatterOp::none>(o + p * slice_elems, dst, in + s.starts[p], src.strides(), slice_sizes);
      }
    });
  });
  return out;
}

// Single-axis form of gather.
array gather(const array& a, const array& indices, int axis, const Shape& slice_sizes, StreamOrDevice s) {
  return gather(a, std::vector<array>{indices}, std::vector<int>{axis}, slice_sizes, s);
}

array scatter(const array& a, const std::vector<array>& indices, const array& updates, const std::vector<int>& axes,
              StreamOrDevice) {
  // Only the plain scatter refuses complex64 here, before dispatch.
  if (a.dtype() == complex64) throw std::invalid_argument("[scatter] Not supported for complex64.");
  return scatter_impl<ScatterOp::none>(a, indices, updates, axes, "scatter");
}
// Single-axis form of scatter.
array scatter(const array& a, const array& indices, const array& updates, int axis, StreamOrDevice s) {
  return scatter(a, std::vector<array>{indices}, updates, std::vector<int>{axis}, s);
}
// Repeated indices add up, since slices are applied in turn.
array scatter_add(const array& a, const std::vector<array>& indices, const array& updates,
                  const std::vector<int>& axes, StreamOrDevice) {
  return scatter_impl<ScatterOp::add>(a, indices, updates, axes, "scatter_add");
}
array scatter_add(const array& a, const array& indices, const array& updates, int axis, StreamOrDevice s) {
  return scatter_add(a, std::vector<array>{indices}, updates, std::vector<int>{axis}, s);
}
array scatter_prod(const array& a, const std::vector<array>& indices, const array& updates,
                   const std::vector<int>& axes, StreamOrDevice) {
  return scatter_impl<ScatterOp::prod>(a, indices, updates, axes, "scatter_prod");
}
array scatter_max(const array& a, const std::vector<array>& indices, const array& updates,
                  const std::vector<int>& axes, StreamOrDevice) {
  return scatter_impl<ScatterOp::max>(a, indices, updates, axes, "scatter_max");
}
array scatter_min(const array& a, const std::vector<array>& indices, const array& updates,
                  const std::vector<int>& axes, StreamOrDevice) {
  return scatter_impl<ScatterOp::min>(a, indices, updates, axes, "scatter_min");
}

}  // namespace mx
