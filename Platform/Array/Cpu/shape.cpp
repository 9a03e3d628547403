// Shape ops: views where the layout allows, copies otherwise.

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/Detail/loops.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"

namespace mx {

using detail::normalize_axis;
using detail::shape_string;

namespace {

// Rejects an array handle that holds no array, naming the calling op in the message; every public
// entry point below calls this before it reads shape or strides.
void check_valid(const array& a, const char* op) {
  if (!a.valid()) throw std::invalid_argument(std::string("[") + op + "] Received an empty array handle.");
}

// Strides for viewing a as `shape` without a copy, when the layout allows it
// (each new dimension group maps onto old dimensions of uniform stride).
bool reshape_strides(const array& a, const Shape& shape, Strides& out) {
  // Old dims without size-1 ones.
  Shape os;
  // Size-1 dims are dropped because their stride never affects addressing, so they cannot block a
  // merge.
  Strides ost;
  for (int i = 0; i < a.ndim(); ++i) {
    if (a.shape()[i] != 1) {
      os.push_back(a.shape()[i]);
      ost.push_back(a.strides()[i]);
    }
  }
  // Each new size-1 dimension gets stride 1, since its stride is never used; these are filled at
  // the front here and after each group below.
  out.assign(shape.size(), 0);
  size_t oi = 0, ni = 0;
  size_t on = os.size(), nn = shape.size();
  while (ni < nn && shape[ni] == 1) out[ni++] = 1;
  // The caller guarantees equal, non-zero element counts, so each grouping loop ends with matching
  // products and never indexes past either shape.
  while (oi < on && ni < nn) {
    // Group old dims [oi, oj) and new dims [ni, nj) of equal element count.
    size_t oj = oi + 1, nj = ni + 1;
    int64_t op = os[oi], np = shape[ni];
    // The smaller running product is grown by the next dimension on its side until both sides
    // cover the same number of elements.
    while (op != np) {
      if (np < op) np *= shape[nj++];
      else op *= os[oj++];
    }
    // Merged old dims must nest exactly: each stride must equal the next stride times the next
    // size, as in row-major order.
    for (size_t k = oi; k + 1 < oj; ++k) {
      if (ost[k] != ost[k + 1] * os[k + 1]) return false;
    }
    // The innermost new dim takes the stride of the innermost old dim in the group, and each outer
    // one multiplies by the size inside it.
    out[nj - 1] = ost[oj - 1];
    for (size_t k = nj - 1; k > ni; --k) out[k - 1] = out[k] * shape[k];
    oi = oj;
    ni = nj;
    while (ni < nn && shape[ni] == 1) out[ni++] = 1;
  }
  return true;
}

}  // namespace

// Resolves at most one -1, checks that the element count is unchanged, then returns a view when it
// can and a copy otherwise. Example: for 24 elements, [2,-1,3] has known=6 and becomes [2,4,3].
array reshape(const array& a, Shape shape, StreamOrDevice) {
  detail::OpGuard guard;
  check_valid(a, "reshape");
  int infer = -1;
  size_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) throw std::invalid_argument("[reshape] Can infer only one dimension.");
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      throw std::invalid_argument("[reshape] Invalid size " + std::to_string(shape[i]) + " in shape " +
                                  shape_string(shape) + ".");
    } else {
      known *= static_cast<size_t>(shape[i]);
    }
  }
  if (infer >= 0) {
    // known is 0 when a listed dim is 0, for example [0,-1], so no size can be inferred.
    if (known == 0 || a.size() % known != 0) {
      throw std::invalid_argument("[reshape] Cannot infer the shape " + shape_string(shape) + " for an array of size " +
                                  std::to_string(a.size()) + ".");
    }
    shape[infer] = static_cast<ShapeElem>(a.size() / known);
    // After inference the product equals a.size() by construction, so the check below only catches
    // shapes without a -1.
    known = a.size();
  }
  if (known != a.size()) {
    throw std::invalid_argument("[reshape] Cannot reshape an array of shape " + shape_string(a.shape()) +
                                " into shape " + shape_string(shape) + ".");
  }
  array out;
  Strides st;
  // A row-contiguous input can always take fresh row-major strides for any shape of the same size.
  if (a.flags().row_contiguous) {
    st = row_major_strides(shape);
    out = array::view(a, std::move(shape), std::move(st), a.offset());
  } else if (a.size() > 0 && reshape_strides(a, shape, st)) {
    out = array::view(a, std::move(shape), std::move(st), a.offset());
  } else {
    // The copy is dense and starts at offset 0, so row-major strides address it correctly.
    array c = detail::copy_contiguous(a);
    st = row_major_strides(shape);
    out = array::view(c, std::move(shape), std::move(st), 0);
  }
  record("reshape", {&a}, out);
  return out;
}

