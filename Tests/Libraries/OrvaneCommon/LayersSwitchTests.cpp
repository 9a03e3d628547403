/*
 * Compares the switch (mixture-of-experts) layers against a per-token, per-slot double-precision
 * loop that runs each chosen expert's gated MLP, using float and 4-bit weights, repeated expert
 * choices and leading batch axes. The fused bfloat16 weighted reduction and the unsort kernel must
 * match, bit for bit, a loop that rounds to bfloat16 slot by slot, at every CPU instruction-set
 * level. The remaining tests cover the rules for when the fused reduction is used, bias handling,
 * lazy and model-wide quantization, the joint gate/up projection, and rejection of expert numbers
 * past the stack.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Layers/SwitchLayers.h"
#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/quantized.h"
#include "Platform/Array/random.h"

namespace orvane {
namespace {

std::vector<float> floats(const mx::array& a) {
  mx::array c = mx::contiguous(mx::astype(a, mx::float32));
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// The effective float weight of a projection (dequantized when packed).
mx::array effectiveWeight(const SwitchLinear& l) {
  // Dequantizes with the layer's own group size, bits and mode, so the reference loop uses exactly
  // the values the layer multiplies.
  if (auto* q = dynamic_cast<const QuantizedSwitchLinear*>(&l))
    return mx::astype(mx::dequantize(q->weight(), q->scales(), q->biases(), q->groupSize(), q->bits(), q->mode()),
                      mx::float32);
  return mx::astype(l.weight(), mx::float32);
}

// Per token and slot, in double: down(silu(gate x) * up x) of the chosen expert.
std::vector<double> expertLoop(SwitchGLU& glu, const mx::array& x, const std::vector<uint32_t>& idx, int k) {
  // Gate and up weights are laid out [E, H, D] and down weights [E, D, H]; the indexing below
  // assumes these layouts.
  const int D = glu.inputDims(), H = glu.hiddenDims();
  std::vector<float> wg = floats(effectiveWeight(*glu.gateProj)), wu = floats(effectiveWeight(*glu.upProj)),
                     wd = floats(effectiveWeight(*glu.downProj)), xs = floats(x);
  // idx is row-major [N, k], so N is its length divided by k.
  const int N = static_cast<int>(idx.size()) / k;
  std::vector<double> out(size_t(N) * k * D);
  std::vector<double> h(H);
  for (int n = 0; n < N; ++n)
    for (int j = 0; j < k; ++j) {
      // A repeated expert is recomputed separately for each slot it fills.
      const size_t e = idx[n * k + j];
      for (int r = 0; r < H; ++r) {
        double g = 0, u = 0;
        for (int c = 0; c < D; ++c) {
          g += double(wg[(e * H + r) * D + c]) * xs[n * D + c];
          u += double(wu[(e * H + r) * D + c]) * xs[n * D + c];
        }
        // silu(g) = g * sigmoid(g) = g / (1 + e^-g), which is then gated by the up projection.
        h[r] = g / (1 + std::exp(-g)) * u;
      }
      for (int c = 0; c < D; ++c) {
        double s = 0;
        for (int r = 0; r < H; ++r) s += double(wd[(e * D + c) * H + r]) * h[r];
        // Results are laid out [N, k, D], the same shape the layer returns before any reduction.
        out[(size_t(n) * k + j) * D + c] = s;
      }
    }
  return out;
}

double worst(const std::vector<float>& got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double w = 0;
  // A size mismatch is reported by the EXPECT above, and the loop stops at the shorter vector.
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) w = std::max(w, std::fabs(got[i] - want[i]));
  return w;
}

// Token choices with repeats: the same expert twice for one token and
// experts shared across tokens.
std::vector<uint32_t> choices(int N, int k, int E, uint32_t seed) {
  std::vector<uint32_t> idx(size_t(N) * k);
  uint32_t s = seed;
  for (auto& v : idx) {
    // A linear congruential step that wraps modulo 2^32 through uint32 overflow; the bits above
    // the low 8 are reduced modulo E.
    s = s * 1664525u + 1013904223u;
    v = (s >> 8) % E;
  }
  // Forces token 0 to pick the same expert in slots 0 and 1, which needs k >= 2.
  idx[1] = idx[0];
  return idx;
}

mx::array indexArray(const std::vector<uint32_t>& idx, int N, int k) { return mx::array(idx, {N, k}, mx::uint32); }

TEST(SwitchGLU, FloatAndFourBitExpertsMatchPerExpertLoop) {
  const int D = 64, H = 32, E = 16, k = 8;
  mx::random::seed(1);
  for (bool quantized : {false, true}) {
    SwitchGLU glu(D, H, E);
    if (quantized) {
      for (auto* p : {&glu.gateProj, &glu.upProj, &glu.downProj})
        *p = std::dynamic_pointer_cast<SwitchLinear>((*p)->to_quantized(32, 4));
      ASSERT_TRUE(std::dynamic_pointer_cast<QuantizedSwitchLinear>(glu.gateProj));
    }
    for (int N : {1, 8, 13}) {  // 8 assignments run unsorted, 64 and 104 sorted
      mx::array x = mx::random::normal({N, D});
      std::vector<uint32_t> idx = choices(N, k, E, 7 + N);
      std::vector<double> want = expertLoop(glu, x, idx, k);
      mx::array y = glu(x, indexArray(idx, N, k));
      ASSERT_EQ(y.shape(), (mx::Shape{N, k, D}));
      std::string what = std::string(quantized ? "4-bit" : "float") + " N=" + std::to_string(N);
      EXPECT_LT(worst(floats(y), want), 1e-4) << what;

      // The weighted reduction against the same loop.
      mx::array w = mx::random::uniform({N, k});
      std::vector<float> ws = floats(w);
      std::vector<double> reduced(size_t(N) * D, 0.0);
      for (int n = 0; n < N; ++n)
        for (int j = 0; j < k; ++j)
          for (int c = 0; c < D; ++c) reduced[n * D + c] += ws[n * k + j] * want[(size_t(n) * k + j) * D + c];
      EXPECT_LT(worst(floats(glu.callAndWeightedReduce(x, indexArray(idx, N, k), w)), reduced), 1e-4) << what;
    }
  }
  // Leading batch axes: [B, L, D] with [B, L, k].
  SwitchGLU glu(D, H, E);
  mx::array x = mx::random::normal({2, 5, D});
  std::vector<uint32_t> idx = choices(10, k, E, 3);
  mx::array y = glu(x, mx::array(idx, {2, 5, k}, mx::uint32));
  EXPECT_EQ(y.shape(), (mx::Shape{2, 5, k, D}));
  // The reference flattens [2, 5, D] to [10, D], which matches idx flattened row-major.
  EXPECT_LT(worst(floats(y), expertLoop(glu, mx::reshape(x, {10, D}), idx, k)), 1e-4);
}

// The plain rounding loop of the fused reduction: slot by slot in bfloat16.
std::vector<float> bf16Reduce(const std::vector<float>& outputs /*[N, 8, D]*/, const std::vector<float>& w, int N,
                              int D) {
  std::vector<float> out(size_t(N) * D);
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < D; ++c) {
      // Each product is rounded to bfloat16 before it is added, and the sum is rounded after every
      // add, in slot order 0..7. Rounding is not associative, so changing this order changes the
      // bits.
      mx::bfloat16_t acc(0.0f);
      for (int s = 0; s < 8; ++s) {
        mx::bfloat16_t p(outputs[(size_t(n) * 8 + s) * D + c] * w[n * 8 + s]);
        acc = mx::bfloat16_t(float(acc) + float(p));
      }
      out[size_t(n) * D + c] = float(acc);
    }
  return out;
}

