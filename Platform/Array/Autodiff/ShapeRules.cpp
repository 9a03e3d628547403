// Gradients of the layout ops (reshape, transpose, slice, broadcast,
// concatenate) and of take.

#include "Platform/Array/Autodiff/Tape.h"
#include "Platform/Array/ops.h"

namespace mx::autodiff {

namespace {

using Grads = std::vector<array>;
using Cts = std::vector<array>;
using Needed = std::vector<bool>;

Grads reshape_rule(const Node& n, const Cts& cts, const Needed&) { return {reshape(cts[0], n.inputs[0].shape())}; }

// The params are the forward permutation, and the gradient applies its inverse: for params {2, 0,
// 1}, inverse[2] = 0, inverse[0] = 1 and inverse[1] = 2, giving {1, 2, 0}.
Grads transpose_rule(const Node& n, const Cts& cts, const Needed&) {
  std::vector<int> inverse(n.params.size());
  for (size_t i = 0; i < n.params.size(); ++i) inverse[static_cast<size_t>(n.params[i])] = static_cast<int>(i);
  return {transpose(cts[0], inverse)};
}

Grads slice_rule(const Node& n, const Cts& cts, const Needed&) {
  const array& x = n.inputs[0];
  size_t nd = static_cast<size_t>(x.ndim());
  Shape start, stop, steps;
  // The params hold nd starts, then nd stops, then nd steps.
  for (size_t i = 0; i < nd; ++i) {
    start.push_back(static_cast<ShapeElem>(n.params[i]));
    stop.push_back(static_cast<ShapeElem>(n.params[nd + i]));
    steps.push_back(static_cast<ShapeElem>(n.params[2 * nd + i]));
  }
  // Positions the forward slice skipped get zero gradient.
  return {slice_update(zeros_like(x), cts[0], start, stop, steps)};
}

Grads broadcast_to_rule(const Node& n, const Cts& cts, const Needed&) {
  return {unbroadcast(cts[0], n.inputs[0].shape())};
}

// The offset advances past every input, but only needed inputs get a slice. For example, with
// lengths 2 and 3 along the axis, the second input reads [2, 5) of the cotangent.
Grads concatenate_rule(const Node& n, const Cts& cts, const Needed& need) {
  int axis = static_cast<int>(n.params[0]);
  const array& g = cts[0];
  Grads out(n.inputs.size());
  Shape start(g.ndim(), 0);
  Shape stop(g.shape().begin(), g.shape().end());
  int offset = 0;
  for (size_t i = 0; i < n.inputs.size(); ++i) {
    int len = n.inputs[i].shape()[axis];
    if (need[i]) {
      start[axis] = offset;
      stop[axis] = offset + len;
      out[i] = slice(g, start, stop);
    }
    offset += len;
  }
  return out;
}

// take along one axis: the cotangent rows add back into the rows they came from.
Grads take_rule(const Node& n, const Cts& cts, const Needed&) {
  const array& a = n.inputs[0];
  const array& idx = n.inputs[1];
  int ax = static_cast<int>(n.params[0]);
  // The cotangent has a's shape with the axis replaced by the number of indices, so the indices
  // are used flattened.
  Shape rows_shape;
  for (int i = 0; i < ax; ++i) rows_shape.push_back(a.shape()[i]);
  rows_shape.push_back(static_cast<ShapeElem>(idx.size()));
  for (int i = ax + 1; i < a.ndim(); ++i) rows_shape.push_back(a.shape()[i]);
  array g = reshape(cts[0], rows_shape);
  array updates = expand_dims(moveaxis(g, ax, 0), ax + 1);
  // The index input gets no gradient, which is marked by an invalid array.
  return {scatter_add(zeros_like(a), flatten(idx), updates, ax), array()};
}

}  // namespace

void add_shape_rules(RuleTable& t) {
  t.emplace("reshape", reshape_rule);
  t.emplace("transpose", transpose_rule);
  t.emplace("slice", slice_rule);
  t.emplace("broadcast_to", broadcast_to_rule);
  t.emplace("concatenate", concatenate_rule);
  t.emplace("take", take_rule);
}

}  // namespace mx::autodiff