// Merges axes start_axis through end_axis, both inclusive and possibly negative, into one axis.
// Example: [2,3,4] with 1 and 2 gives [2,12]. A 0-d array becomes shape [1].
array flatten(const array& a, int start_axis, int end_axis, StreamOrDevice s) {
  check_valid(a, "flatten");
  int nd = a.ndim();
  if (nd == 0) return reshape(a, {1}, s);
  int st = normalize_axis(start_axis, nd, "flatten");
  int en = normalize_axis(end_axis, nd, "flatten");
  if (st > en) throw std::invalid_argument("[flatten] start_axis must not come after end_axis.");
  Shape shape;
  for (int i = 0; i < st; ++i) shape.push_back(a.shape()[i]);
  int64_t m = 1;
  for (int i = st; i <= en; ++i) m *= a.shape()[i];
  shape.push_back(static_cast<ShapeElem>(m));
  for (int i = en + 1; i < nd; ++i) shape.push_back(a.shape()[i]);
  return reshape(a, std::move(shape), s);
}

array flatten(const array& a, StreamOrDevice s) { return flatten(a, 0, -1, s); }

// Replaces axis with the dims in shape, of which at most one may be -1. Example: axis 1 of [2,12]
// into [3,-1] gives [2,3,4].
array unflatten(const array& a, int axis, Shape shape, StreamOrDevice s) {
  check_valid(a, "unflatten");
  int ax = normalize_axis(axis, a.ndim(), "unflatten");
  if (shape.empty()) throw std::invalid_argument("[unflatten] The shape must not be empty.");
  Shape out;
  for (int i = 0; i < ax; ++i) out.push_back(a.shape()[i]);
  for (auto d : shape) out.push_back(d);
  for (int i = ax + 1; i < a.ndim(); ++i) out.push_back(a.shape()[i]);
  // The unflattened group must cover exactly the axis.
  int64_t known = 1;
  int infer = 0;
  for (auto d : shape) {
    if (d == -1) ++infer;
    else known *= d;
  }
  // This rejects two or more -1 entries, and a fully given group whose product is not the axis
  // size.
  if ((infer == 0 && known != a.shape()[ax]) || infer > 1) {
    throw std::invalid_argument("[unflatten] Cannot unflatten axis " + std::to_string(axis) + " of size " +
                                std::to_string(a.shape()[ax]) + " into " + shape_string(shape) + ".");
  }
  if (infer == 1) {
    if (known == 0 || a.shape()[ax] % known) {
      throw std::invalid_argument("[unflatten] Cannot unflatten axis of size " + std::to_string(a.shape()[ax]) +
                                  " into " + shape_string(shape) + ".");
    }
    // Only the slots taken from shape can hold -1, because the copied dims of a are never
    // negative.
    for (size_t i = ax; i < ax + shape.size(); ++i)
      if (out[i] == -1) out[i] = static_cast<ShapeElem>(a.shape()[ax] / known);
  }
  return reshape(a, std::move(out), s);
}

// Returns a view with the listed size-1 axes removed and the other strides unchanged. Listing an
// axis twice is accepted, because it only sets the same flag again.
array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice) {
  detail::OpGuard guard;
  check_valid(a, "squeeze");
  int nd = a.ndim();
  SmallVector<bool, 8> drop(nd, false);
  for (int ax : axes) {
    int n = normalize_axis(ax, nd, "squeeze");
    if (a.shape()[n] != 1) {
      throw std::invalid_argument("[squeeze] Cannot squeeze axis " + std::to_string(ax) + " of size " +
                                  std::to_string(a.shape()[n]) + ".");
    }
    drop[n] = true;
  }
  Shape shape;
  Strides strides;
  for (int i = 0; i < nd; ++i) {
    if (!drop[i]) {
      shape.push_back(a.shape()[i]);
      strides.push_back(a.strides()[i]);
    }
  }
  array out = array::view(a, std::move(shape), std::move(strides), a.offset());
  record("reshape", {&a}, out);
  return out;
}