TEST(SwitchGLU, FusedBfloat16ReductionKeepsTheUnfusedRounding) {
  const int D = 128, H = 64, E = 32, k = 8, N = 12;
  mx::random::seed(2);
  // The fourth argument is the bias flag; here the layer has no bias, unlike the biased layer
  // below.
  SwitchGLU glu(D, H, E, false);
  for (auto* p : {&glu.gateProj, &glu.upProj, &glu.downProj}) {
    auto bf = std::make_shared<SwitchLinear>((*p)->inputDims(), (*p)->outputDims(), E,
                                             mx::astype((*p)->weight(), mx::bfloat16), std::nullopt);
    *p = std::make_shared<QuantizedSwitchLinear>(*bf, 64, 4);
  }
  glu.freeze(true);
  mx::array x = mx::astype(mx::random::normal({N, D}), mx::bfloat16);
  mx::array idx = indexArray(choices(N, k, E, 5), N, k);
  mx::array w = mx::astype(mx::random::uniform({N, k}), mx::bfloat16);
  // Every condition holds here: bfloat16 input, k = 8, 12 tokens, uint32 indices and quantized
  // bias-free projections.
  ASSERT_TRUE(glu.supportsDirectWeightedReduction(x, idx, w));

  mx::array outputs = glu(x, idx);
  ASSERT_EQ(outputs.dtype(), mx::bfloat16);
  std::vector<float> want = bf16Reduce(floats(outputs), floats(w), N, D);
  mx::array fused = glu.callAndWeightedReduce(x, idx, w, true);
  EXPECT_EQ(fused.dtype(), mx::bfloat16);
  // Exact equality: the fused path must reproduce the slot-by-slot bfloat16 rounding.
  EXPECT_EQ(floats(fused), want);
  // The unfused path agrees within bfloat16 rounding of the products.
  std::vector<float> unfused = floats(glu.callAndWeightedReduce(x, idx, w, false)), f = floats(fused);
  // The tolerance is 2% relative plus an absolute term for values near zero.
  for (size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(f[i], unfused[i], 0.02 * (1 + std::fabs(unfused[i])));

  // Calls the fused form does not serve.
  EXPECT_FALSE(glu.supportsDirectWeightedReduction(mx::astype(x, mx::float16), idx, w));
  EXPECT_FALSE(glu.supportsDirectWeightedReduction(x, mx::slice(idx, {0, 0}, {N, 4}), mx::slice(w, {0, 0}, {N, 4})));
  EXPECT_FALSE(glu.supportsDirectWeightedReduction(mx::slice(x, {0, 0}, {4, D}), mx::slice(idx, {0, 0}, {4, k}),
                                                   mx::slice(w, {0, 0}, {4, k})));
  EXPECT_FALSE(glu.supportsDirectWeightedReduction(x, mx::astype(idx, mx::int32), w));
  SwitchGLU plain(D, H, E);
  plain.freeze(true);
  EXPECT_FALSE(plain.supportsDirectWeightedReduction(x, idx, w));
  SwitchGLU biased(D, H, E, true);
  for (auto* p : {&biased.gateProj, &biased.upProj, &biased.downProj})
    *p = std::dynamic_pointer_cast<SwitchLinear>((*p)->to_quantized(64, 4));
  EXPECT_FALSE(biased.supportsDirectWeightedReduction(x, idx, w));
}

TEST(SwitchGLU, UnsortKernelAtEveryLevelAndBadOrder) {
  const int N = 9, D = 64;
  mx::random::seed(8);
  // outputs hold N*8 rows in sorted order, and inv gives each (token, slot) the row it reads.
  mx::array outputs = mx::astype(mx::random::normal({N * 8, D}), mx::bfloat16);
  std::vector<uint32_t> order(N * 8);
  // 37 and 72 share no factor, so i * 37 mod 72 is a permutation of the rows.
  for (int i = 0; i < N * 8; ++i) order[i] = uint32_t((i * 37) % (N * 8));
  mx::array inv(order, {N * 8}, mx::uint32);
  mx::array w = mx::astype(mx::random::uniform({N, 8}), mx::bfloat16);
  std::vector<float> gathered = floats(mx::take(outputs, inv, 0));
  std::vector<float> want = bf16Reduce(gathered, floats(w), N, D);
  // Runs at each instruction-set level up to the supported one, restoring the previous level each
  // time so later tests are unaffected.
  for (int l = 0; l <= int(mx::cpu::supportedIsaLevel()); ++l) {
    auto saved = mx::cpu::setActiveIsaLevel(mx::cpu::IsaLevel(l));
    EXPECT_EQ(floats(weightedExpertUnsort(outputs, inv, w)), want) << mx::cpu::isaLevelName(mx::cpu::IsaLevel(l));
    mx::cpu::setActiveIsaLevel(saved);
  }
  // Row 72 is one past the last index, 71, so the call throws.
  order[3] = N * 8;  // past the last row
  EXPECT_THROW(weightedExpertUnsort(outputs, mx::array(order, {N * 8}, mx::uint32), w), std::invalid_argument);
  // float32 outputs are rejected.
  EXPECT_THROW(weightedExpertUnsort(mx::astype(outputs, mx::float32), inv, w), std::invalid_argument);
}

TEST(SwitchLinear, BiasKeysQuantizationAndFreezing) {
  SwitchLinear noBias(32, 16, 4, false);
  for (const auto& [key, value] : noBias.parameters().flattened()) EXPECT_NE(key, "bias");
  // Without a bias the layer holds only its weight.
  EXPECT_EQ(noBias.parameters().flattened().size(), 1u);

  mx::random::seed(4);
  mx::array bias = mx::random::normal({4, 16});
  auto withBias = std::make_shared<SwitchLinear>(32, 16, 4, mx::random::normal({4, 16, 32}), bias);
  auto q = std::dynamic_pointer_cast<QuantizedSwitchLinear>(withBias->to_quantized(32, 4));
  ASSERT_TRUE(q);
  // Quantizing keeps the bias unchanged, leaves nothing trainable and packs the weight as uint32.
  EXPECT_TRUE(mx::array_equal(*q->bias(), bias));
  EXPECT_TRUE(q->trainable_parameters().flattened().empty());
  EXPECT_EQ(q->weight().dtype(), mx::uint32);

  // Biases are added per chosen expert: expert e's output carries bias[e].
  mx::array x = mx::random::normal({3, 1, 32});
  // With x shaped [3, 1, 32], token n is sent to expert idx[n], that is 2, 0 and 2.
  mx::array idx = mx::array({2u, 0u, 2u}, {3});
  // gather_mm with the transposed weight gives the same products without the bias.
  std::vector<float> y = floats((*withBias)(x, idx)), plain = floats(mx::gather_mm(
                                                          x, mx::swapaxes(withBias->weight(), -1, -2), std::nullopt, idx));
  std::vector<float> b = floats(bias);
  for (int n = 0; n < 3; ++n) {
    int e = n == 1 ? 0 : 2;
    for (int c = 0; c < 16; ++c) EXPECT_NEAR(y[n * 16 + c], plain[n * 16 + c] + b[e * 16 + c], 1e-5);
  }

  // A layer still unmade quantizes when first read, with the shapes known before.
  auto lazy = std::make_shared<SwitchLinear>(64, 8, 2, false);
  auto lq = std::dynamic_pointer_cast<QuantizedSwitchLinear>(lazy->to_quantized(64, 4));
  // 64 inputs at 4 bits pack into 64 * 4 / 32 = 8 uint32 words, so the packed weight is [2, 8, 8].
  EXPECT_EQ(lq->weightParameter().shape(), (mx::Shape{2, 8, 8}));
  EXPECT_EQ(lq->weight().shape(), (mx::Shape{2, 8, 8}));
  // A weight with 31 input columns does not match the declared 32.
  EXPECT_THROW(SwitchLinear(32, 16, 4, mx::zeros({4, 16, 31}), std::nullopt), std::invalid_argument);

  // Quantizing a model replaces every expert map by its quantized form.
  auto glu = std::make_shared<SwitchGLU>(64, 128, 4);
  std::vector<std::string> replaced = mx::nn::quantize(*glu, 64, 4);
  // quantize returns the replaced keys in gate, up, down order.
  EXPECT_EQ(replaced, (std::vector<std::string>{"gate_proj", "up_proj", "down_proj"}));
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedSwitchLinear>(glu->downProj));
  EXPECT_TRUE(glu->trainable_parameters().flattened().empty());
}

