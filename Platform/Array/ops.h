/*
 * Declares the array operations the layers build on, grouped as creation, shape, element-wise,
 * reductions, sorting, indexing, linear algebra and operators. Apart from the operators and
 * broadcast_shapes, each function ends with an optional StreamOrDevice that defaults to {}. Most
 * return an array; a few return a vector of arrays, a bool or a Shape. The normalisation,
 * recurrent, attention and resize layers lean mostly on reshape, transpose, slice, take, split,
 * stack, matmul, mean, var, rsqrt, where and the arithmetic operators.
 */
#pragma once
// Array operations with mlx's names, argument order and semantics. Every op
// computes when called; inputs of different types promote (weak scalars take
// the other operand's type), shapes broadcast from the right.

#include <optional>
#include <utility>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/stream.h"

namespace mx {

// ---- creation
array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice s = {});
// Stop is excluded, as in a half-open range: arange(0, 1, 0.25) gives 0, 0.25, 0.5, 0.75.
array arange(double start, double stop, double step, StreamOrDevice s = {});
array arange(double start, double stop, Dtype dtype, StreamOrDevice s = {});
array arange(double start, double stop, StreamOrDevice s = {});
array arange(double stop, Dtype dtype, StreamOrDevice s = {});
// The stop-only forms count from 0: arange(4) gives 0, 1, 2, 3.
array arange(double stop, StreamOrDevice s = {});
// Integer steps work the same way: arange(0, 6, 2) gives 0, 2, 4.
array arange(int start, int stop, int step, StreamOrDevice s = {});
array arange(int start, int stop, StreamOrDevice s = {});
array arange(int stop, StreamOrDevice s = {});
// Both ends are included and num counts the points: linspace(0, 1, 5) gives 0, 0.25, 0.5, 0.75, 1.
array linspace(double start, double stop, int num = 50, Dtype dtype = float32, StreamOrDevice s = {});
// The normalisation layers use this to compute in float32 and to hand results back in the caller's
// type.
array astype(array a, Dtype dtype, StreamOrDevice s = {});
// A view of a's elements (taken row-major) with the given shape, element
// strides and offset; every reachable element must lie inside a.
array as_strided(array a, Shape shape, Strides strides, size_t offset, StreamOrDevice s = {});
array copy(array a, StreamOrDevice s = {});
// vals is broadcast to shape; the templated forms below first wrap a scalar into an array and then
// call these.
array full(Shape shape, array vals, Dtype dtype, StreamOrDevice s = {});
array full(Shape shape, array vals, StreamOrDevice s = {});
template <class T>
array full(Shape shape, T val, Dtype dtype, StreamOrDevice s = {}) {
  // With a dtype the scalar is built directly in that type: full({n}, 1.0f, float32) in the
  // normalisation initialisers gives n ones.
  return full(std::move(shape), array(val, dtype), dtype, s);
}
template <class T>
array full(Shape shape, T val, StreamOrDevice s = {}) {
  // Without a dtype the element type comes from dtype_of<T>, so an int literal and a float literal
  // give different types.
  return full(std::move(shape), array(val, dtype_of<T>), s);
}
array zeros(const Shape& shape, Dtype dtype, StreamOrDevice s = {});
// Omitting the type gives float32, here and for ones below.
inline array zeros(const Shape& shape, StreamOrDevice s = {}) { return zeros(shape, float32, s); }
array zeros_like(const array& a, StreamOrDevice s = {});
array ones(const Shape& shape, Dtype dtype, StreamOrDevice s = {});
inline array ones(const Shape& shape, StreamOrDevice s = {}) { return ones(shape, float32, s); }
array ones_like(const array& a, StreamOrDevice s = {});
// The fill value is passed as a double whatever a's type.
array full_like(const array& a, double value, StreamOrDevice s = {});
array eye(int n, int m, int k, Dtype dtype, StreamOrDevice s = {});
// eye(n) and identity(n) build the same n x n matrix with ones on the main diagonal; in the full
// form k moves the diagonal, k = 1 being one above.
inline array eye(int n, Dtype dtype = float32, StreamOrDevice s = {}) { return eye(n, n, 0, dtype, s); }
inline array identity(int n, Dtype dtype = float32, StreamOrDevice s = {}) { return eye(n, n, 0, dtype, s); }
// Ones at and below the k-th diagonal.
array tri(int n, int m, int k, Dtype type, StreamOrDevice s = {});
// tri(3) gives rows 1 0 0, 1 1 0, 1 1 1; k = -1 leaves out the diagonal itself.
inline array tri(int n, Dtype type = float32, StreamOrDevice s = {}) { return tri(n, n, 0, type, s); }
// tril keeps x's entries at and below the k-th diagonal and zeroes the rest; triu keeps those at
// and above it.
array tril(array x, int k = 0, StreamOrDevice s = {});
array triu(array x, int k = 0, StreamOrDevice s = {});

