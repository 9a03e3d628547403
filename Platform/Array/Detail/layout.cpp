/*
 * Formats shapes for error messages, derives contiguity flags from a shape and its strides, and
 * normalises negative axes. Array construction and views fill Flags with compute_flags; the
 * element-wise kernels check row_contiguous to choose flat loops.
 */
#include "Platform/Array/Detail/layout.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace mx::detail {

std::string shape_string(const Shape& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(shape[i]);
  }
  // A one-dimensional shape prints with a trailing comma, as in (5,); an empty shape prints ().
  if (shape.size() == 1) s += ",";
  return s + ")";
}

array::Flags compute_flags(const Shape& shape, const Strides& strides) {
  array::Flags f;
  int n = static_cast<int>(shape.size());
  int64_t acc = 1;
  bool row = true, col = true, any_zero = false;
  for (int i = n - 1; i >= 0; --i) {
    if (shape[i] == 0) any_zero = true;
    // Size-1 axes are skipped because their stride is never used. Shape (2,1,3) with strides
    // (3,99,1) is still row-contiguous.
    if (shape[i] != 1 && strides[i] != acc) row = false;
    acc *= shape[i];
  }
  acc = 1;
  for (int i = 0; i < n; ++i) {
    if (shape[i] != 1 && strides[i] != acc) col = false;
    acc *= shape[i];
  }
  // A zero-size array has no elements to place, so it counts as both row- and column-contiguous.
  if (any_zero) row = col = true;
  f.row_contiguous = row;
  f.col_contiguous = col;
  if (row || col) {
    f.contiguous = true;
    return f;
  }
  // Dense in some axis order: sort the non-unit axes by stride.
  SmallVector<int, 8> order;
  for (int i = 0; i < n; ++i)
    if (shape[i] != 1) order.push_back(i);
  // Catches permuted dense layouts. Shape (2,3,4) with strides (4,8,1) fails both checks, but
  // sorting by stride gives axes 2,0,1 with strides 1,4,8 = running products, so it is dense.
  std::sort(order.begin(), order.end(), [&](int a, int b) { return strides[a] < strides[b]; });
  acc = 1;
  bool dense = true;
  for (int ax : order) {
    if (strides[ax] != acc) {
      dense = false;
      break;
    }
    acc *= shape[ax];
  }
  f.contiguous = dense;
  return f;
}

int normalize_axis(int axis, int ndim, const char* op) {
  // With ndim 3, axis -1 becomes 2. The error message reports the axis as passed.
  int ax = axis < 0 ? axis + ndim : axis;
  if (ax < 0 || ax >= ndim) {
    throw std::invalid_argument(std::string("[") + op + "] Axis " + std::to_string(axis) +
                                " is out of bounds for an array with " + std::to_string(ndim) + " dimensions.");
  }
  return ax;
}

}  // namespace mx::detail
