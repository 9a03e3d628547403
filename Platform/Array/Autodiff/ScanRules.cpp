// Gradients of the scans (cumsum, cumprod, cummax, cummin) and of the
// value-returning sorts (sort, partition; topk is built on them).

#include "Platform/Array/Autodiff/Tape.h"
#include "Platform/Array/ops.h"

namespace mx::autodiff {

namespace {

using Grads = std::vector<array>;
using Cts = std::vector<array>;
using Needed = std::vector<bool>;

// Reverses the last axis.
array flip_last(const array& x) {
  int nd = x.ndim();
  Shape start(nd, 0), stop(x.shape().begin(), x.shape().end()), steps(nd, 1);
  start[nd - 1] = x.shape(-1) - 1;
  stop[nd - 1] = -x.shape(-1) - 1;
  steps[nd - 1] = -1;
  return slice(x, start, stop, steps);
}

array slice_last(const array& x, int begin, int end) {
  Shape start(x.ndim(), 0), stop(x.shape().begin(), x.shape().end());
  start.back() = begin;
  stop.back() = end;
  return slice(x, start, stop);
}

// Gradient of an inclusive forward product scan along the last axis.
// dx_j = E_j * R_j with E the exclusive product and R_j = g_j + x_{j+1} R_{j+1};
// without zeros in x this is cumsum(g * y, reverse) / x.
array cumprod_grad(const array& x, const array& g) {
  array y = cumprod(x, -1);
  if (all(not_equal(x, zeros({}, x.dtype()))).item<bool>()) {
    return divide(cumsum(multiply(g, y), -1, true), x);
  }
  int n = x.shape(-1);
  std::vector<array> r(static_cast<size_t>(n));
  r[n - 1] = slice_last(g, n - 1, n);
  for (int j = n - 2; j >= 0; --j) r[j] = add(slice_last(g, j, j + 1), multiply(slice_last(x, j + 1, j + 2), r[j + 1]));
  return multiply(cumprod(x, -1, false, false), concatenate(r, -1));
}

// Gradient of an inclusive forward running max/min along the last axis: each
// output's cotangent goes to where its value first appeared.
template <bool kMax>
array cumextreme_grad(const array& x, const array& g) {
  int n = x.shape(-1);
  array y = kMax ? cummax(x, -1) : cummin(x, -1);
  Shape head(x.shape().begin(), x.shape().end());
  head.back() = 1;
  array first = concatenate({ones(head, bool_), not_equal(slice_last(y, 1, n), slice_last(y, 0, n - 1))}, -1);
  array fresh = where(first, equal(x, y), array(false));
  array source = cummax(where(fresh, arange(0, n), array(0, int32)), -1);
  return add_along_axis(x.shape(), g.dtype(), source, g, -1);
}

enum class ScanKind { sum, prod, max, min };

// params: axis, reverse, inclusive. Every variant is turned into an inclusive
// forward scan on the last axis: reverse flips, exclusive shifts by one.
template <ScanKind kKind>
Grads scan_rule(const Node& n, const Cts& cts, const Needed&) {
  int ax = static_cast<int>(n.params[0]);
  bool reverse = n.params[1] != 0, inclusive = n.params[2] != 0;
  const array& g0 = cts[0];
  if constexpr (kKind == ScanKind::sum) return {cumsum(g0, ax, !reverse, inclusive)};
  array x = moveaxis(n.inputs[0], ax, -1);
  array g = moveaxis(g0, ax, -1);
  if (reverse) {
    x = flip_last(x);
    g = flip_last(g);
  }
  int len = x.shape(-1);
  auto inclusive_grad = [](const array& xs, const array& gs) {
    if constexpr (kKind == ScanKind::prod) return cumprod_grad(xs, gs);
    else return cumextreme_grad<kKind == ScanKind::max>(xs, gs);
  };
  array dx;
  if (len == 0) {
    dx = zeros(x.shape(), g.dtype());
  } else if (inclusive) {
    dx = inclusive_grad(x, g);
  } else {
    // y_0 is the scan's start value, y_j = scan(x_0..x_{j-1}).
    Shape last(x.shape().begin(), x.shape().end());
    last.back() = 1;
    array head = len > 1 ? inclusive_grad(slice_last(x, 0, len - 1), slice_last(g, 1, len)) : array();
    array tail = zeros(last, g.dtype());
    dx = head.valid() ? concatenate({head, tail}, -1) : tail;
  }
  if (reverse) dx = flip_last(dx);
  return {moveaxis(dx, -1, ax)};
}

// params: flattened (1) or along an axis (0), the axis, kth (partition).
template <bool kSort>
Grads sort_rule(const Node& n, const Cts& cts, const Needed&) {
  const array& a = n.inputs[0];
  bool flat = n.params[0] != 0;
  int ax = static_cast<int>(n.params[1]);
  int kth = static_cast<int>(n.params[2]);
  array x = flat ? reshape(a, {-1}) : a;
  array order = kSort ? argsort(x, ax) : argpartition(x, kth, ax);
  array g = reshape(cts[0], x.shape());
  return {reshape(add_along_axis(x.shape(), g.dtype(), order, g, ax), a.shape())};
}

}  // namespace

void add_scan_rules(RuleTable& t) {
  t.emplace("cumsum", scan_rule<ScanKind::sum>);
  t.emplace("cumprod", scan_rule<ScanKind::prod>);
  t.emplace("cummax", scan_rule<ScanKind::max>);
  t.emplace("cummin", scan_rule<ScanKind::min>);
  t.emplace("sort", sort_rule<true>);
  t.emplace("partition", sort_rule<false>);
}

}  // namespace mx::autodiff