// ---- shape
array reshape(const array& a, Shape shape, StreamOrDevice s = {});
// unflatten splits one axis into shape: [B, 12] on axis 1 with {3, 4} gives [B, 3, 4]; flatten
// from 1 to 2 turns it back into [B, 12]. Like reshape, which GroupNorm and attention call with
// one -1, neither changes the element order.
array unflatten(const array& a, int axis, Shape shape, StreamOrDevice s = {});
array flatten(const array& a, int start_axis, int end_axis = -1, StreamOrDevice s = {});
// Without axes the whole array becomes one axis.
array flatten(const array& a, StreamOrDevice s = {});
array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice s = {});
// Removes size-1 axes; the LSTM drops its length-1 step axis with the int form, and the bare form
// removes every size-1 axis.
array squeeze(const array& a, int axis, StreamOrDevice s = {});
array squeeze(const array& a, StreamOrDevice s = {});
array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice s = {});
// Inserts a size-1 axis: [3] at axis 0 gives [1, 3], and at axis 1 gives [3, 1].
array expand_dims(const array& a, int axis, StreamOrDevice s = {});
// Negative start/stop count from the end and are clamped; negative strides step backwards.
array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice s = {});
// Without strides, every axis steps by 1; the LSTM reads step t of [B, L, 4H] with start {0, t, 0}
// and stop {B, t + 1, 4H}.
array slice(const array& a, Shape start, Shape stop, StreamOrDevice s = {});
// Writes `update` (broadcast to the slice) into a copy of src. The rvalue
// forms write into src's own buffer when no other array shares it.
array slice_update(const array& src, const array& update, Shape start, Shape stop, Shape strides,
                   StreamOrDevice s = {});
// Without strides the update fills the box from start to stop.
array slice_update(const array& src, const array& update, Shape start, Shape stop, StreamOrDevice s = {});
array slice_update(array&& src, const array& update, Shape start, Shape stop, Shape strides, StreamOrDevice s = {});
// Passing std::move(src) selects the rvalue forms.
array slice_update(array&& src, const array& update, Shape start, Shape stop, StreamOrDevice s = {});
// Equal parts along axis: the LSTM splits its [..., 4H] gate array into four [..., H] blocks.
std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s = {});
std::vector<array> split(const array& a, int num_splits, StreamOrDevice s = {});
// The Shape form splits at the given positions: {2, 5} on length 7 gives pieces of 2, 3 and 2.
std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s = {});
std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s = {});
// concatenate joins along an existing axis, whose other sizes must match.
array concatenate(std::vector<array> arrays, int axis, StreamOrDevice s = {});
array concatenate(std::vector<array> arrays, StreamOrDevice s = {});
// stack adds a new axis: L arrays of [B, H] stacked at -2 give the LSTM's [B, L, H].
array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s = {});
array stack(const std::vector<array>& arrays, StreamOrDevice s = {});
// Repeats each element in place: [1, 2] with repeats 2 gives [1, 1, 2, 2].
array repeat(const array& arr, int repeats, int axis, StreamOrDevice s = {});
array repeat(const array& arr, int repeats, StreamOrDevice s = {});
// Repeats the whole array: [1, 2] with reps {2} gives [1, 2, 1, 2].
array tile(const array& arr, std::vector<int> reps, StreamOrDevice s = {});
// With axes, the output's axis i is a's axis axes[i]: {0, 2, 1, 3} turns attention's [B, T, H, d]
// into [B, H, T, d].
array transpose(const array& a, std::vector<int> axes, StreamOrDevice s = {});
// Without axes the order is reversed, which for a matrix is the ordinary transpose applied to the
// LSTM weights.
array transpose(const array& a, StreamOrDevice s = {});
// swapaxes(a, 0, 2) on [2, 3, 4] gives [4, 3, 2], while moveaxis(a, 0, 2) gives [3, 4, 2].
array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s = {});
array moveaxis(const array& a, int source, int destination, StreamOrDevice s = {});
// Constant padding: (low, high) per listed axis.
array pad(const array& a, const std::vector<int>& axes, const Shape& low_pad_size, const Shape& high_pad_size,
          const array& pad_value = array(0), const std::string& mode = "constant", StreamOrDevice s = {});