array squeeze(const array& a, int axis, StreamOrDevice s) { return squeeze(a, std::vector<int>{axis}, s); }

// With no axes given, every size-1 axis is removed; a shape with none of them comes back as an
// equal view.
array squeeze(const array& a, StreamOrDevice s) {
  check_valid(a, "squeeze");
  std::vector<int> axes;
  for (int i = 0; i < a.ndim(); ++i)
    if (a.shape()[i] == 1) axes.push_back(i);
  return squeeze(a, axes, s);
}

// Axes are normalized against the output rank, so -1 puts the new axis last. The result is always
// a view.
array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice) {
  detail::OpGuard guard;
  check_valid(a, "expand_dims");
  int out_nd = a.ndim() + static_cast<int>(axes.size());
  SmallVector<bool, 8> added(out_nd, false);
  for (int ax : axes) {
    int n = normalize_axis(ax, out_nd, "expand_dims");
    if (added[n]) throw std::invalid_argument("[expand_dims] Repeated axis " + std::to_string(ax) + ".");
    added[n] = true;
  }
  Shape shape;
  Strides strides;
  int src = 0;
  for (int i = 0; i < out_nd; ++i) {
    if (added[i]) {
      shape.push_back(1);
      // An inserted axis takes the stride of the next source dim times its size, and 1 after the
      // last one. Example: [3,4] with strides [4,1] and axis 0 gives strides [12,4,1]; axis 2
      // gives [4,1,1].
      strides.push_back(src < a.ndim() ? a.strides()[src] * a.shape()[src] : 1);
    } else {
      shape.push_back(a.shape()[src]);
      strides.push_back(a.strides()[src]);
      ++src;
    }
  }
  array out = array::view(a, std::move(shape), std::move(strides), a.offset());
  record("reshape", {&a}, out);
  return out;
}

array expand_dims(const array& a, int axis, StreamOrDevice s) { return expand_dims(a, std::vector<int>{axis}, s); }

namespace {

// Shape, strides and element offset of a strided view of the source array.
struct SliceSpec {
  Shape shape;
  Strides strides;
  int64_t offset;
};

// Resolves Python-style start, stop and step per axis. Negative indices count from the end, and
// the results are clamped into range. Example: n=10, start 2, stop 9, step 3 gives len (7+2)/3=3,
// that is elements 2, 5 and 8.
SliceSpec slice_spec(const array& a, const Shape& start, const Shape& stop, const Shape& steps, const char* op) {
  int nd = a.ndim();
  if (static_cast<int>(start.size()) != nd || static_cast<int>(stop.size()) != nd ||
      static_cast<int>(steps.size()) != nd) {
    throw std::invalid_argument(std::string("[") + op + "] Invalid number of indices or strides for array with " +
                                std::to_string(nd) + " dimensions.");
  }
  SliceSpec sp;
  sp.offset = a.offset();
  for (int i = 0; i < nd; ++i) {
    int64_t n = a.shape()[i];
    int64_t step = steps[i];
    if (step == 0) throw std::invalid_argument(std::string("[") + op + "] Slice step cannot be 0.");
    int64_t b = start[i], e = stop[i];
    int64_t len;
    if (step > 0) {
      if (b < 0) b += n;
      if (e < 0) e += n;
      b = std::clamp<int64_t>(b, 0, n);
      e = std::clamp<int64_t>(e, 0, n);
      len = e > b ? (e - b + step - 1) / step : 0;
    } else {
      if (b < 0) b += n;
      if (e < 0) e += n;
      // For a negative step, -1 is a valid clamped stop meaning "through element 0". Example:
      // n=10, start 9, stop -11, step -2 gives b=9, e=-1, len 5, that is elements 9, 7, 5, 3 and
      // 1.
      b = std::clamp<int64_t>(b, -1, n - 1);
      e = std::clamp<int64_t>(e, -1, n - 1);
      len = b > e ? (b - e + (-step) - 1) / (-step) : 0;
    }
    sp.shape.push_back(static_cast<ShapeElem>(len));
    // A negative step gives a negative stride, so the view walks backwards from b.
    sp.strides.push_back(a.strides()[i] * step);
    // The offset only moves for non-empty axes, since a clamped b may equal n and lie past the
    // last element.
    if (len > 0) sp.offset += b * a.strides()[i];
  }
  return sp;
}

// Step 1 on each of n axes, for the overloads that take no steps.
Shape unit_steps(size_t n) { return Shape(n, 1); }

}  // namespace

