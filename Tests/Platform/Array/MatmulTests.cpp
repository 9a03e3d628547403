/*
 * Checks matmul, addmm and gather_mm against plain double-precision loops that run on the same
 * seeded random inputs. random_array makes the operands. reference_matmul broadcasts the batch
 * dimensions and multiplies in double, and expect_gathered recomputes each gathered product with a
 * tolerance that grows with the size of the summed terms. The cases cover 1-D operands, broadcast
 * batches, transposed weights, half types, an empty inner dimension, the gradient through addmm
 * and the rejection of bad indices.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Platform/Array/autodiff.h"
#include "Platform/Array/ops.h"
#include "TestUtil.h"

namespace {

using namespace mx;
using mx::test::expect_values;
using mx::test::values;

// The same seed always yields the same array, so each case is reproducible. Values are uniform in
// [-1, 1), which keeps products of a few dozen terms small.
array random_array(const Shape& shape, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(shape_size(shape));
  for (auto& x : v) x = dist(gen);
  return array(v.data(), shape);
}

// Batched product by a double loop over broadcast batch dims.
std::vector<double> reference_matmul(const array& a, const array& b) {
  // A 1-D left operand becomes a [1, K] row and a 1-D right operand becomes a [K, 1] column. The
  // flat output then holds the same values as the dropped-dimension result: a {5} times b {5, 4}
  // gives a3 {1, 5} and 4 values for want shape {4}.
  array a3 = a.ndim() == 1 ? reshape(a, {1, a.shape(0)}) : a;
  array b3 = b.ndim() == 1 ? reshape(b, {b.shape(0), 1}) : b;
  // The batch dimensions are all but the last two, and may be empty for plain matrices.
  Shape ba(a3.shape().begin(), a3.shape().end() - 2), bb(b3.shape().begin(), b3.shape().end() - 2);
  Shape batch = broadcast_shapes(ba, bb);
  int M = a3.shape(-2), K = a3.shape(-1), N = b3.shape(-1);
  Shape sa = batch, sb = batch;
  sa.push_back(M);
  sa.push_back(K);
  sb.push_back(K);
  sb.push_back(N);
  // Broadcasting both operands to the full batch lets one index p address the matching matrix in
  // each. For a {2, 1, 3, 5} and b {4, 5, 6} the batch is {2, 4}, so nb = 8.
  auto av = values(broadcast_to(a3, sa));
  auto bv = values(broadcast_to(b3, sb));
  size_t nb = shape_size(batch);
  std::vector<double> out(nb * M * N, 0.0);
  for (size_t p = 0; p < nb; ++p)
    for (int i = 0; i < M; ++i)
      for (int j = 0; j < N; ++j) {
        double acc = 0;
        // Row-major offsets: matrix p of a starts at p*M*K, and element (k, j) of b sits at k*N +
        // j.
        for (int k = 0; k < K; ++k) acc += av[p * M * K + i * K + k] * bv[p * K * N + k * N + j];
        out[p * M * N + i * N + j] = acc;
      }
  return out;
}

TEST(Matmul, ShapesLayoutsAndTypes) {
  struct Case {
    Shape a, b;
    bool transpose_b;
    Shape want;
  } cases[] = {
      {{3, 5}, {5, 4}, false, {3, 4}},          {{1, 7}, {7, 9}, false, {1, 9}},   // matvec
      {{6, 7}, {9, 7}, true, {6, 9}},           {{1, 7}, {9, 7}, true, {1, 9}},    // weight stored [N, K]
      {{2, 3, 5}, {5, 4}, false, {2, 3, 4}},    {{2, 1, 3, 5}, {4, 5, 6}, false, {2, 4, 3, 6}},
      {{5}, {5, 4}, false, {4}},                {{3, 5}, {5}, false, {3}},
      {{5}, {5}, false, {}},                    {{2, 3, 5}, {2, 6, 5}, true, {2, 3, 6}},
      {{4, 1}, {1, 3}, false, {4, 3}},
  };
  unsigned seed = 1;
  for (auto& c : cases) {
    array a = random_array(c.a, seed++);
    array b = random_array(c.b, seed++);
    // The test draws b as [N, K] and swaps its last two axes, so the product receives a [K, N]
    // operand built from a weight laid out the other way.
    if (c.transpose_b) b = swapaxes(b, -1, -2);
    auto want = reference_matmul(a, b);
    array got = matmul(a, b);
    ASSERT_EQ(got.shape(), c.want);
    expect_values(got, want, 1e-5);
    // The reference uses the already rounded half inputs, so only the product's own rounding is
    // measured. bfloat16 has fewer mantissa bits than float16, hence the looser 1e-2 tolerance.
    for (Dtype t : {float16, bfloat16}) {
      array h = matmul(astype(a, t), astype(b, t));
      EXPECT_EQ(h.dtype(), t);
      expect_values(h, reference_matmul(astype(a, t), astype(b, t)), t == float16 ? 2e-3 : 1e-2);
    }
  }
  // Mixed bfloat16 x float32 promotes to float32.
  EXPECT_EQ(matmul(ones({2, 2}, bfloat16), ones({2, 2})).dtype(), float32);
  // Inner dimensions 3 and 2 do not match. Integer operands are rejected outright.
  EXPECT_THROW(matmul(ones({2, 3}), ones({2, 3})), std::invalid_argument);
  EXPECT_THROW(matmul(ones({2, 2}, int32), ones({2, 2}, int32)), std::invalid_argument);
}

// addmm(c, a, b, alpha, beta) is checked as alpha*(a@b) + beta*c. The second half shows that c
// itself is not written to.
TEST(Matmul, AddmmLeavesBiasUntouched) {
  array a = random_array({4, 3}, 10), b = random_array({3, 5}, 11), c = random_array({5}, 12);
  array got = addmm(c, a, b, 2.0f, 0.5f);
  auto prod = reference_matmul(a, b);
  auto cv = values(c);
  std::vector<double> want(20);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 5; ++j) want[i * 5 + j] = 2.0 * prod[i * 5 + j] + 0.5 * cv[j];
  expect_values(got, want, 1e-5);
  array c2 = random_array({4, 5}, 13);
  auto before = values(c2);
  // The result is discarded; only c2's contents are compared afterwards.
  addmm(c2, a, b);
  EXPECT_EQ(values(c2), before);
}

// An empty inner dimension: the product is zero, addmm gives beta * c, 1-D
// operands drop their dimension as in the K > 0 path, and c still gets its
// gradient.
TEST(Matmul, EmptyInnerDimension) {
  struct Case {
    Shape a, b, want;
  };
  int n = 0;
  for (const Case& t : std::vector<Case>{{{0}, {0}, {}},
                                         {{0}, {0, 4}, {4}},
                                         {{3, 0}, {0}, {3}},
                                         {{2, 3, 0}, {0, 4}, {2, 3, 4}},
                                         {{0}, {0, 0}, {0}},
                                         {{3}, {3, 0}, {0}}}) {
    // With K = 0 every entry is an empty sum. For example {2, 3, 0} x {0, 4} gives {2, 3, 4} of
    // zeros, and {0} x {0} gives a scalar.
    array got = matmul(zeros(t.a), zeros(t.b));
    EXPECT_TRUE(got.shape() == t.want) << "case " << n;
    ++n;
    for (double v : values(got)) EXPECT_EQ(v, 0.0);
  }
  array c = random_array({2, 3}, 21);
  auto cv = values(c);
  std::vector<double> want(cv.size());
  for (size_t i = 0; i < cv.size(); ++i) want[i] = 0.5 * cv[i];
  // With an empty product the result is just 0.5*c, whatever alpha is.
  expect_values(addmm(c, zeros({2, 0}), zeros({0, 3}), 2.0f, 0.5f), want, 1e-6);
  auto loss = [](const std::vector<array>& x) {
    return std::vector<array>{sum(addmm(x[0], zeros({2, 0}), zeros({0, 3}), 2.0f, 0.5f))};
  };
  // d/dc of sum(alpha*0 + 0.5*c) is 0.5 for each of the 6 entries, even though the product
  // contributes nothing.
  auto g = grad(loss)({c});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].shape(), c.shape());
  expect_values(g[0], std::vector<double>(6, 0.5), 1e-6);
}

// Entry i of gather_mm is matrix lhs[i] of a times matrix rhs[i] of b (both
// flattened over their leading axes): checked entry by entry in double.
void expect_gathered(const array& got, const array& a, const array& b, const std::vector<int>& lhs,
                     const std::vector<int>& rhs, double tol) {
  const int M = a.shape(-2), K = a.shape(-1), N = b.shape(-1);
  const auto av = values(a), bv = values(b), gv = values(got);
  // One M x N matrix is expected per index pair.
  ASSERT_EQ(gv.size(), lhs.size() * size_t(M * N));
  for (size_t i = 0; i < lhs.size(); ++i)
    for (int m = 0; m < M; ++m)
      for (int n = 0; n < N; ++n) {
        double acc = 0, mag = 0;
        for (int k = 0; k < K; ++k) {
          // lhs[i] selects a matrix of a and rhs[i] a matrix of b, each counted over the flattened
          // leading axes.
          const double p = av[(size_t(lhs[i]) * M + m) * K + k] * bv[(size_t(rhs[i]) * K + k) * N + n];
          acc += p;
          mag += std::fabs(p);
        }
        // The tolerance is scaled by the sum of absolute products, so cancelling terms in half
        // precision are judged against the rounding they actually carry.
        ASSERT_NEAR(gv[(i * M + m) * N + n], acc, tol * (1 + mag)) << "entry " << i << " row " << m << " col " << n;
      }
}

TEST(GatherMm, ExpertRoutedProductsEqualPerEntryProducts) {
  // Mixture-of-experts form: tokens [T, 1, 1, K], experts stored [E, N, K]
  // and read transposed, top-2 picks per token.
  const int T = 5, E = 4, N = 24, K = 40;
  const array x = random_array({T, 1, 1, K}, 20);
  const array w = random_array({E, N, K}, 21);
  // Row t of idx holds token t's two experts. lhs repeats t twice, so gathered entries 2t and 2t+1
  // both use token t with experts picks[2t] and picks[2t+1].
  const std::vector<int> picks = {3, 1, 0, 3, 2, 2, 1, 1, 3, 0};
  const array idx(picks, {T, 2}, int32);
  std::vector<int> lhs;
  for (int t = 0; t < T; ++t) lhs.insert(lhs.end(), {t, t});
  for (Dtype t : {float32, bfloat16}) {
    // The reference indexes b as [E, K, N], so it is handed the swapped weights made contiguous.
    const array xt = astype(x, t), wt = swapaxes(astype(w, t), -1, -2);
    const array got = gather_mm(xt, wt, std::nullopt, idx);
    // The index shape {T, 2} combines with x's leading {T, 1}, followed by the one-row matrix: {T,
    // 2, 1, N}.
    EXPECT_EQ(got.shape(), (Shape{T, 2, 1, N}));
    EXPECT_EQ(got.dtype(), t);
    expect_gathered(got, xt, contiguous(wt), lhs, picks, t == float32 ? 1e-5 : 1e-2);
  }
  // Sorted entries with both index arrays given, M = 3 rows per matrix, b
  // stored [E, K, N]; matrix 1 gets more rows than the half-type direct product takes.
  const array a = random_array({4, 3, K}, 22), b = random_array({E, K, N}, 23);
  const std::vector<int> l = {0, 2, 2, 1, 3, 0}, r = {0, 0, 1, 1, 1, 3};
  for (Dtype t : {float32, bfloat16, float16}) {
    const array at = astype(a, t), bt = astype(b, t);
    // The entries are given sorted by r (0, 0, 1, 1, 1, 3), which the trailing true argument
    // declares. Expert 1 receives three rows.
    const array got = gather_mm(at, bt, array(l, {6}, int32), array(r, {6}, int32), true);
    EXPECT_EQ(got.shape(), (Shape{6, 3, N}));
    expect_gathered(got, at, bt, l, r, t == float32 ? 1e-5 : 1e-2);
  }
  // No indices: the batched product of matching stacks.
  const array b4 = random_array({4, K, N}, 24);
  // With no indices and equal stacks of 4, entry i is simply a[i] times b4[i].
  expect_gathered(gather_mm(a, b4), a, b4, {0, 1, 2, 3}, {0, 1, 2, 3}, 1e-5);
  // Mixed types promote.
  EXPECT_EQ(gather_mm(astype(a, bfloat16), b4).dtype(), float32);
}

// a holds 2 matrices of [1, 8] and b holds 3 of [8, 4]. The rejected cases are an index of 3 past
// b's three matrices, a negative lhs index, float indices, K = 7 against 8, three indices against
// a's two matrices, and integer operands.
TEST(GatherMm, BadArgumentsThrow) {
  const array a = random_array({2, 1, 8}, 25), b = random_array({3, 8, 4}, 26);
  const array ok(std::vector<int>{0, 2}, {2}, int32);
  EXPECT_EQ(gather_mm(a, b, std::nullopt, ok).shape(), (Shape{2, 1, 4}));
  const array past(std::vector<int>{0, 3}, {2}, int32), negative(std::vector<int>{-1, 0}, {2}, int32);
  EXPECT_THROW(gather_mm(a, b, std::nullopt, past), std::invalid_argument);
  EXPECT_THROW(gather_mm(a, b, negative, ok), std::invalid_argument);
  EXPECT_THROW(gather_mm(a, b, std::nullopt, astype(ok, float32)), std::invalid_argument);
  EXPECT_THROW(gather_mm(a, random_array({3, 7, 4}, 27), std::nullopt, ok), std::invalid_argument);
  EXPECT_THROW(gather_mm(a, b, std::nullopt, array(std::vector<int>{0, 1, 2}, {3}, int32)), std::invalid_argument);
  EXPECT_THROW(gather_mm(astype(a, int32), astype(b, int32), std::nullopt, ok), std::invalid_argument);
}

}  // namespace
