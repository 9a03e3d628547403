/*
 * Tests reverse-mode differentiation in the mx array library. check_against_differences draws
 * random inputs for an FdCase and runs vjp with a random cotangent w. It then compares every
 * gradient element with a float64 central difference of the scalar sum(fn(x) * w). Two case tables
 * feed that checker: elementwise, reduction, shape, indexing, scan, sort, convolution, quantized,
 * FFT, complex and linear-algebra ops. The remaining tests pin down value_and_grad, argnums,
 * repeated inputs, stop_gradient, nested grad, custom_function products, GradientError messages,
 * and that no recorder stays active after a transform.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Platform/Array/activations.h"
#include "Platform/Array/autodiff.h"
#include "Platform/Array/complex.h"
#include "Platform/Array/conv.h"
#include "Platform/Array/fft.h"
#include "Platform/Array/linalg.h"
#include "Platform/Array/quantized.h"
#include "Platform/Array/fast.h"
#include "Platform/Array/nn/losses.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"
#include "Tests/Platform/Array/TestUtil.h"

namespace mx {
namespace {

using test::values;

// Draws shape_size(shape) doubles uniformly from [lo, hi) using the caller's generator, so
// successive calls on one rng give different but reproducible arrays. The values are converted to
// dtype when the array is built.
array random_array(const Shape& shape, double lo, double hi, Dtype dtype, std::mt19937& rng) {
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(shape_size(shape));
  for (auto& x : v) x = dist(rng);
  return array(v, shape, dtype);
}

// Reseeds a local generator with 3 on every call, so each call returns the same 3x32 float32
// matrix.
array random_weight() {
  std::mt19937 rng(3);
  return random_array({3, 32}, -1, 1, float32, rng);
}

// One named case: fn maps the input list to a single output, and each entry of shapes makes one
// input drawn from [lo, hi) in dtype. Cases with log, sqrt, divide or inverse trig narrow the
// range to stay inside the op's domain and away from poles.
struct FdCase {
  const char* name;
  std::function<array(const std::vector<array>&)> fn;
  std::vector<Shape> shapes;
  double lo = -2, hi = 2;
  Dtype dtype = float64;
};

// Checks vjp(fn) against central differences of sum(fn(x) * w) for a random w.
void check_against_differences(const FdCase& c) {
  // Labels every failure reported below with the case name.
  SCOPED_TRACE(c.name);
  // A fixed seed gives the same inputs on every run. w is drawn from the same generator after the
  // inputs.
  std::mt19937 rng(7);
  std::vector<array> xs;
  for (auto& s : c.shapes) xs.push_back(random_array(s, c.lo, c.hi, c.dtype, rng));
  array y = c.fn(xs);
  // A random cotangent weights each output element differently, so a gradient routed to the wrong
  // output position changes the loss; an all-ones w could hide that.
  array w = random_array(y.shape(), -1, 1, y.dtype(), rng);
  // fn is wrapped to return a one-element vector. vjp returns the forward outputs and one gradient
  // per input.
  auto [outs, grads] = vjp([&](const std::vector<array>& x) { return std::vector<array>{c.fn(x)}; }, xs, {w});
  ASSERT_EQ(grads.size(), xs.size());
  // float64 cases get tight tolerances; all others use looser float32 ones.
  bool f64 = c.dtype == float64;
  // float32 fused kernels and their traced forms may sum in another order.
  EXPECT_TRUE(allclose(outs[0], y, f64 ? 1e-9 : 1e-4, f64 ? 1e-12 : 1e-4));
  // The central difference divides forward rounding error by 2*eps. So float32 needs a larger step
  // (1e-2) and a looser tolerance than float64 (1e-6).
  double eps = f64 ? 1e-6 : 1e-2, tol = f64 ? 1e-6 : 2e-2;
  // Both factors are cast to float64 before the multiply and sum, so the reference reduction adds
  // no float32 rounding of its own.
  auto loss = [&](const std::vector<array>& x) { return sum(multiply(astype(c.fn(x), float64), astype(w, float64))).item<double>(); };
  for (size_t i = 0; i < xs.size(); ++i) {
    ASSERT_EQ(grads[i].shape(), xs[i].shape()) << "input " << i;
    EXPECT_EQ(grads[i].dtype(), xs[i].dtype()) << "input " << i;
    // base holds input i flattened to doubles; each element is perturbed separately below.
    auto base = values(xs[i]);
    auto got = values(grads[i]);
    for (size_t k = 0; k < base.size(); ++k) {
      auto plus = base, minus = base;
      plus[k] += eps;
      minus[k] -= eps;
      // Rebuilds only input i from the perturbed values and keeps every other input as drawn.
      auto with = [&](const std::vector<double>& v) {
        auto args = xs;
        args[i] = array(v, xs[i].shape(), c.dtype);
        return loss(args);
      };
      // Central difference, accurate to O(eps^2).
      double want = (with(plus) - with(minus)) / (2 * eps);
      // The bound is absolute when |want| <= 1 and relative above that. For example, want = 50
      // with tol 1e-6 allows an error of 5e-5.
      EXPECT_NEAR(got[k], want, tol * std::max(1.0, std::fabs(want))) << "input " << i << " element " << k;
    }
  }
}

TEST(AutodiffTest, RulesMatchFiniteDifferences) {
  using V = std::vector<array>;
  const std::vector<FdCase> cases = {
      {"add broadcast", [](const V& x) { return add(x[0], x[1]); }, {{2, 3}, {3}}},
      {"subtract", [](const V& x) { return subtract(x[0], x[1]); }, {{2, 1}, {2, 3}}},
      {"multiply", [](const V& x) { return multiply(x[0], x[1]); }, {{2, 3}, {1, 3}}},
      {"divide", [](const V& x) { return divide(x[0], x[1]); }, {{2, 3}, {2, 3}}, 0.5, 2},
      {"weak scalar", [](const V& x) { return multiply(x[0], array(3.0f)); }, {{4}}},
      {"maximum minimum", [](const V& x) { return add(maximum(x[0], x[1]), minimum(x[0], x[1])); }, {{5}, {5}}},
      {"power", [](const V& x) { return power(x[0], x[1]); }, {{4}, {4}}, 0.5, 2},
      {"logaddexp", [](const V& x) { return logaddexp(x[0], x[1]); }, {{3}, {3}}},
      {"arctan2", [](const V& x) { return arctan2(x[0], x[1]); }, {{3}, {3}}, 0.5, 2},
      {"exp log", [](const V& x) { return add(exp(x[0]), log(x[0])); }, {{4}}, 0.5, 2},
      {"log2 log10 log1p", [](const V& x) { return add(add(log2(x[0]), log10(x[0])), log1p(x[0])); }, {{4}}, 0.5, 2},
      {"expm1 square", [](const V& x) { return add(expm1(x[0]), square(x[0])); }, {{4}}},
      {"trig", [](const V& x) { return add(add(sin(x[0]), cos(x[0])), tan(x[0])); }, {{4}}, -1, 1},
      {"inverse trig", [](const V& x) { return add(add(arcsin(x[0]), arccos(x[0])), arctan(x[0])); }, {{4}}, -0.8, 0.8},
      {"hyperbolic", [](const V& x) { return add(add(sinh(x[0]), cosh(x[0])), tanh(x[0])); }, {{4}}},
      {"inverse hyperbolic", [](const V& x) { return add(arcsinh(x[0]), arctanh(x[0])); }, {{4}}, -0.8, 0.8},
      {"arccosh", [](const V& x) { return arccosh(x[0]); }, {{4}}, 1.5, 3},
      {"sqrt rsqrt reciprocal", [](const V& x) { return add(add(sqrt(x[0]), rsqrt(x[0])), reciprocal(x[0])); }, {{4}}, 0.5, 2},
      {"sigmoid erf", [](const V& x) { return add(sigmoid(x[0]), erf(x[0])); }, {{4}}},
      {"erfinv", [](const V& x) { return erfinv(x[0]); }, {{4}}, -0.8, 0.8},
      {"abs negative", [](const V& x) { return negative(abs(x[0])); }, {{4}}, 0.2, 1},
      {"degrees radians", [](const V& x) { return add(degrees(x[0]), radians(x[0])); }, {{3}}},
      {"activations", [](const V& x) { return add(add(silu(x[0]), gelu(x[0])), add(gelu_approx(x[0]), softplus(x[0]))); }, {{6}}},
      {"silu_multiply", [](const V& x) { return silu_multiply(x[0], x[1]); }, {{6}, {6}}},
      {"relu mish leaky", [](const V& x) { return add(add(relu(x[0]), mish(x[0])), leaky_relu(x[0], 0.1f)); }, {{6}}},
      {"where", [](const V& x) { return where(greater(x[0], array(0.0)), x[0], multiply(x[1], x[1])); }, {{4}, {4}}},
      {"clip", [](const V& x) { return clip(x[0], array(-0.5), array(0.5)); }, {{6}}},
      {"astype", [](const V& x) { return multiply(astype(x[0], float64), x[1]); }, {{3}, {3}}, -2, 2, float32},
      {"matmul", [](const V& x) { return matmul(x[0], x[1]); }, {{2, 3}, {3, 4}}},
      {"matmul batched broadcast", [](const V& x) { return matmul(x[0], x[1]); }, {{2, 2, 3}, {3, 2}}},
      {"matmul vectors", [](const V& x) { return add(matmul(x[0], x[1]), matmul(x[1], x[0])); }, {{3}, {3, 3}}},
      {"inner product", [](const V& x) { return matmul(x[0], x[1]); }, {{3}, {3}}},
      {"addmm", [](const V& x) { return addmm(x[0], x[1], x[2], 0.5f, 2.0f); }, {{2, 4}, {2, 3}, {3, 4}}},
      {"sum axes", [](const V& x) { return sum(x[0], {0, 2}); }, {{2, 3, 2}}},
      {"sum keepdims", [](const V& x) { return sum(x[0], 1, true); }, {{2, 3}}},
      {"mean var", [](const V& x) { return add(mean(x[0], 1), var(x[0], 1)); }, {{2, 4}}},
      {"prod", [](const V& x) { return prod(x[0], 1); }, {{2, 3}}},
      {"max min", [](const V& x) { return add(max(x[0], 0), min(x[0], {1})); }, {{3, 3}}},
      {"softmax", [](const V& x) { return softmax(x[0], -1); }, {{2, 4}}},
      {"softmax middle axis", [](const V& x) { return softmax(x[0], 1); }, {{2, 3, 2}}},
      {"logsumexp", [](const V& x) { return logsumexp(x[0], -1); }, {{2, 4}}},
      {"reshape flatten", [](const V& x) { return reshape(flatten(x[0]), {3, 2}); }, {{2, 3}}},
      {"squeeze expand", [](const V& x) { return expand_dims(squeeze(x[0], 1), 0); }, {{2, 1, 3}}},
      {"transpose", [](const V& x) { return multiply(transpose(x[0], {2, 0, 1}), array(2.0)); }, {{2, 3, 4}}},
      {"swapaxes", [](const V& x) { return swapaxes(x[0], 0, 1); }, {{2, 3}}},
      {"slice strided", [](const V& x) { return slice(x[0], {0, 3}, {2, 0}, {1, -2}); }, {{2, 5}}},
      {"slice", [](const V& x) { return slice(x[0], {1, 1}, {3, 3}); }, {{3, 4}}},
      {"split", [](const V& x) { auto p = split(x[0], 2, 1); return multiply(p[0], p[1]); }, {{2, 4}}},
      {"broadcast_to", [](const V& x) { return broadcast_to(x[0], {2, 3, 2}); }, {{3, 1}}},
      {"concatenate", [](const V& x) { return concatenate({x[0], x[1], x[0]}, 1); }, {{2, 1}, {2, 3}}},
      {"take repeated", [](const V& x) { return take(x[0], array({2, 0, 2}), 1); }, {{2, 3}}},
      {"take 2-d indices", [](const V& x) { return take(x[0], array({1, 0, 1, 1}, {2, 2}), 0); }, {{2, 3}}},
      {"take flat", [](const V& x) { return take(x[0], array({5, 0})); }, {{2, 3}}},
      {"repeat tile", [](const V& x) { return add(repeat(x[0], 2, 1), tile(x[0], {1, 2})); }, {{2, 2}}},
      {"contiguous copy", [](const V& x) { return copy(contiguous(transpose(x[0]))); }, {{2, 3}}},
      {"rms_norm", [](const V& x) { return fast::rms_norm(x[0], x[1], 1e-5f); }, {{2, 4}, {4}}, -2, 2, float32},
      {"layer_norm", [](const V& x) { return fast::layer_norm(x[0], x[1], x[2], 1e-5f); }, {{2, 4}, {4}, {4}}, -2, 2, float32},
      {"rms_norm float64", [](const V& x) { return fast::rms_norm(x[0], x[1], 1e-5f); }, {{2, 4}, {4}}},
      {"rope", [](const V& x) { return fast::rope(x[0], 4, false, 10000.0f, 1.0f, 2); }, {{1, 1, 3, 6}}, -2, 2, float32},
      {"rope traditional", [](const V& x) { return fast::rope(x[0], 4, true, 10000.0f, 1.0f, 0); }, {{1, 2, 2, 4}}, -2, 2, float32},
      {"sdpa causal", [](const V& x) { return fast::scaled_dot_product_attention(x[0], x[1], x[2], 0.5f, fast::ScaledDotProductAttentionMaskMode::causal()); }, {{1, 2, 3, 4}, {1, 1, 3, 4}, {1, 1, 3, 2}}, -1, 1, float32},
      {"sdpa float64", [](const V& x) { return fast::scaled_dot_product_attention(x[0], x[1], x[2], 0.5f); }, {{1, 2, 2, 3}, {1, 2, 3, 3}, {1, 2, 3, 2}}},
      {"cross_entropy indices", [](const V& x) { return nn::losses::cross_entropy(x[0], array({2, 0, 1}, {3}, int32)); }, {{3, 4}}},
      {"cross_entropy probabilities", [](const V& x) { return nn::losses::cross_entropy(x[0], softmax(x[1], -1), 0); }, {{3, 2}, {3, 2}}},
      {"conv1d strided padded dilated", [](const V& x) { return conv1d(x[0], x[1], 2, 1, 2); }, {{2, 7, 3}, {4, 2, 3}}},
      {"conv1d depthwise", [](const V& x) { return conv1d(x[0], x[1], 1, 2, 1, 3); }, {{1, 5, 3}, {3, 3, 1}}, -2, 2, float32},
      {"conv1d grouped unbatched", [](const V& x) { return conv1d(x[0], x[1], 1, 0, 1, 2); }, {{5, 4}, {4, 2, 2}}},
      {"quantized_matmul input", [](const V& x) {
         // The weight is a constant and only x[0] is differentiated. So vjp and the finite
         // differences see the same quantized q on every call.
         static const array w = random_weight();
         auto q = quantize(w, 32, 4);
         return quantized_matmul(x[0], q[0], q[1], q[2], true, 32, 4);
       }, {{2, 32}}, -1, 1, float32},
      {"float32 chain", [](const V& x) { return tanh(matmul(x[0], x[1])); }, {{2, 3}, {3, 2}}, -1, 1, float32},
  };
  // A failing ASSERT inside check_against_differences returns only from that case, so later cases
  // still run. An exception, however, ends this whole test.
  for (const auto& c : cases) check_against_differences(c);
}

TEST(AutodiffTest, ValueAndGradOfScalarLoss) {
  // sum(x^2) at [1, -2, 3] is 1 + 4 + 9 = 14, and the gradient 2x is [2, -4, 6].
  auto vg = value_and_grad([](const array& x) { return sum(square(x)); });
  auto [value, g] = vg(array({1.0, -2.0, 3.0}));
  EXPECT_DOUBLE_EQ(value.item<double>(), 14.0);
  test::expect_values(g, {2, -4, 6}, 1e-12);
  // A non-scalar output cannot be differentiated by value_and_grad and must throw
  // invalid_argument.
  EXPECT_THROW(value_and_grad([](const array& x) { return square(x); })(array({1.0, 2.0})), std::invalid_argument);
}

TEST(AutodiffTest, ArgnumsPickTheDifferentiatedArguments) {
  // argnums {1} returns only the gradient for x[1]. d/dx1 sum(x0 * x1) = x0 = [1, 2].
  auto g = grad([](const std::vector<array>& x) { return std::vector<array>{sum(multiply(x[0], x[1]))}; }, {1});
  auto grads = g({array({1.0, 2.0}), array({3.0, 4.0})});
  ASSERT_EQ(grads.size(), 1u);
  test::expect_values(grads[0], {1, 2}, 1e-12);
}

TEST(AutodiffTest, SameArrayPassedTwiceGetsSeparateGradients) {
  array x({2.0, 3.0});
  // The same x fills both slots, yet each slot gets its own gradient and the two are not merged.
  // grads[0] = a1 = [2, 3] and grads[1] = a0 = [2, 3].
  auto [outs, grads] = vjp([](const std::vector<array>& a) { return std::vector<array>{multiply(a[0], a[1])}; },
                           {x, x}, {array({1.0, 1.0})});
  test::expect_values(grads[0], {2, 3}, 1e-12);
  test::expect_values(grads[1], {2, 3}, 1e-12);
}

TEST(AutodiffTest, StopGradientCutsThePath) {
  // The stopped factor is a constant, so the gradient is x itself: [2, -1]. Without stop_gradient
  // it would be 2x = [4, -2].
  auto g = grad([](const array& x) { return sum(multiply(x, stop_gradient(x))); });
  test::expect_values(g(array({2.0, -1.0})), {2, -1}, 1e-12);
}

TEST(AutodiffTest, UnusedPrimalAndIdentityFunction) {
  // For the identity the gradient equals the cotangent exactly. The unused second input gets zeros
  // of its own shape; tolerance 0 demands exact values.
  auto [outs, grads] = vjp([](const std::vector<array>& a) { return std::vector<array>{a[0]}; },
                           {array({1.0, 2.0}), array({5.0})}, {array({3.0, 4.0})});
  test::expect_values(grads[0], {3, 4}, 0);
  test::expect_values(grads[1], {0}, 0);
}

TEST(AutodiffTest, SecondDerivativeThroughNestedTransforms) {
  // d1 = 3x^2, so the second derivative of x^3 summed is 6x, giving [6, 12] at [1, 2].
  auto d1 = grad([](const array& x) { return sum(multiply(square(x), x)); });
  auto d2 = grad([&](const array& x) { return sum(d1(x)); });
  test::expect_values(d2(array({1.0, 2.0})), {6, 12}, 1e-12);
}

TEST(AutodiffTest, CustomFunctionUsesItsOwnProduct) {
  // Counts how many times the backward product runs during one grad evaluation.
  int backward_calls = 0;
  auto f = custom_function([](const std::vector<array>& x) { return std::vector<array>{sin(x[0])}; },
                           [&](const std::vector<array>& primals, const std::vector<array>& cts,
                               const std::vector<array>&) {
                             ++backward_calls;
                             // A deliberately different product, to see it used.
                             return std::vector<array>{multiply(cts[0], multiply(primals[0], array(10.0)))};
                           });
  auto g = grad([&](const array& x) { return sum(f({x})[0]); });
  test::expect_values(g(array({1.0, 2.0})), {10, 20}, 1e-12);
  // One gradient evaluation calls the backward exactly once.
  EXPECT_EQ(backward_calls, 1);
  // Outside a transform it is just the forward.
  test::expect_values(f({array({0.5})})[0], {std::sin(0.5)}, 1e-12);
}

TEST(AutodiffTest, CustomFunctionRecomputingWithVjp) {
  auto body = [](const std::vector<array>& x) { return std::vector<array>{multiply(exp(x[0]), x[1])}; };
  // This backward recomputes the true product by calling vjp on the body.
  auto f = custom_function(body, [body](const std::vector<array>& primals, const std::vector<array>& cts,
                                        const std::vector<array>&) { return vjp(body, primals, cts).second; });
  auto g = grad([&](const std::vector<array>& x) { return std::vector<array>{sum(f(x)[0])}; }, {0, 1});
  auto grads = g({array({0.0, 1.0}), array({2.0, 3.0})});
  // For exp(x0) * x1, d/dx0 = exp(x0) * x1 = [2, 3e] and d/dx1 = exp(x0) = [1, e].
  test::expect_values(grads[0], {2, 3 * std::exp(1.0)}, 1e-12);
  test::expect_values(grads[1], {1, std::exp(1.0)}, 1e-12);
}

TEST(AutodiffTest, IndexedScannedSortedAndConvolvedOpsMatchFiniteDifferences) {
  using V = std::vector<array>;
  // Index 1 appears twice, so the gather and scatter cases below must handle duplicate targets.
  const array rows = array({1, 1, 3}, {3}, int32);
  const std::vector<FdCase> cases = {
      {"slice_update", [](const V& x) { return slice_update(x[0], x[1], {0, 1}, {2, 5}, {1, 2}); }, {{2, 5}, {2, 2}}},
      {"slice_update broadcast in place", [](const V& x) {
         // Negative starts, stops and strides are used, and x[1] of shape {2} is broadcast into
         // the updated region.
         return slice_update(multiply(x[0], array(2.0)), x[1], {1, -1}, {-3, -5}, {-1, -2});
       }, {{2, 5}, {2}}},
      {"pad with a traced value", [](const V& x) { return pad(x[0], {{1, 2}, {0, 1}}, x[1]); }, {{2, 3}, {}}},
      {"as_strided overlapping windows", [](const V& x) { return as_strided(x[0], {3, 2}, {1, 2}, 1); }, {{2, 4}}},
      {"roll by the axis length", [](const V& x) { return add(roll(x[0], 3, 1), roll(x[0], 1)); }, {{2, 3}}},
      {"tril triu", [](const V& x) { return add(tril(x[0], -1), multiply(triu(x[0], 1), array(3.0))); }, {{3, 3}}},
      {"take_along_axis repeated", [](const V& x) {
         // Columns repeat within rows (3,3 / 1,1 / 0,0). The gradient for those x entries must add
         // every pick.
         return take_along_axis(x[0], array({0, 3, 3, 1, 1, 0, 2, 0, 1}, {3, 3}, int32), 1);
       }, {{3, 4}}},
      {"take_along_axis broadcast rows", [](const V& x) {
         // An index array of shape {1, 2} broadcasts across all 3 rows and includes a negative
         // index.
         return take_along_axis(x[0], array({2, -1}, {1, 2}, int32), 1);
       }, {{3, 4}}},
      {"put_along_axis repeated", [](const V& x) {
         // Row 0 writes position 1 twice. The finite differences define the expected gradient,
         // whichever write is kept.
         return put_along_axis(x[0], array({1, 1, 0, 3}, {2, 2}, int32), x[1], 1);
       }, {{2, 4}, {2, 2}}},
      {"put_along_axis broadcast value", [](const V& x) {
         // A {1, 1} value is broadcast to both rows.
         return put_along_axis(x[0], array({2, 0}, {2, 1}, int32), x[1], 1);
       }, {{2, 4}, {1, 1}}},
      {"gather rows", [rows](const V& x) { return gather(x[0], rows, 0, {1, 3}); }, {{4, 3}}},
      {"gather two axes", [](const V& x) {
         // Two index arrays pick (row, column) pairs (0,1), (2,0), (0,1); the first pair repeats.
         return gather(x[0], {array({0, 2, 0}, {3}, int32), array({1, 0, 1}, {3}, int32)}, {0, 1}, {1, 2});
       }, {{4, 3}}},
      {"scatter repeated", [rows](const V& x) { return scatter(x[0], rows, x[1], 0); }, {{4, 3}, {3, 1, 3}}},
      {"scatter_add broadcast", [rows](const V& x) { return scatter_add(x[0], rows, x[1], 0); }, {{4, 3}, {1, 1, 3}}},
      {"scatter_max scatter_min", [rows](const V& x) {
         // Both ops see the duplicated row 1, so ties between updates and the existing value are
         // resolved by the data.
         return add(scatter_max(x[0], {rows}, x[1], {0}), scatter_min(x[0], {rows}, x[1], {0}));
       }, {{4, 3}, {3, 1, 3}}},
      {"cumsum", [](const V& x) { return add(cumsum(x[0], 1), cumsum(x[0], 0, true, false)); }, {{3, 4}}},
      {"cumprod", [](const V& x) {
         // Inputs in [0.5, 1.5] keep running products away from zero. Three flag combinations are
         // summed into one output.
         return add(add(cumprod(x[0], 1), cumprod(x[0], 1, true, false)), cumprod(x[0], 0, false, false));
       }, {{3, 4}}, 0.5, 1.5},
      {"cumprod through a zero", [](const V& x) {
         // The mask zeroes column 1, so each cumulative product passes through an exact zero. A
         // gradient formed by dividing by the running product would be undefined there.
         return cumprod(multiply(x[0], array({1.0, 0.0, 1.0, 1.0})), 1, true);
       }, {{2, 4}}, 0.5, 1.5},
      {"cummax cummin", [](const V& x) {
         // The sliced cummax has 3 columns. A zero column restores shape {3, 4} so it can be added
         // to the other terms.
         return add(add(cummax(x[0], 1), cummin(x[0], 0, true)), concatenate({zeros({3, 1}, float64), slice(cummax(x[0], 1, false, false), {0, 1}, {3, 4})}, 1));
       }, {{3, 4}}},
      {"sort", [](const V& x) { return add(sort(x[0], 0), reshape(sort(x[0]), {3, 4})); }, {{3, 4}}},
      {"partition topk", [](const V& x) { return add(partition(x[0], 1, 1), slice(topk(x[0], 4, 1), {0, 0}, {3, 4})); }, {{3, 4}}},
      {"conv2d strided padded dilated", [](const V& x) { return conv2d(x[0], x[1], {2, 1}, {1, 2}, {1, 2}); }, {{2, 5, 4, 2}, {3, 2, 2, 2}}},
      {"conv2d grouped", [](const V& x) { return conv2d(x[0], x[1], {1, 1}, {0, 0}, {1, 1}, 2); }, {{1, 3, 3, 4}, {4, 2, 2, 2}}},
      {"conv_transpose1d", [](const V& x) { return conv_transpose1d(x[0], x[1], 2, 1, 1, 1); }, {{2, 4, 3}, {2, 3, 3}}},
      {"conv_transpose1d dilated depthwise", [](const V& x) { return conv_transpose1d(x[0], x[1], 1, 2, 2, 0, 2); }, {{5, 2}, {2, 3, 1}}},
      {"conv_transpose2d", [](const V& x) {
         return conv_transpose2d(x[0], x[1], {2, 1}, {0, 1}, {1, 2}, {1, 0});
       }, {{1, 3, 3, 2}, {2, 2, 3, 2}}},
      {"gather_mm both operands", [](const V& x) {
         // Index 2 repeats for the first operand and index 3 for the second. Gradients for both
         // operands must add over the repeats.
         return gather_mm(x[0], x[1], array({0, 2, 2, 1}, {4}, int32), array({3, 0, 3, 1}, {4}, int32));
       }, {{3, 2, 3}, {4, 3, 2}}},
      {"gather_qmm input", [](const V& x) {
         static const array w = random_weight();
         // The {3, 1, 32} reshape gives three quantized matrices for the index array {2, 0} to
         // choose from. Only x is differentiated.
         auto q = quantize(reshape(w, {3, 1, 32}), 32, 4);
         return gather_qmm(x[0], q[0], q[1], q[2], std::nullopt, array({2, 0}, {2}, int32), true, 32, 4);
       }, {{2, 1, 32}}, -1, 1, float32},
      {"dequantize scales and biases", [](const V& x) {
         static const array w = random_weight();
         auto q = quantize(w, 32, 4);
         // Scales and biases are traced inputs here, so gradients flow into them as well as into
         // the matmul operand x[2].
         return matmul(dequantize(q[0], x[0], x[1], 32, 4), x[2]);
       }, {{3, 1}, {3, 1}, {32, 2}}, -1, 1, float32},
      {"hadamard_transform", [](const V& x) { return hadamard_transform(x[0]); }, {{2, 4}}},
      {"rfft magnitude padded", [](const V& x) { return abs(fft::rfft(x[0], 6, -1)); }, {{2, 5}}, -2, 2, float32},
      {"rfft truncated", [](const V& x) { return imag(fft::rfft(x[0], 4, 0)); }, {{6, 2}}, -2, 2, float32},
      {"fft real and imaginary parts", [](const V& x) {
         // The length-3 axis is padded to an FFT of size 4. Weighting the imaginary part by 2
         // keeps an error in either part from cancelling.
         array y = fft::fft(x[0], 4, 0);
         return add(real(y), multiply(imag(y), array(2.0f)));
       }, {{3, 2}}, -2, 2, float32},
      {"complex products", [](const V& x) {
         array z = multiply(make_complex(x[0], x[1]), conjugate(fft::fft(x[0])));
         // The concatenate-and-slice adds a rotated copy of z before the inverse transform.
         return real(fft::ifft(add(z, slice(concatenate({z, z}), {2}, {6})), -1));
       }, {{4}, {4}}, -2, 2, float32},
      {"irfft even and odd lengths", [](const V& x) {
         array z = make_complex(x[0], x[1]);
         // Four complex bins are inverted to both an even (6) and an odd (5) output length.
         return concatenate({fft::irfft(z, 6, -1), fft::irfft(z, 5, -1)}, -1);
       }, {{2, 4}, {2, 4}}, -2, 2, float32},
      {"qr factors", [](const V& x) {
         // A batch of two tall 4x3 matrices. Q and R are stacked along rows so one output covers
         // both factors.
         auto [q, r] = linalg::qr(x[0]);
         return concatenate({q, r}, -2);
       }, {{2, 4, 3}}},
      {"exp_complex polar angle divide", [](const V& x) {
         array z = make_complex(x[0], x[1]);
         // The divide, exp_complex, polar and angle rules are all exercised in one chain.
         // abs(x[1]) + 1 keeps the polar radius at least 1.
         array w = divide(exp_complex(z), polar(add(abs(x[1]), array(1.0f)), x[0]));
         return add(real(divide(z, w)), angle(w));
       }, {{3}, {3}}, -1, 1, float32},
      {"full from a traced value", [](const V& x) { return full({2, 3}, x[0]); }, {{3}}},
      {"softmax over two axes", [](const V& x) { return softmax(x[0], std::vector<int>{0, 2}); }, {{2, 2, 3}}},
  };
  for (const auto& c : cases) {
    // A case whose rule throws becomes a named failure instead of ending the loop, so the
    // remaining cases still run.
    try {
      check_against_differences(c);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(AutodiffTest, OpsWithoutARuleAreAClearError) {
  // Both indices are 0, so scatter_prod writes one row twice.
  const array idx = array({0, 0}, {2}, int32);
  struct Case {
    const char* name;
    std::function<array(const array&)> fn;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"scatter_prod", [&](const array& x) { return scatter_prod(x, {idx}, ones({2, 1, 3}, float64), {0}); }, "No gradient for scatter_prod"},
      {"wide qr", [](const array& x) { return linalg::qr(x).first; }, "qr needs at least as many rows as columns"},
      {"quantize", [](const array& x) { return quantize(astype(tile(x, {1, 32}), float32), 32, 4)[1]; }, "No gradient for quantize"},
      {"complex where", [](const array& x) {
         array z = fft::fft(x, -1);
         return real(where(greater(x, array(0.0)), z, conjugate(z)));
       }, "No gradient for where with complex values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's output is summed to a scalar so grad applies. The error is only expected when
    // the gradient runs.
    auto g = grad([&](const array& x) { return sum(c.fn(x)); });
    try {
      // The {2, 3} input has fewer rows than columns, which the "wide qr" case needs for its
      // message.
      g(ones({2, 3}, float64));
      // Reaching this line means no GradientError was thrown.
      ADD_FAILURE() << "expected a GradientError";
    } catch (const GradientError& e) {
      // Only a substring of the message must match.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // sum_k Re X_k = n x_0 for the unnormalised transform.
  auto spectrum = grad([](const array& x) { return sum(real(fft::fft(x))); });
  // Each Re X_k contains x_0 once, so the gradient is [n, 0, 0, 0] with n = 4.
  test::expect_values(spectrum(array({1.0f, 2.0f, 3.0f, 4.0f})), {4, 0, 0, 0}, 1e-6);
  // Integer results (argsort, comparisons) are constants: their zero gradient is exact.
  auto g = grad([](const array& x) { return sum(multiply(x, astype(argsort(x), float64))); });
  test::expect_values(g(array({3.0, 1.0, 2.0})), {1, 2, 0}, 0);
}

TEST(AutodiffTest, NothingIsKeptOutsideATransform) {
  // No recorder is active before the grad call, and none may be left behind afterwards.
  EXPECT_EQ(detail::active_recorder, nullptr);
  (void)grad([](const array& x) { return sum(x); })(array({1.0}));
  EXPECT_EQ(detail::active_recorder, nullptr);
}

}  // namespace
}  // namespace mx