// Returns a view; no data is copied. When recording, the params are start, then stop, then steps,
// concatenated in that order.
array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice) {
  detail::OpGuard guard;
  check_valid(a, "slice");
  SliceSpec sp = slice_spec(a, start, stop, strides, "slice");
  array out = array::view(a, std::move(sp.shape), std::move(sp.strides), sp.offset);
  if (recording()) [[unlikely]] {
    std::vector<int64_t> params(start.begin(), start.end());
    params.insert(params.end(), stop.begin(), stop.end());
    params.insert(params.end(), strides.begin(), strides.end());
    record("slice", {&a}, out, params);
  }
  return out;
}

array slice(const array& a, Shape start, Shape stop, StreamOrDevice s) {
  Shape st = unit_steps(start.size());
  return slice(a, std::move(start), std::move(stop), std::move(st), s);
}

namespace {

// Writes update into the slice region of dst, which shares dst's buffer, and returns dst. The
// update is cast to dst's dtype and broadcast to the slice shape. An invalid_argument from either
// step is replaced by a size-mismatch message.
array slice_update_into(array dst, const array& update, const Shape& start, const Shape& stop, const Shape& steps) {
  SliceSpec sp = slice_spec(dst, start, stop, steps, "slice_update");
  array region = array::view(dst, sp.shape, sp.strides, sp.offset);
  array upd;
  try {
    upd = broadcast_to(astype(update, dst.dtype()), sp.shape);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("[slice_update] An update of shape " + shape_string(update.shape()) +
                                " does not fit a slice of shape " + shape_string(sp.shape) + ".");
  }
  detail::copy_into(upd, region);
  return dst;
}

}  // namespace

// Copies src first, so src itself is never modified.
array slice_update(const array& src, const array& update, Shape start, Shape stop, Shape strides, StreamOrDevice) {
  detail::OpGuard guard;
  check_valid(src, "slice_update");
  array out = slice_update_into(detail::copy_contiguous(src), update, start, stop, strides);
  if (recording()) [[unlikely]] {
    std::vector<int64_t> params(start.begin(), start.end());
    params.insert(params.end(), stop.begin(), stop.end());
    params.insert(params.end(), strides.begin(), strides.end());
    record("slice_update", {&src, &update}, out, params);
  }
  return out;
}

array slice_update(const array& src, const array& update, Shape start, Shape stop, StreamOrDevice s) {
  Shape st = unit_steps(start.size());
  return slice_update(src, update, std::move(start), std::move(stop), std::move(st), s);
}

// While recording, this defers to the copying overload.
array slice_update(array&& src, const array& update, Shape start, Shape stop, Shape strides, StreamOrDevice) {
  check_valid(src, "slice_update");
  if (recording()) [[unlikely]] return slice_update(static_cast<const array&>(src), update, start, stop, strides);
  // Nobody else sees src's buffer: write in place (no copy per decoded token).
  // Only a dense layout qualifies: a broadcast or overlapping view would make
  // one write land in several elements.
  if (src.is_donatable() && src.flags().contiguous) {
    array dst = std::move(src);
    return slice_update_into(std::move(dst), update, start, stop, strides);
  }
  // A src that cannot be written in place is copied, just as in the const overload.
  return slice_update_into(detail::copy_contiguous(src), update, start, stop, strides);
}

array slice_update(array&& src, const array& update, Shape start, Shape stop, StreamOrDevice s) {
  Shape st = unit_steps(start.size());
  return slice_update(std::move(src), update, std::move(start), std::move(stop), std::move(st), s);
}

// Returns indices.size()+1 pieces. Each cut may be negative and is clamped into [previous cut, n],
// so the pieces never overlap. Example: n=10 with {3,-2} gives [0,3), [3,8) and [8,10); {5,2}
// gives an empty second piece.
std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s) {
  check_valid(a, "split");
  int ax = normalize_axis(axis, a.ndim(), "split");
  std::vector<array> out;
  Shape start(a.ndim(), 0);
  Shape stop(a.shape().begin(), a.shape().end());
  int prev = 0;
  int n = a.shape()[ax];
  for (size_t i = 0; i <= indices.size(); ++i) {
    int next = i < indices.size() ? indices[i] : n;
    if (next < 0) next += n;
    next = std::clamp(next, prev, n);
    start[ax] = prev;
    stop[ax] = next;
    // Each piece is a view made by slice.
    out.push_back(slice(a, start, stop, s));
    prev = next;
  }
  return out;
}

