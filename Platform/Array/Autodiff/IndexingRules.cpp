// Gradients of the indexed reads and writes: slice_update, pad, as_strided,
// take_along_axis / put_along_axis, gather and the scatters. A write that
// lands where a later write of the same op lands again gets no gradient.

#include "Platform/Array/Autodiff/Tape.h"
#include "Platform/Array/ops.h"

namespace mx::autodiff {

namespace {

using Grads = std::vector<array>;
using Cts = std::vector<array>;
using Needed = std::vector<bool>;

// Slice bounds as recorded: start, stop, steps (one per dimension each).
struct Bounds {
  Shape start, stop, steps;
};

// params hold three consecutive blocks of nd values: starts, then stops, then steps. With nd = 2,
// params {0, 1, 4, 3, 1, 1} give start (0, 1), stop (4, 3) and steps (1, 1).
Bounds bounds_of(const Node& n, size_t nd) {
  Bounds b;
  for (size_t i = 0; i < nd; ++i) {
    b.start.push_back(static_cast<ShapeElem>(n.params[i]));
    b.stop.push_back(static_cast<ShapeElem>(n.params[nd + i]));
    b.steps.push_back(static_cast<ShapeElem>(n.params[2 * nd + i]));
  }
  return b;
}

std::vector<int> axes_of(const Node& n) { return std::vector<int>(n.params.begin(), n.params.end()); }

Grads slice_update_rule(const Node& n, const Cts& cts, const Needed& need) {
  const array& src = n.inputs[0];
  const array& update = n.inputs[1];
  Bounds b = bounds_of(n, static_cast<size_t>(src.ndim()));
  const array& g = cts[0];
  Grads out(2);
  // src's gradient is g with the written slice zeroed, since those src elements never reach the
  // output.
  if (need[0]) out[0] = slice_update(g, zeros({}, g.dtype()), b.start, b.stop, b.steps);
  // update's gradient is g read back at the slice. unbroadcast sums it where update was broadcast
  // in, so a scalar update gets the slice's total.
  if (need[1]) out[1] = unbroadcast(slice(g, b.start, b.stop, b.steps), update.shape());
  return out;
}

// params: the low pad of every dimension.
Grads pad_rule(const Node& n, const Cts& cts, const Needed& need) {
  const array& a = n.inputs[0];
  const array& g = cts[0];
  Shape start, stop;
  for (int i = 0; i < a.ndim(); ++i) {
    start.push_back(static_cast<ShapeElem>(n.params[static_cast<size_t>(i)]));
    stop.push_back(start.back() + a.shape(i));
  }
  Grads out(2);
  // The input sits at [low pad, low pad + size) in each dimension, so this slice is its cotangent.
  array inner = slice(g, start, stop);
  if (need[0]) out[0] = inner;
  // Input 1, the pad value, fills every other place, so its gradient is the total of g minus the
  // interior's total. An all-ones g of 5 elements around 3 inner ones gives 2.
  if (need[1]) out[1] = reshape(subtract(sum(g), sum(inner)), n.inputs[1].shape());
  return out;
}

// The output's element i reads a's row-major element offset + sum(i_k * stride_k).
Grads as_strided_rule(const Node& n, const Cts& cts, const Needed&) {
  const array& a = n.inputs[0];
  const array& y = n.outputs[0];
  int64_t total = static_cast<int64_t>(a.size());
  // Running the same view over arange(total), with params[0] as the offset, gives each output
  // element the flat index of the element of a that it reads.
  array positions = as_strided(arange(0.0, static_cast<double>(total), 1.0, int64), y.shape(), y.strides(),
                               static_cast<size_t>(n.params[0]));
  // scatter_add sums g into those flat indices, so an element read by several overlapping windows
  // gets all of their cotangents.
  array flat = scatter_add(zeros({static_cast<ShapeElem>(total)}, cts[0].dtype()), flatten(positions),
                           reshape(cts[0], {-1, 1}), 0);
  return {reshape(flat, a.shape())};
}

// True where an element of `indices` (along axis) is the last write to its place.
array last_writes_along(const Shape& target, const array& indices, int axis) {
  int ax = axis < 0 ? axis + indices.ndim() : axis;
  Shape pos_shape(indices.ndim(), 1);
  pos_shape[ax] = indices.shape(ax);
  array order = broadcast_to(reshape(arange(0, indices.shape(ax)), pos_shape), indices.shape());
  // Writing order through indices leaves, at each target place, the number of the write that
  // survives there. Places never written keep -1.
  array winner = put_along_axis(full(target, array(-1, int32)), indices, order, ax);
  // Reading back through the same indices marks only the surviving writes. For example, indices
  // (2, 2) give order (0, 1); winner[2] = 1 when the later write lands, so the mask is (false,
  // true).
  return equal(take_along_axis(winner, indices, ax), order);
}

Grads take_along_axis_rule(const Node& n, const Cts& cts, const Needed&) {
  const array& a = n.inputs[0];
  int ax = static_cast<int>(n.params[0]);
  // Reads may repeat, so add_along_axis sums g back into a's shape. The index input gets an empty
  // array.
  return {add_along_axis(a.shape(), cts[0].dtype(), n.inputs[1], cts[0], ax), array()};
}

Grads put_along_axis_rule(const Node& n, const Cts& cts, const Needed& need) {
  const array& a = n.inputs[0];
  const array& indices = n.inputs[1];
  const array& values = n.inputs[2];
  int ax = static_cast<int>(n.params[0]);
  const array& g = cts[0];
  Grads out(3);
  if (need[0]) out[0] = put_along_axis(g, indices, zeros(indices.shape(), g.dtype()), ax);
  if (need[2]) {
    array picked = take_along_axis(g, indices, ax);
    // A value that a later write to the same place overwrote gets zero.
    picked = where(last_writes_along(a.shape(), indices, ax), picked, zeros({}, g.dtype()));
    out[2] = unbroadcast(picked, values.shape());
  }
  return out;
}

// gather / scatter: inputs a, the index arrays, (updates); params: the axes.
std::vector<array> index_arrays(const Node& n, size_t count) {
  return std::vector<array>(n.inputs.begin() + 1, n.inputs.begin() + 1 + static_cast<std::ptrdiff_t>(count));
}

Grads gather_rule(const Node& n, const Cts& cts, const Needed&) {
  auto axes = axes_of(n);
  auto idx = index_arrays(n, axes.size());
  Grads out(n.inputs.size());
  // gather's gradient scatter_adds g into zeros shaped like a, so repeated indices accumulate. The
  // slots for the index inputs stay default.
  out[0] = scatter_add(zeros(n.inputs[0].shape(), cts[0].dtype()), idx, cts[0], axes);
  return out;
}

// The updates' cotangent: g read back at the slices the updates went to.
array updates_cotangent(const array& g, const std::vector<array>& idx, const std::vector<int>& axes,
                        const array& updates, bool last_only) {
  Shape index_shape;
  for (auto& i : idx) index_shape = broadcast_shapes(index_shape, i.shape());
  size_t ni = index_shape.size();
  // updates are shaped as the broadcast index shape followed by the slice shape, so the dimensions
  // after the first ni give slice_shape.
  Shape slice_shape(updates.shape().begin() + static_cast<std::ptrdiff_t>(ni), updates.shape().end());
  array picked = gather(g, idx, axes, slice_shape);
  if (last_only) {
    // Number every update position, scatter the numbers, and keep the ones that stayed.
    Shape full_shape = picked.shape();
    Shape order_shape = index_shape;
    for (size_t i = 0; i < slice_shape.size(); ++i) order_shape.push_back(1);
    array order = reshape(arange(0.0, static_cast<double>(shape_size(index_shape)), 1.0, int32), order_shape);
    array winner = scatter(full(g.shape(), array(-1, int32)), idx, broadcast_to(order, full_shape), axes);
    // kept is true only for the surviving update. If two updates numbered 0 and 1 go to the same
    // place, 1 is left there, so update 0 gets zero.
    array kept = equal(gather(winner, idx, axes, slice_shape), order);
    picked = where(kept, picked, zeros({}, g.dtype()));
  }
  return unbroadcast(picked, updates.shape());
}

template <bool kAdd>
Grads scatter_rule(const Node& n, const Cts& cts, const Needed& need) {
  auto axes = axes_of(n);
  auto idx = index_arrays(n, axes.size());
  const array& updates = n.inputs.back();
  const array& g = cts[0];
  Grads out(n.inputs.size());
  // Under scatter_add every value of a still reaches the output, so g passes through unchanged.
  // Plain scatter zeroes the overwritten slices by scattering zeros into g.
  if (need[0]) out[0] = kAdd ? g : scatter(g, idx, zeros(updates.shape(), g.dtype()), axes);
  // Only plain scatter drops the cotangent of writes overwritten by duplicates; under scatter_add
  // every update contributes.
  if (need.back()) out.back() = updates_cotangent(g, idx, axes, updates, !kAdd);
  return out;
}

// scatter_max / scatter_min: the cotangent of each place goes to the values
// (a's or the updates') equal to the result there, split evenly between ties.
Grads scatter_extreme_rule(const Node& n, const Cts& cts, const Needed& need) {
  auto axes = axes_of(n);
  auto idx = index_arrays(n, axes.size());
  const array& a = n.inputs[0];
  const array& updates = n.inputs.back();
  const array& y = n.outputs[0];
  const array& g = cts[0];
  Shape index_shape;
  for (auto& i : idx) index_shape = broadcast_shapes(index_shape, i.shape());
  Shape slice_shape(updates.shape().begin() + static_cast<std::ptrdiff_t>(index_shape.size()), updates.shape().end());
  Shape full_shape = index_shape;
  for (auto d : slice_shape) full_shape.push_back(d);
  array at = gather(y, idx, axes, slice_shape);
  array from_a = astype(equal(a, y), g.dtype());
  array from_u = astype(equal(broadcast_to(astype(updates, y.dtype()), full_shape), at), g.dtype());
  // count is how many values tie with the result at each place: a's own match plus each matching
  // update.
  array count = scatter_add(from_a, idx, from_u, axes);
  // Suppose a = 3 and updates 3 and 1 go into one place under scatter_max. Then y = 3 and count =
  // 2, so a and the first update each get g / 2. The floor of 1 keeps places with no match at zero
  // through the masks.
  array share = divide(g, maximum(count, array(1.0, g.dtype())));
  Grads out(n.inputs.size());
  if (need[0]) out[0] = multiply(share, from_a);
  if (need.back()) out.back() = unbroadcast(multiply(gather(share, idx, axes, slice_shape), from_u), updates.shape());
  return out;
}

}  // namespace

// Sums updates into zeros of target at indices along axis, so repeated indices accumulate. Every
// other dimension addresses itself by position.
array add_along_axis(const Shape& target, Dtype dtype, const array& indices, const array& updates, int axis) {
  const Shape& s = updates.shape();
  int nd = static_cast<int>(s.size());
  int ax = axis < 0 ? axis + nd : axis;
  Shape full_shape = s;
  full_shape[ax] = target[ax];
  std::vector<array> idx;
  std::vector<int> axes;
  for (int d = 0; d < nd; ++d) {
    axes.push_back(d);
    if (d == ax) {
      idx.push_back(broadcast_to(indices, s));
      continue;
    }
    Shape line(nd, 1);
    line[d] = s[d];
    idx.push_back(broadcast_to(reshape(arange(0, s[d]), line), s));
  }
  Shape upd_shape = s;
  // Appending nd ones makes each update element a one-element slice at its coordinates. This is
  // the index shape plus slice shape that scatter_add expects.
  for (int d = 0; d < nd; ++d) upd_shape.push_back(1);
  array r = scatter_add(zeros(full_shape, dtype), idx, reshape(updates, upd_shape), axes);
  return unbroadcast(r, target);
}

void add_indexing_rules(RuleTable& t) {
  t.emplace("slice_update", slice_update_rule);
  t.emplace("pad", pad_rule);
  t.emplace("as_strided", as_strided_rule);
  t.emplace("take_along_axis", take_along_axis_rule);
  t.emplace("put_along_axis", put_along_axis_rule);
  t.emplace("gather", gather_rule);
  t.emplace("scatter", scatter_rule<false>);
  t.emplace("scatter_add", scatter_rule<true>);
  t.emplace("scatter_max", scatter_extreme_rule);
  t.emplace("scatter_min", scatter_extreme_rule);
}

}  // namespace mx::autodiff
