/*
 * Checks three groups of layer helpers: how the router picks its top-k experts, the Gemma numeric
 * helpers, and the length reported by the shared key/value state. The router is exercised through
 * its fused single-row path, its chained multi-row path and the eligibility test that decides
 * between them. Both paths are compared on the same random scores. The small helpers at the top
 * copy device arrays into host vectors, so every expectation is a plain comparison of numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Libraries/OrvaneCommon/Layers/Gemma.h"
#include "Libraries/OrvaneCommon/Layers/MoERouterTopK.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace orvane {
namespace {

// Makes the array contiguous before reading data<T>(), so strided views and slices are copied in
// row-major order.
template <class T>
std::vector<T> values(const mx::array& a) {
  mx::array c = mx::contiguous(a);
  return std::vector<T>(c.data<T>(), c.data<T>() + c.size());
}

// Casts to float32 first, so float16, bfloat16 and float64 results can all be compared as floats.
std::vector<float> floats(const mx::array& a) { return values<float>(mx::astype(a, mx::float32)); }

// Builds a [1, E] score row, the single-row shape the fused router accepts.
mx::array row(std::vector<float> v, mx::Dtype t = mx::float32) {
  return mx::astype(mx::array(v, {1, static_cast<mx::ShapeElem>(v.size())}), t);
}

TEST(RouterTopK, TiesOrderAndNaN) {
  // Experts 2 and 5 tie at the k-th place (k = 2 behind expert 0's 0.9).
  mx::array s = row({0.9f, 0.1f, 0.5f, 0.2f, 0.3f, 0.5f});
  // The 0.5 tie between experts 2 and 5 goes to the lower index in descending order.
  auto desc = fusedRouterTopK(s, s, 2, false, FusedRouterTopKOrder::descending);
  EXPECT_EQ(values<uint32_t>(desc.indices), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(floats(desc.scores), (std::vector<float>{0.9f, 0.5f}));
  auto asc = fusedRouterTopK(s, s, 2, false, FusedRouterTopKOrder::ascending);
  // In ascending order the chosen experts are listed from lowest score to highest, and here the
  // 0.5 tie goes to expert 5 rather than 2.
  EXPECT_EQ(values<uint32_t>(asc.indices), (std::vector<uint32_t>{5, 0}));
  // -0 and +0 tie; NaN is chosen first.
  mx::array z = row({-0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), -1.0f});
  // NaN ranks above every number. -0 and +0 compare equal, so expert 0 precedes expert 1 and -1.0
  // is left out.
  auto zr = fusedRouterTopK(z, z, 3, false, FusedRouterTopKOrder::descending);
  EXPECT_EQ(values<uint32_t>(zr.indices), (std::vector<uint32_t>{2, 0, 1}));
  // k = E takes every expert.
  auto all = fusedRouterTopK(s, s, 6, false, FusedRouterTopKOrder::descending);
  // Full descending sort: 0.9(0), 0.5(2), 0.5(5), 0.3(4), 0.2(3), 0.1(1), with tied scores keeping
  // the lower index first.
  EXPECT_EQ(values<uint32_t>(all.indices), (std::vector<uint32_t>{0, 2, 5, 4, 3, 1}));
}

TEST(RouterTopK, BiasedSelectionNormalisationAndEligibility) {
  mx::array vals = row({0.1f, 0.2f, 0.3f, 0.4f});
  mx::array selection = row({5.0f, 0.0f, 0.0f, 4.0f});
  // Experts are chosen by the selection row (5 and 4 pick experts 0 and 3), but weights come from
  // vals: 0.1 and 0.4 divided by their sum 0.5 give 0.2 and 0.8.
  auto r = fusedRouterTopK(selection, vals, 2, true, FusedRouterTopKOrder::descending);
  EXPECT_EQ(values<uint32_t>(r.indices), (std::vector<uint32_t>{0, 3}));
  std::vector<float> w = floats(r.scores);
  EXPECT_NEAR(w[0], 0.2f, 1e-6);
  EXPECT_NEAR(w[1], 0.8f, 1e-6);
  // For each floating dtype the scores keep the input dtype, and the normalised weights sum to 1,
  // with a looser tolerance for 16-bit types.
  for (mx::Dtype t : {mx::float16, mx::bfloat16, mx::float64}) {
    mx::array sc = mx::astype(mx::random::uniform({1, 64}), t);
    auto n = fusedRouterTopK(sc, sc, 8, true, FusedRouterTopKOrder::ascending);
    EXPECT_EQ(n.scores.dtype(), t);
    double sum = 0;
    for (float v : floats(n.scores)) sum += v;
    EXPECT_NEAR(sum, 1.0, t == mx::float64 ? 1e-6 : 2e-2);
  }
  // Eligibility: at most 1024 experts, a single row (1-D or [1, E]), 1 <= k <= E, and a real
  // floating dtype.
  EXPECT_TRUE(supportsFusedRouterTopK(mx::zeros({1, 1024}), 8));
  EXPECT_TRUE(supportsFusedRouterTopK(mx::zeros({4}), 4));
  EXPECT_FALSE(supportsFusedRouterTopK(mx::zeros({1, 1025}), 8));
  EXPECT_FALSE(supportsFusedRouterTopK(mx::zeros({2, 8}), 2));
  EXPECT_FALSE(supportsFusedRouterTopK(mx::zeros({1, 8}), 0));
  EXPECT_FALSE(supportsFusedRouterTopK(mx::zeros({1, 8}), 9));
  EXPECT_FALSE(supportsFusedRouterTopK(mx::zeros({1, 8}, mx::int32), 2));
  EXPECT_FALSE(supportsFusedRouterTopK(mx::zeros({1, 8}, mx::complex64), 2));
  // k = 5 with only 4 experts is rejected.
  EXPECT_THROW(fusedRouterTopK(selection, vals, 5, false, FusedRouterTopKOrder::ascending), std::invalid_argument);
}

// The chained and fused paths choose the same experts with the same weights
// (as sets; the chain keeps the partition's order).
TEST(RouterTopK, ChainAgreesWithFusedAcrossRows) {
  mx::random::seed(11);
  mx::array s = mx::random::normal({5, 64});
  auto chain = moeRouterTopK(s, 8, true);  // several rows: the chain
  ASSERT_EQ(chain.indices.shape(), (mx::Shape{5, 8}));
  auto fused = fusedRouterTopK(s, s, 8, true, FusedRouterTopKOrder::ascending);
  std::vector<uint32_t> ci = values<uint32_t>(chain.indices), fi = values<uint32_t>(fused.indices);
  std::vector<float> cs = floats(chain.scores), fs = floats(fused.scores);
  for (int r = 0; r < 5; ++r) {
    for (int j = 0; j < 8; ++j) {
      // The chain may order a row differently, so each chained pick is searched for among that
      // row's 8 fused slots and the weights are compared at the matching slot.
      auto it = std::find(fi.begin() + r * 8, fi.begin() + r * 8 + 8, ci[r * 8 + j]);
      ASSERT_NE(it, fi.begin() + r * 8 + 8) << "row " << r;
      EXPECT_NEAR(fs[it - fi.begin()], cs[r * 8 + j], 1e-6);
    }
  }
  // The chain also rejects k = 0.
  EXPECT_THROW(chainRouterTopK(s, 0, false), std::invalid_argument);
}

TEST(Gemma, NormResidualSoftcapAndSharedState) {
  mx::array x = mx::array({3.0f, 4.0f}, {1, 2});
  Gemma::RMSNorm norm(2, 1e-6f);
  // rms = sqrt(12.5): a fresh norm scales by 2, a zero weight gives plain normalisation.
  std::vector<float> fresh = floats(norm(x));
  // rms of (3, 4) is sqrt((9 + 16) / 2) ≈ 3.536, so the fresh output is 2 * 3 / 3.536 ≈ 1.697.
  EXPECT_NEAR(fresh[0], 2 * 3 / std::sqrt(12.5), 1e-4);
  // A zero weight yielding the plain normalisation shows the scale is applied as 1 + weight.
  norm.update(mx::nn::ModuleParameters::unflattened({{"weight", mx::zeros({2})}}));
  EXPECT_NEAR(floats(norm(x))[1], 4 / std::sqrt(12.5), 1e-4);

  mx::array h = mx::array({60000.0f, -60000.0f, 1.0f}, {3}, mx::float16);
  // The float16 sums 120000 and -120000 exceed the float16 range and are clamped to ±65504, 1 + 1
  // gives 2, and the dtype stays float16.
  mx::array r = Gemma::clipResidual(h, h);
  EXPECT_EQ(r.dtype(), mx::float16);
  EXPECT_EQ(floats(r), (std::vector<float>{65504.0f, -65504.0f, 2.0f}));
  mx::array f = mx::array({1e38f}, {1});
  // In float32, 3e38 + 1e38 overflows, and the test expects infinity rather than a clamped value.
  EXPECT_TRUE(std::isinf(floats(Gemma::clipResidual(mx::multiply(f, mx::array(3.0f)), f))[0]));
  EXPECT_EQ(Gemma::clipResidual(mx::astype(h, mx::bfloat16), mx::astype(h, mx::bfloat16)).dtype(), mx::bfloat16);

  mx::array logits = mx::array({0.0f, 30.0f, -300.0f, 1000.0f}, {4});
  // Softcap is cap * tanh(x / cap): 30 maps to 30 tanh(1) ≈ 22.85, -300 to ≈ -30, and 1000 to 30
  // within 1e-4.
  std::vector<float> capped = floats(gemma4LogitSoftcap(logits, mx::array(30.0f, mx::float32)));
  std::vector<float> want = {0.0f, 30.0f * std::tanh(1.0f), -30.0f * std::tanh(10.0f), 30.0f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(capped[i], want[i], 1e-4);
  // The result dtype follows promotion of logits and cap: bfloat16 with a float32 cap gives
  // float32, and both bfloat16 stays bfloat16.
  EXPECT_EQ(gemma4LogitSoftcap(mx::astype(logits, mx::bfloat16), mx::array(30.0f, mx::float32)).dtype(), mx::float32);
  EXPECT_EQ(gemma4LogitSoftcap(mx::astype(logits, mx::bfloat16), mx::array(30.0f, mx::bfloat16)).dtype(), mx::bfloat16);

  // sequenceLength reads axis 2 of the stored keys, here 7.
  Gemma4SharedKVState regular{Gemma4SharedKVState::Regular{mx::zeros({1, 2, 7, 64}), mx::zeros({1, 2, 7, 64})}};
  EXPECT_EQ(regular.sequenceLength(), 7);
  Gemma4SharedKVState::Quantized q;
  // Quantized keys form a triple of packed uint32 data, scales and biases, and the length is again
  // read from axis 2, here 9.
  q.keys = {mx::zeros({1, 2, 9, 16}, mx::uint32), mx::zeros({1, 2, 9, 1}), mx::zeros({1, 2, 9, 1})};
  q.values = q.keys;
  EXPECT_EQ(Gemma4SharedKVState{q}.sequenceLength(), 9);
}

}  // namespace
}  // namespace orvane