std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s) { return split(a, indices, 0, s); }

// Equal parts need num_splits to divide the axis. Example: n=12 and 3 parts give cuts {4,8}.
std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s) {
  check_valid(a, "split");
  int ax = normalize_axis(axis, a.ndim(), "split");
  int n = a.shape()[ax];
  if (num_splits <= 0 || n % num_splits != 0) {
    throw std::invalid_argument("[split] Array of size " + std::to_string(n) + " on axis " + std::to_string(axis) +
                                " cannot be split into " + std::to_string(num_splits) + " equal parts.");
  }
  Shape idx;
  for (int i = 1; i < num_splits; ++i) idx.push_back(i * (n / num_splits));
  return split(a, idx, ax, s);
}

std::vector<array> split(const array& a, int num_splits, StreamOrDevice s) { return split(a, num_splits, 0, s); }

// All inputs must agree on every axis except axis. The result dtype is promoted across all inputs,
// and each input is copied, after casting, into its own region of a new array.
array concatenate(std::vector<array> arrays, int axis, StreamOrDevice) {
  detail::OpGuard guard;
  if (arrays.empty()) throw std::invalid_argument("[concatenate] No arrays provided.");
  for (auto& x : arrays) check_valid(x, "concatenate");
  int nd = arrays[0].ndim();
  if (nd == 0) throw std::invalid_argument("[concatenate] Scalars cannot be concatenated.");
  int ax = normalize_axis(axis, nd, "concatenate");
  Dtype dt = arrays[0].dtype();
  // shape[ax] is reset and then summed over the inputs in the loop below.
  Shape shape = arrays[0].shape();
  shape[ax] = 0;
  for (auto& x : arrays) {
    bool ok = x.ndim() == nd;
    for (int i = 0; ok && i < nd; ++i)
      if (i != ax && x.shape()[i] != arrays[0].shape()[i]) ok = false;
    if (!ok) {
      throw std::invalid_argument("[concatenate] All arrays must have the same shape except on the axis; got " +
                                  shape_string(arrays[0].shape()) + " and " + shape_string(x.shape()) + ".");
    }
    dt = promote_types(dt, x.dtype());
    shape[ax] += x.shape()[ax];
  }
  array out = array::empty(shape, dt);
  int64_t offset = 0;
  for (auto& x : arrays) {
    Shape part = shape;
    part[ax] = x.shape()[ax];
    // The region uses out's strides and starts offset elements in. Each input moves the start by
    // its extent times out's stride on axis.
    array region = array::view(out, part, out.strides(), offset);
    detail::copy_into(astype(x, dt), region);
    offset += static_cast<int64_t>(x.shape()[ax]) * out.strides()[ax];
  }
  if (recording()) [[unlikely]] {
    std::vector<const array*> inputs;
    for (auto& x : arrays) inputs.push_back(&x);
    int64_t param = ax;
    // The axis is passed as the only param, after normalization, so it is never negative.
    detail::active_recorder->record_with_params("concatenate", inputs.data(), inputs.size(), out, &param, 1);
  }
  return out;
}

// Flattens every input, then joins them along axis 0.
array concatenate(std::vector<array> arrays, StreamOrDevice s) {
  for (auto& x : arrays) x = flatten(x, s);
  return concatenate(std::move(arrays), 0, s);
}

// Every input must have exactly the same shape. Each gets a new size-1 axis at axis, and
// concatenation then joins along that axis. Example: three [2,3] arrays along axis 0 give [3,2,3].
array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s) {
  if (arrays.empty()) throw std::invalid_argument("[stack] No arrays provided.");
  std::vector<array> expanded;
  expanded.reserve(arrays.size());
  for (auto& x : arrays) {
    check_valid(x, "stack");
    if (x.shape() != arrays[0].shape()) {
      throw std::invalid_argument("[stack] All arrays must have the same shape; got " + shape_string(arrays[0].shape()) +
                                  " and " + shape_string(x.shape()) + ".");
    }
    expanded.push_back(expand_dims(x, axis, s));
  }
  return concatenate(std::move(expanded), axis < 0 ? axis : axis, s);
}

