// Gradients of the reductions and of softmax.

#include "Platform/Array/Autodiff/Tape.h"
#include "Platform/Array/ops.h"

namespace mx::autodiff {

namespace {

using Grads = std::vector<array>;
using Cts = std::vector<array>;
using Needed = std::vector<bool>;

// The input shape with the reduced axes (params after keepdims) kept as 1.
Shape kept_shape(const Node& n) {
  Shape s = n.inputs[0].shape();
  for (size_t i = 1; i < n.params.size(); ++i) s[static_cast<size_t>(n.params[i])] = 1;
  return s;
}

std::vector<int> axes_of(const Node& n) {
  std::vector<int> axes;
  for (size_t i = 1; i < n.params.size(); ++i) axes.push_back(static_cast<int>(n.params[i]));
  return axes;
}

Grads sum_rule(const Node& n, const Cts& cts, const Needed&) {
  return {broadcast_to(reshape(cts[0], kept_shape(n)), n.inputs[0].shape())};
}

Grads prod_rule(const Node& n, const Cts& cts, const Needed&) {
  const array& x = n.inputs[0];
  // d prod / d x_i = product of the others, computed without dividing by x_i.
  auto axes = axes_of(n);
  // Move the reduced axes last and flatten them.
  std::vector<int> order;
  std::vector<bool> reduced(static_cast<size_t>(x.ndim()), false);
  for (int a : axes) reduced[static_cast<size_t>(a)] = true;
  for (int i = 0; i < x.ndim(); ++i)
    if (!reduced[static_cast<size_t>(i)]) order.push_back(i);
  for (int a : axes) order.push_back(a);
  array moved = transpose(x, order);
  Shape lead(moved.shape().begin(), moved.shape().end() - static_cast<std::ptrdiff_t>(axes.size()));
  Shape flat_shape = lead;
  flat_shape.push_back(-1);
  array flat = reshape(moved, flat_shape);
  int last = flat.ndim() - 1;
  array before = cumprod(flat, last, false, false);
  array after = cumprod(flat, last, true, false);
  array others = multiply(before, after);
  array g = reshape(cts[0], lead.empty() ? Shape{} : lead);
  array gx = multiply(others, expand_dims(g, -1));
  array back = reshape(gx, moved.shape());
  std::vector<int> inverse(order.size());
  for (size_t i = 0; i < order.size(); ++i) inverse[static_cast<size_t>(order[i])] = static_cast<int>(i);
  return {transpose(back, inverse)};
}

// max/min: the cotangent goes to the extreme elements, shared evenly between ties.
Grads extreme_rule(const Node& n, const Cts& cts, const Needed&) {
  const array& x = n.inputs[0];
  Shape kept = kept_shape(n);
  array y = reshape(n.outputs[0], kept);
  array mask = astype(equal(x, y), x.dtype());
  array count = sum(mask, axes_of(n), true);
  return {multiply(divide(mask, count), reshape(cts[0], kept))};
}

Grads softmax_rule(const Node& n, const Cts& cts, const Needed&) {
  std::vector<int> axes(n.params.begin(), n.params.end());
  const array& y = n.outputs[0];
  const array& g = cts[0];
  return {multiply(y, subtract(g, sum(multiply(g, y), axes, true)))};
}

}  // namespace

void add_reduction_rules(RuleTable& t) {
  t.emplace("sum", sum_rule);
  t.emplace("prod", prod_rule);
  t.emplace("max", extreme_rule);
  t.emplace("min", extreme_rule);
  t.emplace("softmax", softmax_rule);
}

}  // namespace mx::autodiff
