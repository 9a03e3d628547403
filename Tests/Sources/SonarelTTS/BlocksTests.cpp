#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/BiLSTM.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/ResidualBlocks.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/StyleNormalization.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/WeightNormedConv.h"
#include "Tests/Sources/SonarelTTS/Reference.h"

namespace sonarel {
namespace {

using test::Tensor;

mx::array randn(mx::Shape s) { return mx::random::normal(s, mx::float32); }

TEST(WeightNorm, NormalisesEachOutputChannel) {
  const mx::array w = weightNorm(mx::ones({3, 5, 7}), mx::ones({3, 1, 1}), 0);
  const Tensor t = test::fromArray(w);
  for (double x : t.v) EXPECT_NEAR(x, 1.0 / (std::sqrt(35.0) + 1e-7), 1e-7);
  const Tensor z = test::fromArray(weightNorm(mx::zeros({2, 3, 1}), mx::ones({2, 1, 1}), 0));
  for (double x : z.v) EXPECT_EQ(x, 0.0);
}

TEST(Interpolate1d, HalfPixelPositionsAndClipping) {
  // x[j] = j, so the output is the clipped sample position itself.
  const mx::array x = mx::reshape(mx::arange(0.0, 10.0, 1.0, mx::float32), {1, 1, 10});
  const Tensor down = test::fromArray(interpolate1d(x, 4));
  const double want[] = {0.75, 3.25, 5.75, 8.25};
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(down.v[j], want[j], 1e-5);
  const mx::array x4 = mx::reshape(mx::arange(0.0, 4.0, 1.0, mx::float32), {1, 1, 4});
  const Tensor up = test::fromArray(interpolate1d(x4, 8));
  EXPECT_NEAR(up.v[0], 0.0, 1e-6);
  EXPECT_NEAR(up.v[1], 0.25, 1e-6);
  EXPECT_NEAR(up.v[7], 3.0, 1e-6);
  EXPECT_EQ(interpolate1d(x4, 4).id(), x4.id());
}

TEST(WeightNormedConv, PlainConvolutionMatchesLoop) {
  struct Case { int in, out, k, stride, pad, dil, groups; };
  for (const Case c : {Case{3, 4, 3, 1, 1, 1, 1}, Case{4, 5, 7, 1, 9, 3, 1}, Case{4, 2, 1, 1, 0, 1, 1},
                       Case{4, 4, 3, 2, 1, 1, 4}}) {
    WeightNormedConv conv(c.groups > 1 ? 1 : c.in, c.out, c.k, c.stride, c.pad, c.dil, c.groups, true, false);
    auto p = test::randomize(conv);
    const mx::array x = randn({2, 11, c.in});
    Tensor ref = test::refConv1d(test::fromArray(x), test::refWeightNorm(p["weight_v"], p["weight_g"]), c.stride,
                                 c.pad, c.dil, c.groups);
    for (size_t i = 0; i < ref.v.size(); ++i) ref.v[i] += p["bias"].v[i % c.out];
    EXPECT_LT(test::maxAbsDiff(conv(x), ref), 1e-4) << c.in << "->" << c.out << " k" << c.k << " d" << c.dil;
  }
}

TEST(WeightNormedConv, UpsamplingRunsAsAdjointOfConvolution) {
  // weight_v (in, K, out) of an upsampling stage: on an input of `in`
  // channels the kernel is reversed, giving the transposed convolution.
  const int in = 6, out = 3, K = 4, stride = 2, pad = 1;
  WeightNormedConv up(out, in, K, stride, pad, 1, 1, false, false);
  auto p = test::randomize(up);
  const Tensor w = test::refWeightNorm(p["weight_v"], p["weight_g"]);  // [in, K, out]
  const mx::array x = randn({1, 7, in});
  const mx::array y = up(x, WeightNormedConv::ConvOp::convTranspose1d);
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
  EXPECT_NEAR(lhs, rhs, 1e-3 * (1 + std::abs(rhs)));
}

TEST(WeightNormedConv, BiasWidthAndTransposedShapeRefused) {
  WeightNormedConv noBias(3, 4, 3, 1, 1, 1, 1, false, false);
  EXPECT_FALSE(noBias.bias().has_value());
  WeightNormedConv encode(3, 4, 3, 1, 1, 1, 1, true, true);
  EXPECT_EQ(encode.bias().shape()[0], 3);
}

TEST(UpSample1d, RepeatsEachStep) {
  const mx::array x = mx::reshape(mx::arange(0.0, 4.0, 1.0, mx::float32), {1, 4, 1});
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
  for (int c = 0; c < C; ++c) EXPECT_NEAR(flat.at(1, c, 4), hb.at(1, C + c), 1e-5);
}

// Reference for one AdainResBlock1d, from its parameters.
Tensor refAdainResBlock(std::map<std::string, Tensor>& p, const Tensor& x, const Tensor& s, bool upsample,
                        bool learnedShortcut) {
  auto leaky = [](Tensor t) {
    for (double& v : t.v) v = v > 0 ? v : 0.2 * v;
    return t;
  };
  auto conv = [&](const std::string& name, const Tensor& h, int pad) {
    Tensor y = test::refConv1d(test::swap12(h), test::refWeightNorm(p[name + ".weight_v"], p[name + ".weight_g"]),
                               1, pad, 1, 1);
    if (p.count(name + ".bias"))
      for (size_t i = 0; i < y.v.size(); ++i) y.v[i] += p[name + ".bias"].v[i % y.shape[2]];
    return test::swap12(y);
  };
  Tensor h = leaky(test::refAdaIN(x, s, p["norm1.fc.weight"], p["norm1.fc.bias"]));
  if (upsample) {
    const Tensor w = test::refWeightNorm(p["pool.weight_v"], p["pool.weight_g"]);
    Tensor u = test::refConvTranspose1d(test::swap12(h), w, 2, 1, 1, h.shape[1]);
    Tensor padded({u.shape[0], u.shape[1] + 1, u.shape[2]});
    for (int t = 0; t < u.shape[1]; ++t)
      for (int c = 0; c < u.shape[2]; ++c) padded.at(0, t, c) = u.at(0, t, c) + p["pool.bias"].v[c];
    h = test::swap12(padded);
  }
  h = conv("conv1", h, 1);
  h = leaky(test::refAdaIN(h, s, p["norm2.fc.weight"], p["norm2.fc.bias"]));
  h = conv("conv2", h, 1);
  Tensor sc = x;
  if (upsample) {
    sc = Tensor({x.shape[0], x.shape[1], 2 * x.shape[2]});
    for (int c = 0; c < x.shape[1]; ++c)
      for (int t = 0; t < sc.shape[2]; ++t) sc.at(0, c, t) = x.at(0, c, t / 2);
  }
  if (learnedShortcut) sc = conv("conv1x1", sc, 0);
  for (size_t i = 0; i < h.v.size(); ++i) h.v[i] = (h.v[i] + sc.v[i]) / std::sqrt(2.0);
  return h;
}

TEST(AdainResBlock1d, MatchesLoopReference) {
  struct Case { int in, out; bool up; };
  for (const Case c : {Case{4, 4, false}, Case{4, 6, false}, Case{4, 6, true}, Case{3, 3, true}}) {
    AdainResBlock1d block(c.in, c.out, 5, c.up, 0.0f);
    block.train(false);
    auto p = test::randomize(block);
    EXPECT_EQ(p.count("conv1x1.weight_v"), c.in != c.out ? 1u : 0u);
    const mx::array x = randn({1, c.in, 6}), s = randn({1, 5});
    const mx::array y = block(x, s);
    ASSERT_EQ(y.shape(2), c.up ? 12 : 6);
    const Tensor ref = refAdainResBlock(p, test::fromArray(x), test::fromArray(s), c.up, c.in != c.out);
    EXPECT_LT(test::maxAbsDiff(y, ref), 2e-4) << c.in << "->" << c.out << (c.up ? " up" : "");
  }
}

TEST(AdaINResBlock1, MatchesLoopReference) {
  const int C = 3, K = 3, S = 4, T = 10;
  const std::vector<int> dil = {1, 3, 5};
  AdaINResBlock1 block(C, K, dil, S);
  auto p = test::randomize(block);
  const mx::array x = randn({1, C, T}), s = randn({1, S});
  Tensor xr = test::fromArray(x);
  const Tensor sr = test::fromArray(s);
  auto snake = [&](Tensor t, const Tensor& a) {
    for (int c = 0; c < C; ++c)
      for (int i = 0; i < T; ++i) {
        const double v = t.at(0, c, i), al = a.v[c];
        t.at(0, c, i) = v + (1 / al) * std::pow(std::sin(al * v), 2);
      }
    return t;
  };
  auto conv = [&](const std::string& n, const Tensor& h, int pad, int d) {
    Tensor y = test::refConv1d(test::swap12(h), test::refWeightNorm(p[n + ".weight_v"], p[n + ".weight_g"]), 1, pad,
                               d, 1);
    for (size_t i = 0; i < y.v.size(); ++i) y.v[i] += p[n + ".bias"].v[i % C];
    return test::swap12(y);
  };
  for (int i = 0; i < 3; ++i) {
    const std::string k = std::to_string(i);
    Tensor t = test::refAdaIN(xr, sr, p["adain1." + k + ".fc.weight"], p["adain1." + k + ".fc.bias"]);
    t = conv("convs1." + k, snake(t, p["alpha1_" + k]), (K * dil[i] - dil[i]) / 2, dil[i]);
    t = test::refAdaIN(t, sr, p["adain2." + k + ".fc.weight"], p["adain2." + k + ".fc.bias"]);
    t = conv("convs2." + k, snake(t, p["alpha2_" + k]), (K - 1) / 2, 1);
    for (size_t j = 0; j < t.v.size(); ++j) xr.v[j] += t.v[j];
  }
  EXPECT_LT(test::maxAbsDiff(block(x, s), xr), 5e-4);
}

TEST(BiLSTM, MatchesPlainLoopBothDirections) {
  const int I = 3, H = 4, T = 6;
  BiLSTM lstm(I, H);
  auto p = test::randomize(lstm);
  const mx::array x = randn({T, I});
  const Tensor xr = test::fromArray(x);
  auto run = [&](const std::string& dir, bool reverse) {
    Tensor out({T, H});
    std::vector<double> h(H, 0), c(H, 0);
    auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
    for (int step = 0; step < T; ++step) {
      const int t = reverse ? T - 1 - step : step;
      std::vector<double> g(4 * H);
      for (int r = 0; r < 4 * H; ++r) {
        double a = p["bias_ih_" + dir].v[r] + p["bias_hh_" + dir].v[r];
        for (int i = 0; i < I; ++i) a += p["Wx_" + dir].at(r, i) * xr.at(t, i);
        for (int j = 0; j < H; ++j) a += p["Wh_" + dir].at(r, j) * h[j];
        g[r] = a;
      }
      for (int j = 0; j < H; ++j) {
        c[j] = sig(g[H + j]) * c[j] + sig(g[j]) * std::tanh(g[2 * H + j]);
        h[j] = sig(g[3 * H + j]) * std::tanh(c[j]);
        out.at(t, j) = h[j];
      }
    }
    return out;
  };
  const Tensor f = run("forward", false), b = run("backward", true);
  Tensor want({1, T, 2 * H});
  for (int t = 0; t < T; ++t)
    for (int j = 0; j < H; ++j) {
      want.at(0, t, j) = f.at(t, j);
      want.at(0, t, H + j) = b.at(t, j);
    }
  const mx::array y = lstm(x);
  ASSERT_EQ(y.ndim(), 3);
  EXPECT_LT(test::maxAbsDiff(y, want), 1e-5);
  EXPECT_LT(test::maxAbsDiff(lstm(mx::expand_dims(x, 0)), want), 1e-5);
}

}  // namespace
}  // namespace sonarel