array stack(const std::vector<array>& arrays, StreamOrDevice s) { return stack(arrays, 0, s); }

// Puts each element repeats times in a row along axis. Example: [2,3] with 2 on axis 1 goes to
// [2,3,1], is broadcast to [2,3,2], copied, and reshaped to [2,6]. A repeats of 0 gives a
// zero-length axis.
array repeat(const array& arr, int repeats, int axis, StreamOrDevice s) {
  check_valid(arr, "repeat");
  if (repeats < 0) throw std::invalid_argument("[repeat] Number of repeats cannot be negative.");
  int ax = normalize_axis(axis, arr.ndim(), "repeat");
  array x = expand_dims(arr, ax + 1, s);
  Shape b = x.shape();
  b[ax + 1] = repeats;
  Shape out = arr.shape();
  out[ax] *= repeats;
  // copy materializes the stride-0 broadcast view into its own buffer before the two axes are
  // merged.
  return reshape(copy(broadcast_to(x, b, s)), out, s);
}

// Without an axis, the array is flattened first, so the result is 1-D.
array repeat(const array& arr, int repeats, StreamOrDevice s) { return repeat(flatten(arr, s), repeats, 0, s); }

// Shape and reps are padded with leading 1s to equal length. Each dim d with rep r becomes the
// pair (1,d) broadcast to (r,d), so whole blocks repeat. Example: [2,3] with {2} becomes
// [1,2,1,3], then [1,2,2,3], then [2,6].
array tile(const array& arr, std::vector<int> reps, StreamOrDevice s) {
  check_valid(arr, "tile");
  int nd = std::max<int>(arr.ndim(), static_cast<int>(reps.size()));
  Shape shape(nd - arr.ndim(), 1);
  for (auto d : arr.shape()) shape.push_back(d);
  while (static_cast<int>(reps.size()) < nd) reps.insert(reps.begin(), 1);
  Shape expanded, target, out;
  for (int i = 0; i < nd; ++i) {
    if (reps[i] < 0) throw std::invalid_argument("[tile] Repeats cannot be negative.");
    expanded.push_back(1);
    expanded.push_back(shape[i]);
    target.push_back(reps[i]);
    target.push_back(shape[i]);
    out.push_back(reps[i] * shape[i]);
  }
  array x = reshape(arr, expanded, s);
  return reshape(copy(broadcast_to(x, target, s)), out, s);
}

// Output dim i takes input axis axes[i], as a view. Axes are normalized in place, so the recorded
// params hold only non-negative axes.
array transpose(const array& a, std::vector<int> axes, StreamOrDevice) {
  detail::OpGuard guard;
  check_valid(a, "transpose");
  int nd = a.ndim();
  if (static_cast<int>(axes.size()) != nd) {
    throw std::invalid_argument("[transpose] Received " + std::to_string(axes.size()) +
                                " axes for an array with " + std::to_string(nd) + " dimensions.");
  }
  SmallVector<bool, 8> seen(nd, false);
  Shape shape;
  Strides strides;
  for (int& ax : axes) {
    ax = normalize_axis(ax, nd, "transpose");
    if (seen[ax]) throw std::invalid_argument("[transpose] Repeated axis " + std::to_string(ax) + ".");
    seen[ax] = true;
    shape.push_back(a.shape()[ax]);
    strides.push_back(a.strides()[ax]);
  }
  array out = array::view(a, std::move(shape), std::move(strides), a.offset());
  if (recording()) [[unlikely]] record("transpose", {&a}, out, std::vector<int64_t>(axes.begin(), axes.end()));
  return out;
}

array transpose(const array& a, StreamOrDevice s) {
  std::vector<int> axes(a.ndim());
  // Filling through reverse iterators gives the reversed order, for example {2,1,0} for 3 dims.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, std::move(axes), s);
}

array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s) {
  check_valid(a, "swapaxes");
  int a1 = normalize_axis(axis1, a.ndim(), "swapaxes");
  int a2 = normalize_axis(axis2, a.ndim(), "swapaxes");
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  std::swap(axes[a1], axes[a2]);
  return transpose(a, std::move(axes), s);
}