// pad_width holds one (low, high) pair per axis; the int form pads every axis on both sides, so
// pad(a, 1) turns [2, 3] into [4, 5].
array pad(const array& a, const std::vector<std::pair<int, int>>& pad_width, const array& pad_value = array(0),
          const std::string& mode = "constant", StreamOrDevice s = {});
array pad(const array& a, const std::pair<int, int>& pad_width, const array& pad_value = array(0),
          const std::string& mode = "constant", StreamOrDevice s = {});
array pad(const array& a, int pad_width, const array& pad_value = array(0), const std::string& mode = "constant",
          StreamOrDevice s = {});
// Aligns from the right: [3] broadcast to [2, 3] repeats the row twice.
array broadcast_to(const array& a, const Shape& shape, StreamOrDevice s = {});
std::vector<array> broadcast_arrays(const std::vector<array>& inputs, StreamOrDevice s = {});
// Works on shapes alone: [B, 1, 3] and [4, 1] give [B, 4, 3].
Shape broadcast_shapes(const Shape& a, const Shape& b);
// Shifts cyclically: [1, 2, 3, 4] rolled by 1 gives [4, 1, 2, 3].
array roll(const array& a, int shift, int axis, StreamOrDevice s = {});
array roll(const array& a, int shift, StreamOrDevice s = {});
// A row-contiguous array with a's values (a itself when already so).
array contiguous(const array& a, bool allow_col_major = false, StreamOrDevice s = {});

// ---- element-wise
array abs(const array& a, StreamOrDevice s = {});
array negative(const array& a, StreamOrDevice s = {});
array sign(const array& a, StreamOrDevice s = {});
array logical_not(const array& a, StreamOrDevice s = {});
array logical_and(const array& a, const array& b, StreamOrDevice s = {});
array logical_or(const array& a, const array& b, StreamOrDevice s = {});
array reciprocal(const array& a, StreamOrDevice s = {});
array add(const array& a, const array& b, StreamOrDevice s = {});
array subtract(const array& a, const array& b, StreamOrDevice s = {});
array multiply(const array& a, const array& b, StreamOrDevice s = {});
array divide(const array& a, const array& b, StreamOrDevice s = {});
std::vector<array> divmod(const array& a, const array& b, StreamOrDevice s = {});
// Rounds the quotient towards negative infinity: -7 floor-divided by 3 is -3.
array floor_divide(const array& a, const array& b, StreamOrDevice s = {});
// The result has the divisor's sign (Python convention).
array remainder(const array& a, const array& b, StreamOrDevice s = {});
// maximum and minimum compare element by element after broadcasting, unlike max and min below,
// which reduce.
array maximum(const array& a, const array& b, StreamOrDevice s = {});
array minimum(const array& a, const array& b, StreamOrDevice s = {});
array floor(const array& a, StreamOrDevice s = {});
array ceil(const array& a, StreamOrDevice s = {});
array square(const array& a, StreamOrDevice s = {});
array exp(const array& a, StreamOrDevice s = {});
// expm1 and log1p keep precision near zero, where exp(x) - 1 and log(1 + x) would lose it.
array expm1(const array& a, StreamOrDevice s = {});
array sin(const array& a, StreamOrDevice s = {});
array cos(const array& a, StreamOrDevice s = {});
array tan(const array& a, StreamOrDevice s = {});
array arcsin(const array& a, StreamOrDevice s = {});
array arccos(const array& a, StreamOrDevice s = {});
array arctan(const array& a, StreamOrDevice s = {});
// arctan2(a, b) is the angle of the point (b, a), covering all four quadrants.
array arctan2(const array& a, const array& b, StreamOrDevice s = {});
array sinh(const array& a, StreamOrDevice s = {});
array cosh(const array& a, StreamOrDevice s = {});
array tanh(const array& a, StreamOrDevice s = {});
array arcsinh(const array& a, StreamOrDevice s = {});
array arccosh(const array& a, StreamOrDevice s = {});
array arctanh(const array& a, StreamOrDevice s = {});
array degrees(const array& a, StreamOrDevice s = {});
array radians(const array& a, StreamOrDevice s = {});
array log(const array& a, StreamOrDevice s = {});
array log2(const array& a, StreamOrDevice s = {});
array log10(const array& a, StreamOrDevice s = {});
array log1p(const array& a, StreamOrDevice s = {});
// Computes log(exp(a) + exp(b)) element-wise.
array logaddexp(const array& a, const array& b, StreamOrDevice s = {});
array sigmoid(const array& a, StreamOrDevice s = {});
array erf(const array& a, StreamOrDevice s = {});
array erfinv(const array& a, StreamOrDevice s = {});
// Passes values through unchanged but blocks gradients through them.
array stop_gradient(const array& a, StreamOrDevice s = {});
// Half to even; `decimals` scales by 10^decimals first.
array round(const array& a, int decimals, StreamOrDevice s = {});
// Half to even: round(2.5) is 2 and round(3.5) is 4; round(1.25, 1) gives 1.2.
array round(const array& a, StreamOrDevice s = {});
array sqrt(const array& a, StreamOrDevice s = {});
// 1 / sqrt(a); the normalisations multiply by it instead of dividing by a square root.
array rsqrt(const array& a, StreamOrDevice s = {});
array power(const array& a, const array& b, StreamOrDevice s = {});
// Either bound may be left out, leaving that side unbounded.
array clip(const array& a, const std::optional<array>& a_min, const std::optional<array>& a_max,
           StreamOrDevice s = {});
