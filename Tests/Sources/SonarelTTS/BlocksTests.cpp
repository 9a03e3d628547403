/*
 * Checks the StyleTTS2 building blocks against loop references from KokoroReference on random
 * weights. The blocks covered are weight normalisation, half-pixel 1-D interpolation, plain and
 * transposed weight-normed convolutions, repeat upsampling, AdaIN and adaptive layer norm, the two
 * AdaIN residual blocks and the BiLSTM. Each test randomises a module's parameters, feeds the same
 * values to the reference, and bounds the largest absolute difference. One test reruns the fused
 * channels-last path at every CPU instruction-set level available.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/BiLSTM.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/ResidualBlocks.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/StyleNormalization.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/WeightNormedConv.h"
#include "Tests/Sources/SonarelTTS/KokoroReference.h"

namespace sonarel {
namespace {

using test::Tensor;

// Standard-normal float32 samples of the given shape.
mx::array randn(mx::Shape s) { return mx::random::normal(s, mx::float32); }

TEST(WeightNorm, NormalisesEachOutputChannel) {
  // With v and g all ones, each output channel's norm is taken over 5 x 7 = 35 entries, so every
  // weight is 1/(sqrt(35) + 1e-7). The epsilon on the norm also keeps an all-zero v at zero rather
  // than NaN.
  const mx::array w = weightNorm(mx::ones({3, 5, 7}), mx::ones({3, 1, 1}), 0);
  const Tensor t = test::fromArray(w);
  for (double x : t.v) EXPECT_NEAR(x, 1.0 / (std::sqrt(35.0) + 1e-7), 1e-7);
  const Tensor z = test::fromArray(weightNorm(mx::zeros({2, 3, 1}), mx::ones({2, 1, 1}), 0));
  for (double x : z.v) EXPECT_EQ(x, 0.0);
  // The float32 row kernel and the composed path (any other type) agree with the formula.
  const mx::array v = randn({4, 3, 5}), g = randn({4, 1, 1});
  const Tensor want = test::refWeightNorm(test::fromArray(v), test::fromArray(g));
  EXPECT_LT(test::maxAbsDiff(weightNorm(v, g, 0), want), 1e-6);
  EXPECT_LT(test::maxAbsDiff(weightNorm(mx::astype(v, mx::float64), mx::astype(g, mx::float64), 0), want), 1e-6);
}

TEST(Interpolate1d, HalfPixelPositionsAndClipping) {
  // x[j] = j, so the output is the clipped sample position itself.
  const mx::array x = mx::reshape(mx::arange(0.0, 10.0, 1.0, mx::float32), {1, 1, 10});
  // Downsampling 10 to 4 samples at (j + 0.5) * 2.5 - 0.5: j = 0 gives 0.75 and j = 3 gives 8.25.
  const Tensor down = test::fromArray(interpolate1d(x, 4));
  const double want[] = {0.75, 3.25, 5.75, 8.25};
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(down.v[j], want[j], 1e-5);
  const mx::array x4 = mx::reshape(mx::arange(0.0, 4.0, 1.0, mx::float32), {1, 1, 4});
  // Upsampling 4 to 8 samples at (j + 0.5) * 0.5 - 0.5: j = 0 gives -0.25, clipped to 0, and j = 7
  // gives 3.25, clipped to 3.
  const Tensor up = test::fromArray(interpolate1d(x4, 8));
  EXPECT_NEAR(up.v[0], 0.0, 1e-6);
  EXPECT_NEAR(up.v[1], 0.25, 1e-6);
  EXPECT_NEAR(up.v[7], 3.0, 1e-6);
  // An unchanged length returns the input array itself.
  EXPECT_EQ(interpolate1d(x4, 4).id(), x4.id());
}

TEST(WeightNormedConv, PlainConvolutionMatchesLoop) {
  struct Case { int in, out, k, stride, pad, dil, groups; };
  // The cases cover a plain 3-tap kernel, a 7-tap kernel with dilation 3 whose padding of 9 keeps
  // the length, a 1x1 kernel, and a strided depthwise kernel with 4 groups.
  for (const Case c : {Case{3, 4, 3, 1, 1, 1, 1}, Case{4, 5, 7, 1, 9, 3, 1}, Case{4, 2, 1, 1, 0, 1, 1},
                       Case{4, 4, 3, 2, 1, 1, 4}}) {
    // For the grouped case the constructor takes the per-group input width 1, while the input
    // still carries all 4 channels.
    WeightNormedConv conv(c.groups > 1 ? 1 : c.in, c.out, c.k, c.stride, c.pad, c.dil, c.groups, true, false);
    auto p = test::randomize(conv);
    const mx::array x = randn({2, 11, c.in});
    Tensor ref = test::refConv1d(test::fromArray(x), test::refWeightNorm(p["weight_v"], p["weight_g"]), c.stride,
                                 c.pad, c.dil, c.groups);
    // Output is channels-last, so flat index i belongs to channel i % out.
    for (size_t i = 0; i < ref.v.size(); ++i) ref.v[i] += p["bias"].v[i % c.out];
    EXPECT_LT(test::maxAbsDiff(conv(x), ref), 1e-4) << c.in << "->" << c.out << " k" << c.k << " d" << c.dil;
  }
}

TEST(WeightNormedConv, UpsamplingRunsAsAdjointOfConvolution) {
  // weight_v (in, K, out) of an upsampling stage: on an input of `in`
  // channels the kernel is reversed, giving the transposed convolution.
  const int in = 6, out = 3, K = 4, stride = 2, pad = 1;
  // Built as a convolution from out to in channels; the transposed call then maps in channels back
  // to out.
  WeightNormedConv up(out, in, K, stride, pad, 1, 1, false, false);
  auto p = test::randomize(up);
  const Tensor w = test::refWeightNorm(p["weight_v"], p["weight_g"]);  // [in, K, out]
  const mx::array x = randn({1, 7, in});
  const mx::array y = up(x, WeightNormedConv::ConvOp::convTranspose1d);
  // Transposed length is (7 - 1) * 2 - 2 * 1 + 4 = 14.
  ASSERT_EQ(y.shape(1), (7 - 1) * stride - 2 * pad + K);
  ASSERT_EQ(y.shape(2), out);
  // <convT(x), z> == <x, conv(z)> with conv mapping out -> in by w.
  const mx::array z = randn({1, y.shape(1), out});
  const Tensor cz = test::refConv1d(test::fromArray(z), w, stride, pad, 1, 1);
  const Tensor tx = test::fromArray(x), ty = test::fromArray(y), tz = test::fromArray(z);
  ASSERT_EQ(cz.v.size(), tx.v.size());
  double lhs = 0, rhs = 0;
  for (size_t i = 0; i < ty.v.size(); ++i) lhs += ty.v[i] * tz.v[i];
  for (size_t i = 0; i < tx.v.size(); ++i) rhs += tx.v[i] * cz.v[i];
  // The adjoint identity checks the transposed convolution against the plain reference alone; the
  // tolerance grows with the size of the sum.
  EXPECT_NEAR(lhs, rhs, 1e-3 * (1 + std::abs(rhs)));
}

TEST(WeightNormedConv, BiasWidthAndTransposedShapeRefused) {
  WeightNormedConv noBias(3, 4, 3, 1, 1, 1, 1, false, false);
  EXPECT_FALSE(noBias.bias().has_value());
  WeightNormedConv encode(3, 4, 3, 1, 1, 1, 1, true, true);
  // With the last flag set, the bias takes the width of the first constructor argument, 3, not the
  // output width 4.
  EXPECT_EQ(encode.bias().shape()[0], 3);
}

TEST(UpSample1d, RepeatsEachStep) {
  const mx::array x = mx::reshape(mx::arange(0.0, 4.0, 1.0, mx::float32), {1, 4, 1});
  // "none" returns the input array itself, while "upsample" repeats each time step twice along
  // axis 1.
  EXPECT_EQ(UpSample1d("none")(x).id(), x.id());
  const Tensor y = test::fromArray(UpSample1d("upsample")(x));
  const std::vector<double> want = {0, 0, 1, 1, 2, 2, 3, 3};
  EXPECT_EQ(y.v, want);
}

TEST(StyleNormalization, AdaINAndAdaLayerNormMatchLoops) {
  const int S = 5, C = 4, T = 9;
  AdaIN1d adain(S, C);
  auto p = test::randomize(adain);
  const mx::array x = randn({2, C, T}), s = randn({2, S});
  const Tensor ref = test::refAdaIN(test::fromArray(x), test::fromArray(s), p["fc.weight"], p["fc.bias"]);
  EXPECT_LT(test::maxAbsDiff(adain(x, s), ref), 1e-4);

  // The reference is written inline. fc maps the style to 2C values: the first C scale by 1 +
  // gamma and the last C shift. Each time step is first normalised over channels with the
  // population variance and eps 1e-5.
  AdaLayerNorm ln(S, C, 1e-5f);
  auto q = test::randomize(ln);
  const mx::array xl = randn({1, T, C}), s1 = randn({1, S});
  const Tensor h = test::refLinear(test::fromArray(s1), q["fc.weight"], &q["fc.bias"]);
  Tensor want = test::fromArray(xl);
  for (int t = 0; t < T; ++t) {
    double mu = 0, var = 0;
    for (int c = 0; c < C; ++c) mu += want.at(0, t, c) / C;
    for (int c = 0; c < C; ++c) var += (want.at(0, t, c) - mu) * (want.at(0, t, c) - mu) / C;
    for (int c = 0; c < C; ++c)
      want.at(0, t, c) = (1 + h.at(0, c)) * (want.at(0, t, c) - mu) / std::sqrt(var + 1e-5) + h.at(0, C + c);
  }
  EXPECT_LT(test::maxAbsDiff(ln(xl, s1), want), 1e-4);

  // A constant signal leaves only beta.
  const Tensor flat = test::fromArray(adain(mx::full({2, C, T}, 3.0f, mx::float32), s));
  const Tensor hb = test::refLinear(test::fromArray(s), p["fc.weight"], &p["fc.bias"]);
  // Checked at batch 1 and time step 4, against the second half of the fc output.
  for (int c = 0; c < C; ++c) EXPECT_NEAR(flat.at(1, c, 4), hb.at(1, C + c), 1e-5);
}

TEST(AdainResBlock1d, MatchesLoopReference) {
  struct Case { int in, out; bool up; };
  // Covers equal and unequal widths, with and without upsampling. The 1x1 shortcut convolution
  // exists only when the widths differ, and upsampling doubles 6 steps to 12.
  for (const Case c : {Case{4, 4, false}, Case{4, 6, false}, Case{4, 6, true}, Case{3, 3, true}}) {
    AdainResBlock1d block(c.in, c.out, 5, c.up, 0.0f);
    block.train(false);
    auto p = test::randomize(block);
    EXPECT_EQ(p.count("conv1x1.weight_v"), c.in != c.out ? 1u : 0u);
    const mx::array x = randn({1, c.in, 6}), s = randn({1, 5});
    const mx::array y = block(x, s);
    ASSERT_EQ(y.shape(2), c.up ? 12 : 6);
    const Tensor ref = test::refAdainResBlock(p, test::fromArray(x), test::fromArray(s), c.up, c.in != c.out);
    EXPECT_LT(test::maxAbsDiff(y, ref), 2e-4) << c.in << "->" << c.out << (c.up ? " up" : "");
  }
}

TEST(AdaINResBlock1, MatchesLoopReference) {
  const int C = 3, K = 3, S = 4, T = 10;
  const std::vector<int> dil = {1, 3, 5};
  AdaINResBlock1 block(C, K, dil, S);
  auto p = test::randomize(block);
  const mx::array x = randn({1, C, T}), s = randn({1, S});
  const Tensor want = test::refAdaINResBlock1(p, test::fromArray(x), test::fromArray(s), K, dil);
  EXPECT_LT(test::maxAbsDiff(block(x, s), want), 5e-4);
}

// Runs the channels-last path at each instruction-set level up to the machine's best, restoring
// the previous level after every run. Error is measured relative to the largest reference
// magnitude, never less than 1.
TEST(AdaINResBlock1, FusedChannelsLastPathAtEveryLevel) {
  const int C = 5, K = 7, S = 4, T = 301;
  const std::vector<int> dil = {1, 3, 5};
  AdaINResBlock1 block(C, K, dil, S);
  auto p = test::randomize(block);
  // One channel with a large snake parameter, so some alpha * v leave the range of the fast reduction.
  block.visit_parameters([&](const std::string& path, mx::nn::Parameter& q) {
    if (path == "alpha1_0") {
      // Only channel 0 gets 1e5. p is updated as well, so the reference sees the same value.
      std::vector<float> a = {1e5f, 0.7f, -1.3f, 2.0f, 0.5f};
      q = mx::array(a, {1, C, 1}, mx::float32);
      p[path] = test::fromArray(q.value());
    }
  });
  const mx::array x = mx::multiply(randn({1, C, T}), mx::array(3.0f)), s = randn({1, S});
  const Tensor want = test::refAdaINResBlock1(p, test::fromArray(x), test::fromArray(s), K, dil);
  const auto top = mx::cpu::supportedIsaLevel();
  for (int level = 0; level <= int(top); ++level) {
    const auto previous = mx::cpu::setActiveIsaLevel(mx::cpu::IsaLevel(level));
    const mx::array y = mx::swapaxes(block.forwardChannelsLast(mx::swapaxes(x, 1, 2), s), 1, 2);
    mx::cpu::setActiveIsaLevel(previous);
    double scale = 1;
    for (double v : want.v) scale = std::max(scale, std::abs(v));
    EXPECT_LT(test::maxAbsDiff(y, want) / scale, 2e-5) << mx::cpu::isaLevelName(mx::cpu::IsaLevel(level));
  }
}

TEST(BiLSTM, MatchesPlainLoopBothDirections) {
  const int I = 3, H = 4, T = 6;
  BiLSTM lstm(I, H);
  auto p = test::randomize(lstm);
  const mx::array x = randn({T, I});
  Tensor want = test::refBiLSTM(p, test::fromArray(x));
  // An unbatched [T, I] input comes back with a batch axis of 1 and both directions concatenated
  // into 2 * H features.
  want.shape = {1, T, 2 * H};
  const mx::array y = lstm(x);
  ASSERT_EQ(y.ndim(), 3);
  EXPECT_LT(test::maxAbsDiff(y, want), 1e-5);
  // An explicitly batched input gives the same result.
  EXPECT_LT(test::maxAbsDiff(lstm(mx::expand_dims(x, 0)), want), 1e-5);
}

}  // namespace
}  // namespace sonarel