// Removes source from the identity order and reinserts it at destination. Example: 4 dims, 0 to 2
// gives {1,2,0,3}.
array moveaxis(const array& a, int source, int destination, StreamOrDevice s) {
  check_valid(a, "moveaxis");
  int src = normalize_axis(source, a.ndim(), "moveaxis");
  int dst = normalize_axis(destination, a.ndim(), "moveaxis");
  std::vector<int> axes;
  for (int i = 0; i < a.ndim(); ++i)
    if (i != src) axes.push_back(i);
  axes.insert(axes.begin() + dst, src);
  return transpose(a, std::move(axes), s);
}

// Only constant mode is handled. The output is filled with the scalar pad_value, cast to a's
// dtype, and a is copied into a view placed low[i] elements in along each padded axis. Example:
// [2,3] with low 1 and high 2 on axis 1 gives [2,6], with start [0,1].
array pad(const array& a, const std::vector<int>& axes, const Shape& low, const Shape& high, const array& pad_value,
          const std::string& mode, StreamOrDevice s) {
  detail::OpGuard guard;
  check_valid(a, "pad");
  if (mode != "constant") throw std::invalid_argument("[pad] Unsupported mode \"" + mode + "\".");
  if (axes.size() != low.size() || axes.size() != high.size()) {
    throw std::invalid_argument("[pad] The number of axes and pad sizes must match.");
  }
  if (pad_value.size() != 1) throw std::invalid_argument("[pad] The pad value must be a scalar.");
  Shape out_shape = a.shape();
  Shape start(a.ndim(), 0);
  for (size_t i = 0; i < axes.size(); ++i) {
    int ax = normalize_axis(axes[i], a.ndim(), "pad");
    if (low[i] < 0 || high[i] < 0) throw std::invalid_argument("[pad] Pad sizes must be non-negative.");
    out_shape[ax] += low[i] + high[i];
    start[ax] = low[i];
  }
  array out = full(out_shape, astype(reshape(pad_value, {}, s), a.dtype()), a.dtype(), s);
  int64_t off = 0;
  for (int i = 0; i < a.ndim(); ++i) off += start[i] * out.strides()[i];
  array region = array::view(out, a.shape(), out.strides(), off);
  detail::copy_into(a, region);
  if (recording()) [[unlikely]] record("pad", {&a, &pad_value}, out, std::vector<int64_t>(start.begin(), start.end()));
  return out;
}

array pad(const array& a, const std::vector<std::pair<int, int>>& pad_width, const array& pad_value,
          const std::string& mode, StreamOrDevice s) {
  // One (low, high) pair applies to every axis; otherwise there must be exactly one pair per axis.
  if (pad_width.size() != 1 && static_cast<int>(pad_width.size()) != a.ndim()) {
    throw std::invalid_argument("[pad] Invalid number of pad widths for an array with " + std::to_string(a.ndim()) +
                                " dimensions.");
  }
  std::vector<int> axes;
  Shape low, high;
  for (int i = 0; i < a.ndim(); ++i) {
    auto w = pad_width.size() == 1 ? pad_width[0] : pad_width[i];
    axes.push_back(i);
    low.push_back(w.first);
    high.push_back(w.second);
  }
  return pad(a, axes, low, high, pad_value, mode, s);
}

array pad(const array& a, const std::pair<int, int>& pad_width, const array& pad_value, const std::string& mode,
          StreamOrDevice s) {
  return pad(a, std::vector<std::pair<int, int>>{pad_width}, pad_value, mode, s);
}

// A single width pads both sides of every axis by the same amount.
array pad(const array& a, int pad_width, const array& pad_value, const std::string& mode, StreamOrDevice s) {
  return pad(a, std::vector<std::pair<int, int>>{{pad_width, pad_width}}, pad_value, mode, s);
}

// Aligns the shapes from the right and treats missing leading dims as 1. Example: [3,1] and [4]
// are compared as [3,1] and [1,4], which gives [3,4].
Shape broadcast_shapes(const Shape& a, const Shape& b) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n, 1);
  for (size_t i = 0; i < n; ++i) {
    int da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da == db || db == 1) out[i] = da;
    else if (da == 1) out[i] = db;
    else {
      throw std::invalid_argument("[broadcast_shapes] Shapes " + shape_string(a) + " and " + shape_string(b) +
                                  " cannot be broadcast.");
    }
  }
  return out;
}