// Takes x where condition is true and y elsewhere, all three broadcast; the causal mask passes an
// [N, N] boolean and two 0-d values.
array where(const array& condition, const array& x, const array& y, StreamOrDevice s = {});
// nan -> nan; +inf/-inf -> posinf/neginf, or the type's largest/most negative finite value.
array nan_to_num(const array& a, float nan = 0.0f, std::optional<float> posinf = std::nullopt,
                 std::optional<float> neginf = std::nullopt, StreamOrDevice s = {});
// Comparisons give boolean arrays; in the causal mask, less on [N, 1] and [1, N] broadcasts to [N,
// N].
array equal(const array& a, const array& b, StreamOrDevice s = {});
array not_equal(const array& a, const array& b, StreamOrDevice s = {});
array greater(const array& a, const array& b, StreamOrDevice s = {});
array greater_equal(const array& a, const array& b, StreamOrDevice s = {});
array less(const array& a, const array& b, StreamOrDevice s = {});
array less_equal(const array& a, const array& b, StreamOrDevice s = {});
array isnan(const array& a, StreamOrDevice s = {});
array isinf(const array& a, StreamOrDevice s = {});
array isfinite(const array& a, StreamOrDevice s = {});
array isposinf(const array& a, StreamOrDevice s = {});
array isneginf(const array& a, StreamOrDevice s = {});
array bitwise_and(const array& a, const array& b, StreamOrDevice s = {});
array bitwise_or(const array& a, const array& b, StreamOrDevice s = {});
array bitwise_xor(const array& a, const array& b, StreamOrDevice s = {});
array bitwise_invert(const array& a, StreamOrDevice s = {});
// Shifts element-wise: 1 shifted left by 3 is 8.
array left_shift(const array& a, const array& b, StreamOrDevice s = {});
array right_shift(const array& a, const array& b, StreamOrDevice s = {});
// array_equal and allclose reduce to a single bool, while isclose keeps one result per element.
bool array_equal(const array& a, const array& b, bool equal_nan = false, StreamOrDevice s = {});
// Element-wise test |a - b| <= atol + rtol * |b|; equal_nan lets two NaNs compare equal.
array isclose(const array& a, const array& b, double rtol = 1e-5, double atol = 1e-8, bool equal_nan = false,
              StreamOrDevice s = {});
bool allclose(const array& a, const array& b, double rtol = 1e-5, double atol = 1e-8, bool equal_nan = false,
              StreamOrDevice s = {});

