/*
 * Checks array operations against hand-written expectations or std math references. It covers
 * dtype promotion, elementwise ops, reductions, shape and view ops, in-place slice_update,
 * activations including fused silu_multiply, and op recording. Values are read back through
 * expect_values and values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Platform/Array/activations.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"
#include "TestUtil.h"

namespace {

using namespace mx;

using mx::test::expect_values;
using mx::test::values;

TEST(Promotion, WeakScalarsKeepArrayType) {
  // Scalar-constructed arrays take the other operand's dtype where the cases expect it (bfloat16 +
  // 2 stays bfloat16). Int with a float scalar goes to float32, and bool with an int scalar to
  // int32. An explicit float32 array, float16 with bfloat16, and int8 with uint8 widen instead.
  struct Case {
    array a;
    array b;
    Dtype want;
  } cases[] = {
      {ones({2}, bfloat16), array(2), bfloat16},
      {ones({2}, bfloat16), array(2.5f), bfloat16},
      {ones({2}, float16), array(2.5), float16},
      {ones({2}, int32), array(2.5f), float32},
      {ones({2}, uint8), array(3), uint8},
      {ones({2}, bool_), array(3), int32},
      {ones({2}, bfloat16), array(2.0f, float32), float32},
      {ones({2}, float16), ones({2}, bfloat16), float32},
      {ones({2}, int8), ones({2}, uint8), int16},
      {array(1), array(2.0f), float32},
  };
  for (auto& c : cases) {
    EXPECT_EQ(add(c.a, c.b).dtype(), c.want);
    // Operands are swapped here to check that promotion does not depend on order.
    EXPECT_EQ(multiply(c.b, c.a).dtype(), c.want);
  }
  EXPECT_EQ(divide(ones({2}, int32), array(2)).dtype(), float32);
}

TEST(Elementwise, BroadcastingAgainstLoop) {
  // a is [2, 3, 1] holding 0..5 and b is [1, 4] holding 0..3; they broadcast to [2, 3, 4], so flat
  // row i of a minus column j of b gives i - j.
  array a = reshape(arange(0.0, 6.0, 1.0), {2, 3, 1});
  array b = reshape(arange(0.0, 4.0, 1.0), {1, 4});
  array c = subtract(a, b);
  ASSERT_EQ(c.shape(), (Shape{2, 3, 4}));
  std::vector<double> want;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 4; ++j) want.push_back(i - j);
  expect_values(c, want);
  // A transposed (strided) operand.
  array t = transpose(reshape(arange(0.0, 6.0, 1.0), {2, 3}));
  // t is [[0, 3], [1, 4], [2, 5]], read in logical row-major order, so adding 1 gives 1, 4, 2, 5,
  // 3, 6.
  expect_values(add(t, array(1.0f)), {1, 4, 2, 5, 3, 6});
  // Trailing dims 3 and 4 are neither equal nor 1, so broadcasting throws.
  EXPECT_THROW(add(ones({2, 3}), ones({4})), std::invalid_argument);
}

TEST(Elementwise, SignConventions) {
  array a({-7.0f, 7.0f, -7.0f, 7.0f, -1.5f, 5.0f}, {6});
  array b({2.0f, -2.0f, -2.0f, 2.0f, 1.0f, 0.0f}, {6});
  // The remainder takes the divisor's sign (-7 mod 2 = 1, 7 mod -2 = -1). Float division by zero
  // gives NaN for the remainder and inf for floor_divide (5 / 0).
  expect_values(remainder(a, b), {1, -1, -1, 1, 0.5, NAN});
  expect_values(floor_divide(a, b), {-4, -4, 3, 3, -2, INFINITY});
  array ai({-7, 7, -7, 7, 5}, {5});
  array bi({2, -2, -2, 2, 0}, {5});
  expect_values(remainder(ai, bi), {1, -1, -1, 1, 0});
  expect_values(floor_divide(ai, bi), {-4, -4, 3, 3, 0});  // division by zero gives 0, no trap
  // Round half to even.
  expect_values(round(array({0.5f, 1.5f, 2.5f, -0.5f, -1.5f, 2.4f}, {6})), {0, 2, 2, 0, -2, 2});
  // 1.25 is exact in float, so the tie rounds to even 1.2. 1.35f is slightly above 1.35 and goes
  // to 1.4.
  expect_values(round(array({1.25f, 1.35f}, {2}), 1), {1.2, 1.4}, 1e-6);
  // clip with scalar and array bounds
  expect_values(clip(array({-2.0f, 0.5f, 3.0f}, {3}), array(-1.0f), array(1.0f)), {-1, 0.5, 1});
  // A nullopt lower bound leaves low values unclipped; the upper bound applies per element.
  expect_values(clip(array({-2.0f, 0.5f, 3.0f}, {3}), std::nullopt, array({0.0f, 0.0f, 2.0f}, {3})), {-2, 0, 2});
}

TEST(Elementwise, UnaryAgainstStd) {
  std::vector<float> xs = {-3.0f, -0.5f, 0.0f, 0.25f, 1.0f, 4.0f};
  array x(xs.data(), {6});
  struct Case {
    // Every op under test has this signature; it is called with a default-constructed
    // StreamOrDevice.
    array (*op)(const array&, StreamOrDevice);
    double (*ref)(double);
  } cases[] = {
      {exp, [](double v) { return std::exp(v); }},
      {tanh, [](double v) { return std::tanh(v); }},
      {sigmoid, [](double v) { return 1 / (1 + std::exp(-v)); }},
      {erf, [](double v) { return std::erf(v); }},
      {sin, [](double v) { return std::sin(v); }},
      {log1p, [](double v) { return v > -1 ? std::log1p(v) : NAN; }},
      {abs, [](double v) { return std::fabs(v); }},
      {square, [](double v) { return v * v; }},
      {sign, [](double v) { return double((v > 0) - (v < 0)); }},
  };
  for (auto& c : cases) {
    std::vector<double> want;
    for (float v : xs) want.push_back(c.ref(v));
    expect_values(c.op(x, {}), want, 1e-6);
    // float16/bfloat16 compute in float32 and round once.
    auto b = values(c.op(astype(x, bfloat16), {}));
    for (size_t i = 0; i < xs.size(); ++i) {
      if (!std::isnan(want[i])) {
        // The tolerance is 1% relative, with an absolute floor of 0.01 near zero.
        EXPECT_NEAR(b[i], want[i], 0.01 * std::max(1.0, std::fabs(want[i])));
      }
    }
  }
  expect_values(erfinv(array({-0.9f, 0.0f, 0.5f, 0.999f}, {4})),
                {-1.1630871536766743, 0.0, 0.4769362762044699, 2.3267537655135246}, 1e-5);
  // Both inputs -inf give -inf rather than NaN, and 100 with 0 gives about 100 without overflowing
  // exp.
  expect_values(logaddexp(array({0.0f, -INFINITY, 100.0f}, {3}), array({0.0f, -INFINITY, 0.0f}, {3})),
                {std::log(2.0), -INFINITY, 100.0}, 1e-6);
}

TEST(Elementwise, NanToNumAndPredicates) {
  array x({NAN, INFINITY, -INFINITY, 1.0f}, {4});
  // By default NaN becomes 0 and each infinity becomes the dtype's largest finite value, which is
  // why the float16 case below expects 65504.
  expect_values(nan_to_num(x), {0, 3.4028234663852886e38, -3.4028234663852886e38, 1});
  expect_values(nan_to_num(x, 5.0f, 6.0f, -6.0f), {5, 6, -6, 1});
  expect_values(nan_to_num(astype(x, float16)), {0, 65504, -65504, 1});
  expect_values(isnan(x), {1, 0, 0, 0});
  expect_values(isinf(x), {0, 1, 1, 0});
  // maximum keeps the NaN instead of returning the other operand.
  expect_values(maximum(x, array(0.0f)), {NAN, INFINITY, 0, 1});
  expect_values(where(array({true, false}, {2}), array({1, 2}, {2}), array(9)), {1, 9});
}

TEST(Elementwise, IntegerBitOps) {
  // These are int32 two's-complement cases: -8 & 2 = 0, -8 | 2 = -6, and -8 >> 2 = -2 as an
  // arithmetic shift. The cases expect 0 for 12 >> 10 and for a shift count of 33.
  array a({12, -8, 255}, {3});
  array b({10, 2, 33}, {3});
  expect_values(bitwise_and(a, b), {8, 0, 33});
  expect_values(bitwise_or(a, b), {14, -6, 255});
  expect_values(bitwise_xor(a, b), {6, -6, 222});
  expect_values(left_shift(a, array(2)), {48, -32, 1020});
  expect_values(right_shift(a, b), {0, -2, 0});
  expect_values(power(array({2, 3, -2}, {3}), array({10, 0, 3}, {3})), {1024, 1, -8});
  // ones defaults to a float dtype, and bitwise ops reject float inputs.
  EXPECT_THROW(bitwise_and(ones({2}), ones({2})), std::invalid_argument);
}

TEST(Reduce, AxesAndKeepdims) {
  array x = reshape(arange(0.0, 24.0, 1.0), {2, 3, 4});
  struct Case {
    std::vector<int> axes;
    bool keepdims;
    Shape shape;
  } cases[] = {
      {{}, false, {}}, {{0}, false, {3, 4}}, {{-1}, true, {2, 3, 1}}, {{0, 2}, false, {3}}, {{1}, false, {2, 4}},
  };
  for (auto& c : cases) {
    array s = sum(x, c.axes, c.keepdims);
    ASSERT_EQ(s.shape(), c.shape);
    // Reference by a loop.
    std::vector<double> want(s.size(), 0.0), wmax(s.size(), -1e9);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 4; ++k) {
          // The reference maps each element to its output's flat index by keeping only the
          // unreduced dims. For axes {0, 2}, o = j. keepdims does not change this flat order.
          int idx[3] = {i, j, k}, dims[3] = {2, 3, 4};
          size_t o = 0;
          for (int d = 0; d < 3; ++d) {
            bool reduced = c.axes.empty();
            for (int ax : c.axes) reduced |= (ax < 0 ? ax + 3 : ax) == d;
            if (!reduced) o = o * dims[d] + idx[d];
          }
          double v = i * 12 + j * 4 + k;
          want[o] += v;
          wmax[o] = std::max(wmax[o], v);
        }
    expect_values(s, want);
    expect_values(max(x, c.axes, c.keepdims), wmax);
    // Same result on a transposed input.
    array xt = transpose(transpose(x, {2, 0, 1}), {1, 2, 0});
    expect_values(sum(xt, c.axes, c.keepdims), want);
  }
  // Summing bools counts the true values as int32.
  EXPECT_EQ(sum(ones({3}, bool_)).dtype(), int32);
  EXPECT_EQ(sum(ones({3}, bool_)).item<int>(), 3);
  expect_values(mean(x, 2), {1.5, 5.5, 9.5, 13.5, 17.5, 21.5});
  // var divides by n: mean 2.5, squared deviations sum to 5, and 5 / 4 = 1.25.
  expect_values(var(array({1.0f, 2.0f, 3.0f, 4.0f}, {4})), {1.25}, 1e-6);
  expect_values(prod(array({1, 2, 3, 4}, {4})), {24});
  EXPECT_TRUE(all(array({true, true}, {2})).item<bool>());
  EXPECT_TRUE(any(array({false, true}, {2})).item<bool>());
  // Reducing an empty array with max throws, and axis 3 is out of range for rank 3.
  EXPECT_THROW(max(zeros({0})), std::invalid_argument);
  EXPECT_THROW(sum(x, 3), std::invalid_argument);
}

TEST(Reduce, ArgmaxTiesPickFirst) {
  array x({1.0f, 3.0f, 3.0f, 0.0f, 0.0f, -1.0f, -1.0f, 2.0f}, {2, 4});
  // Row 0 [1, 3, 3, 0] has its max at 1 and 2, so argmax gives 1. In row 1 [0, -1, -1, 2], argmin
  // picks index 1 over 2.
  expect_values(argmax(x, 1), {1, 3});
  expect_values(argmin(x, 1), {3, 1});
  expect_values(argmax(x, 0), {0, 0, 0, 1});
  expect_values(argmax(x), {1});
  EXPECT_EQ(argmax(x, 1).dtype(), uint32);
}

TEST(Reduce, SoftmaxAndLogsumexp) {
  std::vector<float> v = {1.0f, 2.0f, 3.0f, -1.0f, 0.0f, 1000.0f};
  array x(v.data(), {2, 3});
  double z0 = std::exp(1) + std::exp(2) + std::exp(3);
  // The 1000 entry does not overflow: its row comes out 0, 0, 1, and its logsumexp is 1000.
  expect_values(softmax(x, -1), {std::exp(1) / z0, std::exp(2) / z0, std::exp(3) / z0, 0, 0, 1}, 1e-6);
  expect_values(logsumexp(x, 1), {std::log(z0), 1000.0}, 1e-4);
  // A row that is all -inf gives -inf, not NaN.
  expect_values(logsumexp(array({-INFINITY, -INFINITY}, {2})), {-INFINITY});
  // Along axis 0 and in bfloat16 with float32 accumulation.
  array s0 = softmax(x, 0);
  expect_values(sum(s0, 0), {1, 1, 1}, 1e-6);
  array sb = softmax(astype(x, bfloat16), -1, true);
  EXPECT_EQ(sb.dtype(), bfloat16);
  expect_values(sb, values(softmax(x, -1)), 4e-3);
}

TEST(Reduce, Cumsum) {
  array x({1, 2, 3, 4, 5, 6}, {2, 3});
  expect_values(cumsum(x, 1), {1, 3, 6, 4, 9, 15});
  // Reverse: 1, 2, 3 become 6, 5, 3. With inclusive set to false, each output excludes its own
  // element: 0, 1, 3.
  expect_values(cumsum(x, 1, true), {6, 5, 3, 15, 11, 6});
  expect_values(cumsum(x, 1, false, false), {0, 1, 3, 0, 4, 9});
  expect_values(cumsum(x, 0), {1, 2, 3, 5, 7, 9});
  expect_values(cumprod(x, 1), {1, 2, 6, 4, 20, 120});
  expect_values(cummax(array({1, 3, 2, 5}, {4}), 0), {1, 3, 3, 5});
}

TEST(Shape, ViewsAndCopies) {
  array x = reshape(arange(0.0, 12.0, 1.0), {3, 4});
  array t = transpose(x);
  // Transposing a row-major [3, 4] array gives a column-contiguous view on the same buffer.
  EXPECT_FALSE(t.flags().row_contiguous);
  EXPECT_TRUE(t.flags().col_contiguous);
  EXPECT_EQ(t.buffer_ptr(), x.buffer_ptr());
  expect_values(reshape(t, {-1}), {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11});
  // A non-contiguous reshape that can stay a view.
  array s = slice(reshape(arange(0.0, 24.0, 1.0), {4, 6}), {0, 0}, {4, 6}, {2, 1});
  array r = reshape(s, {2, 2, 3});
  EXPECT_EQ(r.buffer_ptr(), s.buffer_ptr());
  expect_values(r, {0, 1, 2, 3, 4, 5, 12, 13, 14, 15, 16, 17});
  // 12 elements cannot fill 5 rows of whole columns.
  EXPECT_THROW(reshape(x, {5, -1}), std::invalid_argument);
  EXPECT_EQ(expand_dims(x, {0, 3}).shape(), (Shape{1, 3, 4, 1}));
  EXPECT_EQ(squeeze(expand_dims(x, 1)).shape(), (Shape{3, 4}));
  EXPECT_EQ(flatten(ones({2, 3, 4}), 1, 2).shape(), (Shape{2, 12}));
  EXPECT_EQ(unflatten(ones({2, 12}), 1, {3, -1}).shape(), (Shape{2, 3, 4}));
  EXPECT_EQ(moveaxis(ones({2, 3, 4}), 0, -1).shape(), (Shape{3, 4, 2}));
  EXPECT_EQ(swapaxes(ones({2, 3, 4}), 0, 2).shape(), (Shape{4, 3, 2}));
}

TEST(Shape, SlicingWithNegativesAndSteps) {
  array x = arange(0, 10);
  struct Case {
    int start, stop, step;
    std::vector<double> want;
  } cases[] = {
      {2, 5, 1, {2, 3, 4}},        {-3, 10, 1, {7, 8, 9}}, {0, 10, 3, {0, 3, 6, 9}}, {8, 2, -2, {8, 6, 4}},
      {-1, -11, -1, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}}, {5, 2, 1, {}},  {-100, 2, 1, {0, 1}},
  };
  for (auto& c : cases) expect_values(slice(x, {c.start}, {c.stop}, {c.step}), c.want);
  array m = reshape(arange(0, 12), {3, 4});
  // Rows 1..2 and columns from -2, that is 2..3, give 6, 7, 10, 11.
  expect_values(slice(m, {1, -2}, {3, 4}), {6, 7, 10, 11});
}

TEST(Shape, ConcatenateSplitStackPad) {
  array a = reshape(arange(0, 4), {2, 2});
  array b = reshape(arange(4, 6), {2, 1});
  expect_values(concatenate({a, b}, 1), {0, 1, 4, 2, 3, 5});
  // Concatenating int with float32 promotes to float32.
  EXPECT_EQ(concatenate({a, astype(b, float32)}, 1).dtype(), float32);
  // Concatenating on axis 0 needs equal column counts, and here they are 2 and 1.
  EXPECT_THROW(concatenate({a, b}, 0), std::invalid_argument);
  // An integer count splits into equal parts. Split indices {1, 4} cut at those points, giving
  // [0], [1, 2, 3], [4, 5]. Five elements cannot split evenly into 2.
  auto parts = split(arange(0, 6), 3);
  ASSERT_EQ(parts.size(), 3u);
  expect_values(parts[2], {4, 5});
  auto at = split(arange(0, 6), Shape{1, 4});
  expect_values(at[1], {1, 2, 3});
  expect_values(at[2], {4, 5});
  EXPECT_THROW(split(arange(0, 5), 2), std::invalid_argument);
  EXPECT_EQ(stack({a, a}, 1).shape(), (Shape{2, 2, 2}));
  // Pads one element on each side with the value 9.
  expect_values(pad(arange(1, 3), 1, array(9)), {9, 1, 2, 9});
  expect_values(repeat(arange(0, 3), 2, 0), {0, 0, 1, 1, 2, 2});
  expect_values(tile(arange(0, 2), {2}), {0, 1, 0, 1});
  // A positive shift moves elements right with wraparound; without an axis, -1 rotates the flat
  // array left.
  expect_values(roll(arange(0, 5), 2, 0), {3, 4, 0, 1, 2});
  expect_values(roll(arange(0, 5), -1), {1, 2, 3, 4, 0});
  // tri with k = 0 is lower-triangular. triu with k = 1 also zeroes the diagonal, and eye with k =
  // 1 shifts the ones one column right.
  expect_values(tri(3, 3, 0, float32), {1, 0, 0, 1, 1, 0, 1, 1, 1});
  expect_values(triu(ones({2, 3}), 1), {0, 1, 1, 0, 0, 1});
  expect_values(eye(2, 3, 1, int32), {0, 1, 0, 0, 0, 1});
  expect_values(linspace(0, 1, 5), {0, 0.25, 0.5, 0.75, 1});
}

TEST(Shape, AsStridedFrames) {
  // Overlapping frames of length 4, hop 2, over 0..9.
  array x = arange(0, 10);
  // Strides are in elements: frame i starts at 2i. The fourth frame ends at index 9, the last
  // valid one; a fifth frame would reach 11 and throws, as does a negative stride.
  array f = as_strided(x, {4, 4}, {2, 1}, 0);
  expect_values(f, {0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9});
  EXPECT_THROW(as_strided(x, {5, 4}, {2, 1}, 0), std::invalid_argument);
  EXPECT_THROW(as_strided(x, {2}, {-1}, 0), std::invalid_argument);
}

TEST(Shape, SliceUpdateInPlaceWhenUnshared) {
  // A preallocated [1, 2, 8, 4] cache written one token at a time.
  array cache = zeros({1, 2, 8, 4});
  const void* buffer = cache.buffer_ptr();
  for (int t = 0; t < 3; ++t) {
    array token = full({1, 2, 1, 4}, array(float(t + 1)));
    cache = slice_update(std::move(cache), token, {0, 0, t, 0}, {1, 2, t + 1, 4});
    EXPECT_EQ(cache.buffer_ptr(), buffer);
    array view = slice(cache, {0, 0, 0, 0}, {1, 2, t + 1, 4});
    EXPECT_EQ(view.buffer_ptr(), buffer);
  }
  // In head 1, channel 0, positions 0..2 got 1, 2, 3 from the three steps; position 3 is still 0.
  expect_values(slice(cache, {0, 1, 0, 0}, {1, 2, 4, 1}), {1, 2, 3, 0});
  // A shared buffer is copied: the other holder keeps its values.
  array keep = cache;
  array updated = slice_update(std::move(cache), full({1, 2, 1, 4}, array(7.0f)), {0, 0, 0, 0}, {1, 2, 1, 4});
  EXPECT_NE(updated.buffer_ptr(), keep.buffer_ptr());
  EXPECT_EQ(keep.data<float>()[0], 1.0f);
  EXPECT_EQ(updated.data<float>()[0], 7.0f);
  // The lvalue form never writes into its input.
  array src = zeros({4});
  array out = slice_update(src, array(1.0f), {1}, {2});
  expect_values(src, {0, 0, 0, 0});
  expect_values(out, {0, 1, 0, 0});
  EXPECT_THROW(slice_update(src, ones({3}), {0}, {2}), std::invalid_argument);
  // A broadcast view owning its buffer alone is still copied, not written through.
  array wide = broadcast_to(zeros({1}), {4});
  // The broadcast has stride 0, so writing through it would set every element; only index 2 may
  // change.
  expect_values(slice_update(std::move(wide), array(5.0f), {2}, {3}), {0, 0, 5, 0});
}

}  // namespace

namespace {

TEST(Activations, AgainstDoubleFormulas) {
  using namespace mx;
  std::vector<float> xs = {-30.0f, -2.0f, -0.5f, 0.0f, 0.7f, 3.0f, 30.0f};
  array x(xs.data(), {7});
  struct Case {
    array (*op)(const array&, StreamOrDevice);
    double (*ref)(double);
  } cases[] = {
      {relu, [](double v) { return v > 0 ? v : 0.0; }},
      {silu, [](double v) { return v / (1 + std::exp(-v)); }},
      {gelu, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
      {gelu_approx,
       [](double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v))); }},
      {softplus, [](double v) { return std::log1p(std::exp(v)); }},
      {mish, [](double v) { return v * std::tanh(std::log1p(std::exp(v))); }},
  };
  for (auto& c : cases) {
    std::vector<double> want;
    for (float v : xs) want.push_back(c.ref(v));
    mx::test::expect_values(c.op(x, {}), want, 1e-6);
    // bfloat16 input is checked against the same double reference with 1e-2 tolerance.
    mx::test::expect_values(c.op(astype(x, bfloat16), {}), want, 1e-2);
  }
  // Negative inputs are scaled by 0.1.
  mx::test::expect_values(leaky_relu(x, 0.1f), {-3, -0.2, -0.05, 0, 0.7, 3, 30}, 1e-6);
}

TEST(Activations, SiluMultiplyInOnePass) {
  using namespace mx;
  std::vector<float> gs = {-30.0f, -2.0f, -0.5f, 0.0f, 0.7f, 3.0f, 30.0f}, us = {1, -3, 0.25f, 2, -1.5f, 0.5f, 2};
  array g(gs.data(), {7}), u(us.data(), {7});
  std::vector<double> want, row;
  // The reference is silu(g) * u, computed in double.
  for (size_t i = 0; i < gs.size(); ++i) want.push_back(gs[i] / (1 + std::exp(-double(gs[i]))) * us[i]);
  mx::test::expect_values(silu_multiply(g, u), want, 1e-6);
  mx::test::expect_values(silu_multiply(astype(g, bfloat16), astype(u, bfloat16)), want, 2e-2);
  // Broadcast like multiply: [2, 7] gates over one row of ups.
  array g2 = stack({g, negative(g)});
  for (size_t i = 0; i < gs.size(); ++i) row.push_back(-gs[i] / (1 + std::exp(double(gs[i]))) * us[i]);
  want.insert(want.end(), row.begin(), row.end());
  array y = silu_multiply(g2, u);
  EXPECT_EQ(y.shape(), (Shape{2, 7}));
  mx::test::expect_values(y, want, 1e-6);
  // Long runs (blocks, vector tails) of each float type, and a strided gate.
  const int n = 1100;
  std::vector<float> lg(n), lu(n);
  // Gates span (i - 550) * 0.037, about -20.35 to 20.31; ups cycle through 1.0..2.5 in steps of
  // 0.25.
  for (int i = 0; i < n; ++i) lg[i] = float(i - 550) * 0.037f, lu[i] = 1.0f + float(i % 7) * 0.25f;
  array G(lg.data(), {n}), U(lu.data(), {n});
  std::vector<double> ref(n);
  for (int i = 0; i < n; ++i) ref[i] = lg[i] / (1 + std::exp(-double(lg[i]))) * lu[i];
  struct Type {
    Dtype dtype;
    double tolerance;
  } types[] = {{float32, 1e-5}, {float16, 3e-3}, {bfloat16, 1.5e-2}};
  for (const Type& t : types) {
    SCOPED_TRACE(dtype_to_string(t.dtype));
    array out = silu_multiply(astype(G, t.dtype), astype(U, t.dtype));
    EXPECT_EQ(out.dtype(), t.dtype);
    mx::test::expect_values(out, ref, t.tolerance);
  }
  // Column 0 of G viewed as [550, 2] holds the even elements at stride 2; U sliced with step 2
  // matches them.
  array strided = slice(reshape(G, {n / 2, 2}), {0, 0}, {n / 2, 1});
  std::vector<double> even;
  for (int i = 0; i < n; i += 2) even.push_back(ref[i]);
  mx::test::expect_values(silu_multiply(reshape(strided, {n / 2}), slice(U, {0}, {n}, {2})), even, 1e-5);
  // Halves of one row-major product, as a fused gate/up output is split: [5, 2 * 110].
  array both = reshape(concatenate({reshape(G, {5, 220}), reshape(U, {5, 220})}, 1), {1, 5, 440});
  array halves = silu_multiply(slice(both, {0, 0, 0}, {1, 5, 220}), slice(both, {0, 0, 220}, {1, 5, 440}));
  EXPECT_EQ(halves.shape(), (Shape{1, 5, 220}));
  mx::test::expect_values(halves, ref, 1e-5);
}

}  // namespace

namespace {

// Keeps each recorded op's name and input count; the input pointers and the output are ignored.
struct NameRecorder : mx::Recorder {
  std::vector<std::string> ops;
  std::vector<size_t> input_counts;
  void record(const char* op, const mx::array* const*, size_t count, const mx::array&) override {
    ops.push_back(op);
    input_counts.push_back(count);
  }
};

TEST(Recording, OnlyWhileAScopeIsActive) {
  using namespace mx;
  array a = ones({2, 3}), b = ones({3});
  NameRecorder rec;
  {
    // Recording lasts only while the scope object lives. transpose is recorded before matmul
    // because it is evaluated as matmul's argument.
    RecordingScope scope(&rec);
    array c = add(a, b);
    array d = sum(c, 1);
    array e = matmul(c, transpose(c));
    (void)d;
    (void)e;
  }
  add(a, b);  // not recorded
  EXPECT_EQ(rec.ops, (std::vector<std::string>{"add", "sum", "transpose", "matmul"}));
  EXPECT_EQ(rec.input_counts, (std::vector<size_t>{2, 1, 1, 2}));
}

}  // namespace