// An equal shape returns a itself, with nothing recorded.
array broadcast_to(const array& a, const Shape& shape, StreamOrDevice) {
  detail::OpGuard guard;
  check_valid(a, "broadcast_to");
  if (a.shape() == shape) return a;
  int nd = static_cast<int>(shape.size());
  if (a.ndim() > nd) {
    throw std::invalid_argument("[broadcast_to] Cannot broadcast shape " + shape_string(a.shape()) + " to " +
                                shape_string(shape) + ".");
  }
  // New leading dims and stretched size-1 dims get stride 0, so every index along them reads the
  // same element. Example: [3,1] with strides [1,1] to [2,3,4] gives strides [0,1,0].
  Strides strides(nd, 0);
  int lead = nd - a.ndim();
  for (int i = 0; i < a.ndim(); ++i) {
    int d = a.shape()[i];
    if (d == shape[lead + i]) strides[lead + i] = a.strides()[i];
    else if (d == 1) strides[lead + i] = 0;
    else {
      throw std::invalid_argument("[broadcast_to] Cannot broadcast shape " + shape_string(a.shape()) + " to " +
                                  shape_string(shape) + ".");
    }
  }
  array out = array::view(a, shape, std::move(strides), a.offset());
  record("broadcast_to", {&a}, out);
  return out;
}

std::vector<array> broadcast_arrays(const std::vector<array>& inputs, StreamOrDevice s) {
  Shape shape;
  // Folds the broadcast over every input, starting from the empty shape, which is compatible with
  // any shape.
  for (auto& x : inputs) shape = broadcast_shapes(shape, x.shape());
  std::vector<array> out;
  out.reserve(inputs.size());
  for (auto& x : inputs) out.push_back(broadcast_to(x, shape, s));
  return out;
}

// k is shift reduced into [0,n); for example shift -1 with n=5 gives 4. The last k elements move
// to the front: n=5, k=2 splits at 3 and gives order 3, 4, 0, 1, 2.
array roll(const array& a, int shift, int axis, StreamOrDevice s) {
  check_valid(a, "roll");
  int ax = normalize_axis(axis, a.ndim(), "roll");
  int n = a.shape()[ax];
  // A zero-length axis returns a unchanged, whereas a zero shift still returns a copy.
  if (n == 0) return a;
  int k = ((shift % n) + n) % n;
  if (k == 0) return copy(a, s);
  auto parts = split(a, Shape{n - k}, ax, s);
  return concatenate({parts[1], parts[0]}, ax, s);
}

// Rolls the flattened array, then restores the original shape.
array roll(const array& a, int shift, StreamOrDevice s) {
  return reshape(roll(flatten(a, s), shift, 0, s), a.shape(), s);
}

// Makes a dense version of a, so that strides and offset are read as element steps within that
// buffer.
array as_strided(array a, Shape shape, Strides strides, size_t offset, StreamOrDevice) {
  detail::OpGuard guard;
  check_valid(a, "as_strided");
  if (shape.size() != strides.size()) {
    throw std::invalid_argument("[as_strided] Shape " + shape_string(shape) + " and strides differ in length.");
  }
  array c = contiguous(a);
  if (shape_size(shape) > 0) {
    int64_t lo = static_cast<int64_t>(offset), hi = static_cast<int64_t>(offset);
    // Negative spans lower the lowest reachable element and positive spans raise the highest.
    // Example: shape [3,2], strides [1,1] and offset 0 reach 0 to 3, so at least 4 elements are
    // needed.
    for (size_t i = 0; i < shape.size(); ++i) {
      int64_t span = static_cast<int64_t>(shape[i] - 1) * strides[i];
      (span < 0 ? lo : hi) += span;
    }
    if (lo < 0 || hi >= static_cast<int64_t>(c.size())) {
      throw std::invalid_argument("[as_strided] Shape " + shape_string(shape) + " with the given strides and offset " +
                                  std::to_string(offset) + " reaches outside an array of " + std::to_string(c.size()) +
                                  " elements.");
    }
  }
  // The requested offset is added to c's own offset. An empty shape skips the bounds check above.
  array out = array::view(c, std::move(shape), std::move(strides), c.offset() + static_cast<int64_t>(offset));
  if (recording()) [[unlikely]] record("as_strided", {&a}, out, std::vector<int64_t>{static_cast<int64_t>(offset)});
  return out;
}

}  // namespace mx