// ---- reductions (empty axes list: over all axes)
array all(const array& a, bool keepdims = false, StreamOrDevice s = {});
array all(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array all(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array any(const array& a, bool keepdims = false, StreamOrDevice s = {});
array any(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array any(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array sum(const array& a, bool keepdims = false, StreamOrDevice s = {});
array sum(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array sum(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array mean(const array& a, bool keepdims = false, StreamOrDevice s = {});
// GroupNorm averages [B, rest, G, C/G] over {1, 3}, giving one value per batch row and group.
array mean(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array mean(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
// Population variance unless ddof > 0.
array var(const array& a, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
// Values 1 and 3 give variance 1 with ddof 0 and 2 with ddof 1.
array var(const array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
array var(const array& a, int axis, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
// std is the square root of var with the same axes and ddof.
array std(const array& a, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
array std(const array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
array std(const array& a, int axis, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
array prod(const array& a, bool keepdims = false, StreamOrDevice s = {});
array prod(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array prod(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array max(const array& a, bool keepdims = false, StreamOrDevice s = {});
array max(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array max(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array min(const array& a, bool keepdims = false, StreamOrDevice s = {});
array min(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array min(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
// uint32 indices; the first index wins on ties.
array argmin(const array& a, bool keepdims = false, StreamOrDevice s = {});
array argmin(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
// argmax([1, 3, 3]) is 1, since the first maximum wins.
array argmax(const array& a, bool keepdims = false, StreamOrDevice s = {});
array argmax(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
// log(sum(exp(a))) over the given axes.
array logsumexp(const array& a, bool keepdims = false, StreamOrDevice s = {});
array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array logsumexp(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
// `precise`: float16/bfloat16 inputs accumulate in float32.
array softmax(const array& a, const std::vector<int>& axes, bool precise = false, StreamOrDevice s = {});
// Scales exp(a) along the axis so that each slice sums to 1.
array softmax(const array& a, int axis, bool precise = false, StreamOrDevice s = {});
array softmax(const array& a, bool precise = false, StreamOrDevice s = {});
// cumsum([1, 2, 3]) gives [1, 3, 6]; with inclusive false it gives [0, 1, 3], and with reverse [6,
// 5, 3].
array cumsum(const array& a, int axis, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});
array cumprod(const array& a, int axis, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});
// Running extremes: cummax([1, 3, 2]) gives [1, 3, 3].
array cummax(const array& a, int axis, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});
array cummin(const array& a, int axis, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});

// ---- sorting (NaN sorts last; argsort is stable)
array sort(const array& a, int axis, StreamOrDevice s = {});
array sort(const array& a, StreamOrDevice s = {});
// Being stable, argsort([2, 1, 2]) gives [1, 0, 2]: the two 2s keep their input order.
array argsort(const array& a, int axis, StreamOrDevice s = {});
array argsort(const array& a, StreamOrDevice s = {});
// The kth slot gets the value that sorted order would put there, with no larger value before it
// and no smaller one after; neither side is sorted.
array partition(const array& a, int kth, int axis, StreamOrDevice s = {});
array partition(const array& a, int kth, StreamOrDevice s = {});
array argpartition(const array& a, int kth, int axis, StreamOrDevice s = {});
array argpartition(const array& a, int kth, StreamOrDevice s = {});
// The k largest values along axis (in ascending order).
array topk(const array& a, int k, int axis, StreamOrDevice s = {});
array topk(const array& a, int k, StreamOrDevice s = {});

// ---- indexing (indices of any integer type; negative indices count from the end)
array take(const array& a, const array& indices, int axis, StreamOrDevice s = {});
array take(const array& a, const array& indices, StreamOrDevice s = {});
// An int index drops that axis: take(a, 0, 0) on [3, 4] gives [4].
array take(const array& a, int index, int axis, StreamOrDevice s = {});
array take(const array& a, int index, StreamOrDevice s = {});
// indices has a's rank and broadcasts on the other axes; argsort's result on the same axis yields
// the sorted values.
array take_along_axis(const array& a, const array& indices, int axis, StreamOrDevice s = {});
// Writes values at the positions that take_along_axis with the same indices and axis would read.
array put_along_axis(const array& a, const array& indices, const array& values, int axis, StreamOrDevice s = {});
// out = a[idx0[i], idx1[i], ...] slices: output shape = broadcast index shape + slice_sizes.
array gather(const array& a, const std::vector<array>& indices, const std::vector<int>& axes,
             const Shape& slice_sizes, StreamOrDevice s = {});
// E.g. a [5, 4], indices of shape [3] on axis 0 and slice_sizes {1, 4} give [3, 1, 4], one full
// row per index.
array gather(const array& a, const array& indices, int axis, const Shape& slice_sizes, StreamOrDevice s = {});
// updates: broadcast index shape + one slice per index (a.ndim() dims, 1 or less on indexed axes).
array scatter(const array& a, const std::vector<array>& indices, const array& updates, const std::vector<int>& axes,
              StreamOrDevice s = {});
// With a [5, 4] and indices of shape [3] on axis 0, updates has shape [3, 1, 4].
array scatter(const array& a, const array& indices, const array& updates, int axis, StreamOrDevice s = {});
// Like scatter, but updates to the same place accumulate.
array scatter_add(const array& a, const std::vector<array>& indices, const array& updates,
                  const std::vector<int>& axes, StreamOrDevice s = {});
// Two updates of 1 at index 0 into zeros leave 2 there.
array scatter_add(const array& a, const array& indices, const array& updates, int axis, StreamOrDevice s = {});
// scatter_max, scatter_min and scatter_prod combine each update with the existing value by
// maximum, minimum or product.
array scatter_max(const array& a, const std::vector<array>& indices, const array& updates,
                  const std::vector<int>& axes, StreamOrDevice s = {});
array scatter_min(const array& a, const std::vector<array>& indices, const array& updates,
                  const std::vector<int>& axes, StreamOrDevice s = {});
array scatter_prod(const array& a, const std::vector<array>& indices, const array& updates,
                   const std::vector<int>& axes, StreamOrDevice s = {});

// ---- linear algebra
// Batched over broadcast leading dims; 1-d operands act as vectors.
array matmul(const array& a, const array& b, StreamOrDevice s = {});
// alpha * (a @ b) + beta * c
array addmm(array c, array a, array b, const float& alpha = 1.f, const float& beta = 1.f, StreamOrDevice s = {});
// outer of [3] and [4] gives [3, 4]; inner sums products over the last axis of both operands.
array inner(const array& a, const array& b, StreamOrDevice s = {});
array outer(const array& a, const array& b, StreamOrDevice s = {});
// Contracts a's last `axis` axes with b's first ones: with the default 2, [2, 3, 4] and [3, 4, 5]
// give [2, 5].
array tensordot(const array& a, const array& b, int axis = 2, StreamOrDevice s = {});
// Products of a's matrices with b's matrices chosen by index: a [..., M, K],
// b [..., K, N] -> [broadcast(lhs, rhs shapes)..., M, N], where entry i is
// a's matrix lhs[i] (leading axes flattened; default all in order) times b's
// matrix rhs[i]. sorted_indices promises rhs is non-decreasing.
array gather_mm(const array& a, const array& b, const std::optional<array>& lhs_indices = std::nullopt,
                const std::optional<array>& rhs_indices = std::nullopt, bool sorted_indices = false,
                StreamOrDevice s = {});

// ---- operators
array operator-(const array& a);
// ! is logical not and ~ bitwise invert, both element-wise.
array operator!(const array& a);
array operator~(const array& a);
// These carry the promotion and broadcasting of the named ops; the layers wrap plain numbers
// first, as in array(eps) or array(1.0f).
array operator+(const array& a, const array& b);
array operator-(const array& a, const array& b);
array operator*(const array& a, const array& b);
array operator/(const array& a, const array& b);
array operator%(const array& a, const array& b);
// Being overloaded, && and || evaluate both operands and never short-circuit; the result is an
// element-wise array.
array operator&&(const array& a, const array& b);
array operator||(const array& a, const array& b);
array operator&(const array& a, const array& b);
array operator|(const array& a, const array& b);
array operator^(const array& a, const array& b);
// Bit shifts on array operands, element-wise.
array operator<<(const array& a, const array& b);
array operator>>(const array& a, const array& b);
// Each comparison yields an array of booleans, one per broadcast element.
array operator<(const array& a, const array& b);
array operator<=(const array& a, const array& b);
array operator>(const array& a, const array& b);
array operator>=(const array& a, const array& b);

}  // namespace mx