TEST(SwitchGLU, JointGateUpMatchesSeparateProjections) {
  const int D = 64, H = 16, E = 8, k = 8;
  mx::random::seed(6);
  SwitchGLU glu(D, H, E);
  FusedGateUpSwitchGLU joint(D, H, E);
  joint.gateUpProj = std::make_shared<SwitchLinear>(
      D, 2 * H, E, mx::concatenate({glu.gateProj->weight(), glu.upProj->weight()}, 1), std::nullopt);
  joint.downProj = glu.downProj;
  for (int N : {1, 9}) {
    mx::array x = mx::random::normal({N, D});
    mx::array idx = indexArray(choices(N, k, E, 11), N, k);
    EXPECT_TRUE(mx::allclose(joint(x, idx), glu(x, idx), 1e-5, 1e-5)) << N;
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// An expert number past the stack is refused, in both the unsorted and the sorted path.
TEST(SwitchGLU, ExpertNumbersOutsideTheStackAreRefused) {
  mx::random::seed(12);
  SwitchGLU glu(64, 16, 4);
  for (int N : {1, 8}) {
    std::vector<uint32_t> idx(size_t(N) * 8, 1u);
    // Expert 4 is one past the last of 4. N = 1 gives 8 assignments and N = 8 gives 64, so both
    // the unsorted and the sorted path are reached.
    idx.back() = 4;
    EXPECT_THROW(glu(mx::random::normal({N, 64}), mx::array(idx, {N, 8}, mx::uint32)), std::invalid_argument) << N;
  }
  auto q = std::dynamic_pointer_cast<QuantizedSwitchLinear>(glu.gateProj->to_quantized(64, 4));
  // A single quantized projection also refuses expert 7 of 4.
  EXPECT_THROW((*q)(mx::random::normal({1, 1, 64}), mx::array({7u}, {1})), std::invalid_argument);
}

}  // namespace
}  // namespace orvane
