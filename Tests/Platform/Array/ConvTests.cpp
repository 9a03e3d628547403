#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/conv.h"
#include "Platform/Array/ops.h"
#include "Tests/Platform/Array/TestUtil.h"

namespace mx {
namespace {

std::vector<float> random_values(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

struct Case2 {
  int B, H, W, Cin, Cout, KH, KW, sh, sw, ph, pw, dh, dw, groups, oph, opw;
};

// y[b, oh, ow, o] = sum x[b, sh*oh + dh*kh - ph, sw*ow + dw*kw - pw, g*Cig + c] * w[o, kh, kw, c]
std::vector<double> reference_conv(const std::vector<float>& x, const std::vector<float>& w, const Case2& p, int Hout,
                                   int Wout) {
  int cig = p.Cin / p.groups, cog = p.Cout / p.groups;
  std::vector<double> y(size_t(p.B) * Hout * Wout * p.Cout, 0.0);
  for (int b = 0; b < p.B; ++b)
    for (int oh = 0; oh < Hout; ++oh)
      for (int ow = 0; ow < Wout; ++ow)
        for (int o = 0; o < p.Cout; ++o) {
          double sum = 0;
          for (int kh = 0; kh < p.KH; ++kh)
            for (int kw = 0; kw < p.KW; ++kw) {
              int ih = p.sh * oh + p.dh * kh - p.ph, iw = p.sw * ow + p.dw * kw - p.pw;
              if (ih < 0 || ih >= p.H || iw < 0 || iw >= p.W) continue;
              for (int c = 0; c < cig; ++c)
                sum += double(x[((size_t(b) * p.H + ih) * p.W + iw) * p.Cin + (o / cog) * cig + c]) *
                       w[((size_t(o) * p.KH + kh) * p.KW + kw) * cig + c];
            }
          y[((size_t(b) * Hout + oh) * Wout + ow) * p.Cout + o] = sum;
        }
  return y;
}

// y[b, sh*ih + dh*kh - ph, sw*iw + dw*kw - pw, o] += x[b, ih, iw, g*Cig + c] * w[o, kh, kw, c]
std::vector<double> reference_transpose(const std::vector<float>& x, const std::vector<float>& w, const Case2& p,
                                        int Hout, int Wout) {
  int cig = p.Cin / p.groups, cog = p.Cout / p.groups;
  std::vector<double> y(size_t(p.B) * Hout * Wout * p.Cout, 0.0);
  for (int b = 0; b < p.B; ++b)
    for (int ih = 0; ih < p.H; ++ih)
      for (int iw = 0; iw < p.W; ++iw)
        for (int kh = 0; kh < p.KH; ++kh)
          for (int kw = 0; kw < p.KW; ++kw) {
            int oh = p.sh * ih + p.dh * kh - p.ph, ow = p.sw * iw + p.dw * kw - p.pw;
            if (oh < 0 || oh >= Hout || ow < 0 || ow >= Wout) continue;
            for (int o = 0; o < p.Cout; ++o)
              for (int c = 0; c < cig; ++c)
                y[((size_t(b) * Hout + oh) * Wout + ow) * p.Cout + o] +=
                    double(x[((size_t(b) * p.H + ih) * p.W + iw) * p.Cin + (o / cog) * cig + c]) *
                    w[((size_t(o) * p.KH + kh) * p.KW + kw) * cig + c];
          }
  return y;
}

void expect_close(const array& got, const std::vector<double>& want, double tol, const std::string& what) {
  auto g = test::values(got);
  ASSERT_EQ(g.size(), want.size()) << what;
  double worst = 0;
  for (size_t i = 0; i < g.size(); ++i) worst = std::max(worst, std::fabs(g[i] - want[i]));
  EXPECT_LE(worst, tol) << what;
}

// 1-d cases: H = KH = 1. Covers both kernel paths (narrow groups loop, wide groups BLAS).
const Case2 kCases1d[] = {
    // B  H  W   Cin Cout KH KW sh sw ph pw dh dw g  oph opw
    {2, 1, 13, 3, 4, 1, 3, 1, 1, 0, 0, 1, 1, 1, 0, 0},
    {1, 1, 17, 16, 24, 1, 5, 1, 2, 0, 2, 1, 1, 1, 0, 1},
    {2, 1, 20, 16, 16, 1, 3, 1, 1, 0, 3, 1, 3, 1, 0, 0},
    {1, 1, 31, 32, 16, 1, 7, 1, 3, 0, 4, 1, 2, 1, 0, 2},
    {2, 1, 15, 8, 8, 1, 3, 1, 2, 0, 1, 1, 1, 8, 0, 1},     // depthwise, stride 2
    {1, 1, 19, 6, 12, 1, 5, 1, 1, 0, 6, 1, 3, 6, 0, 0},    // depthwise, multiplier 2, dilated
    {2, 1, 12, 16, 32, 1, 3, 1, 1, 0, 1, 1, 1, 2, 0, 0},   // two wide groups
    {1, 1, 11, 12, 6, 1, 2, 1, 2, 0, 0, 1, 2, 3, 0, 1},    // narrow groups, even kernel
    {1, 1, 9, 1, 8, 1, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0},      // pointwise from one channel
    {1, 1, 10, 16, 16, 1, 4, 1, 5, 0, 2, 1, 2, 1, 0, 4},   // stride beyond kernel reach
    {2, 1, 9, 16, 24, 1, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0},    // pointwise
    {1, 1, 9, 32, 16, 1, 1, 1, 1, 0, 0, 1, 1, 2, 0, 0},    // pointwise, two groups
    {1, 1, 20000, 16, 16, 1, 7, 1, 1, 0, 3, 1, 1, 1, 0, 0},  // more positions than one scratch tile
    // Long enough for one product per tap: strided, dilated, grouped, and
    // padded past the kernel's reach (edge outputs with no input at all).
    {2, 1, 300, 16, 24, 1, 5, 1, 2, 0, 3, 1, 2, 2, 0, 1},
    {1, 1, 400, 16, 16, 1, 7, 1, 1, 0, 9, 1, 3, 1, 0, 0},
    {1, 1, 260, 8, 16, 1, 20, 1, 10, 0, 5, 1, 1, 1, 0, 3},   // upsampling by 10 when transposed
    {1, 1, 300, 16, 16, 1, 3, 1, 1, 0, 5, 1, 1, 1, 0, 0},
    {2, 1, 300, 256, 8, 1, 3, 1, 2, 0, 4, 1, 2, 1, 0, 1},   // deep enough for one product per tap
    {1, 1, 280, 512, 16, 1, 3, 1, 1, 0, 3, 1, 1, 2, 0, 0},  // the same per group
};

const Case2 kCases2d[] = {
    {2, 7, 6, 3, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 0, 0},
    {1, 9, 8, 16, 16, 3, 2, 2, 1, 1, 0, 1, 2, 1, 1, 0},
    {1, 8, 9, 8, 8, 3, 3, 2, 2, 1, 1, 2, 1, 8, 1, 1},      // depthwise
    {1, 6, 7, 32, 16, 2, 3, 1, 2, 0, 1, 1, 1, 2, 0, 1},
    {2, 5, 4, 16, 8, 1, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0},      // pointwise
};

TEST(Conv, MatchesDirectSumsAcrossCases) {
  int id = 0;
  auto check = [&](const Case2& p, bool one_d) {
    ++id;
    std::string what = "case " + std::to_string(id);
    auto xv = random_values(size_t(p.B) * p.H * p.W * p.Cin, 10 + id);
    auto wv = random_values(size_t(p.Cout) * p.KH * p.KW * (p.Cin / p.groups), 100 + id);
    array x(xv, {p.B, p.H, p.W, p.Cin});
    array w(wv, {p.Cout, p.KH, p.KW, p.Cin / p.groups});
    int Hout = (p.H + 2 * p.ph - p.dh * (p.KH - 1) - 1) / p.sh + 1;
    int Wout = (p.W + 2 * p.pw - p.dw * (p.KW - 1) - 1) / p.sw + 1;
    int Ht = (p.H - 1) * p.sh - 2 * p.ph + p.dh * (p.KH - 1) + p.oph + 1;
    int Wt = (p.W - 1) * p.sw - 2 * p.pw + p.dw * (p.KW - 1) + p.opw + 1;
    array y, yt;
    if (one_d) {
      y = conv1d(reshape(x, {p.B, p.W, p.Cin}), reshape(w, {p.Cout, p.KW, p.Cin / p.groups}), p.sw, p.pw, p.dw,
                 p.groups);
      yt = conv_transpose1d(reshape(x, {p.B, p.W, p.Cin}), reshape(w, {p.Cout, p.KW, p.Cin / p.groups}), p.sw, p.pw,
                            p.dw, p.opw, p.groups);
      EXPECT_EQ(y.shape(), (Shape{p.B, Wout, p.Cout})) << what;
      EXPECT_EQ(yt.shape(), (Shape{p.B, Wt, p.Cout})) << what;
    } else {
      y = conv2d(x, w, {p.sh, p.sw}, {p.ph, p.pw}, {p.dh, p.dw}, p.groups);
      yt = conv_transpose2d(x, w, {p.sh, p.sw}, {p.ph, p.pw}, {p.dh, p.dw}, {p.oph, p.opw}, p.groups);
      EXPECT_EQ(y.shape(), (Shape{p.B, Hout, Wout, p.Cout})) << what;
      EXPECT_EQ(yt.shape(), (Shape{p.B, Ht, Wt, p.Cout})) << what;
    }
    EXPECT_EQ(y.dtype(), float32);
    expect_close(y, reference_conv(xv, wv, p, Hout, Wout), 1e-4, what + " forward");
    expect_close(yt, reference_transpose(xv, wv, p, Ht, Wt), 1e-4, what + " transposed");
  };
  // Every instruction-set level the machine has.
  const auto top = cpu::supportedIsaLevel();
  for (int level = 0; level <= int(top); ++level) {
    auto before = cpu::setActiveIsaLevel(cpu::IsaLevel(level));
    SCOPED_TRACE(cpu::isaLevelName(cpu::IsaLevel(level)));
    id = 0;
    for (const auto& p : kCases1d) check(p, true);
    for (const auto& p : kCases2d) check(p, false);
    cpu::setActiveIsaLevel(before);
  }
}

TEST(Conv, StrideTwoDepthwiseTransposeDoublesLengthLessOne) {
  // Upsampling a [1, T, C] sequence: kernel 3, padding 1 gives 2T - 1 steps.
  array x = ones({1, 10, 4});
  array w = ones({4, 3, 1});
  array y = conv_transpose1d(x, w, 2, 1, 1, 0, 4);
  EXPECT_EQ(y.shape(), (Shape{1, 19, 4}));
  EXPECT_EQ(conv_transpose1d(x, w, 2, 1, 1, 1, 4).shape(), (Shape{1, 20, 4}));
}

// <conv(x, w), y> == <x, conv_transpose(y, w^T)> where w^T swaps in and out channels.
TEST(Conv, TransposeIsTheAdjoint) {
  struct A {
    int T, Cin, Cout, K, s, p, d;
  };
  for (A a : {A{23, 16, 12, 5, 2, 2, 1}, A{30, 9, 10, 3, 3, 1, 2}, A{16, 20, 20, 4, 1, 3, 3}}) {
    auto xv = random_values(size_t(a.T) * a.Cin, 1);
    auto wv = random_values(size_t(a.Cout) * a.K * a.Cin, 2);
    array x(xv, {1, a.T, a.Cin});
    array w(wv, {a.Cout, a.K, a.Cin});
    array y = conv1d(x, w, a.s, a.p, a.d);
    int Tout = y.shape(1);
    array yv = array(random_values(size_t(Tout) * a.Cout, 3), {1, Tout, a.Cout});
    int natural = (Tout - 1) * a.s - 2 * a.p + a.d * (a.K - 1) + 1;
    array xt = conv_transpose1d(yv, transpose(w, {2, 1, 0}), a.s, a.p, a.d, a.T - natural);
    ASSERT_EQ(xt.shape(), x.shape());
    double lhs = sum(multiply(astype(y, float64), astype(yv, float64))).item<double>();
    double rhs = sum(multiply(astype(x, float64), astype(xt, float64))).item<double>();
    EXPECT_NEAR(lhs, rhs, 1e-3 * std::max(1.0, std::fabs(lhs)));
  }
}

TEST(Conv, TypesAndUnbatchedInput) {
  array x(random_values(40, 5), {10, 4});
  array w(random_values(24, 6), {2, 3, 4});
  array y = conv1d(x, w, 1, 1);
  EXPECT_EQ(y.shape(), (Shape{10, 2}));
  array yb = conv1d(astype(expand_dims(x, 0), bfloat16), astype(w, bfloat16), 1, 1);
  EXPECT_EQ(yb.dtype(), bfloat16);
  EXPECT_TRUE(allclose(astype(squeeze(yb, 0), float32), y, 0.05, 0.05));
  array yd = conv1d(astype(x, float64), astype(w, float64), 1, 1);
  EXPECT_EQ(yd.dtype(), float64);
  EXPECT_TRUE(allclose(astype(yd, float32), y, 1e-5, 1e-5));
  // A strided (non-contiguous) input view gives the same result.
  array xs = transpose(transpose(x));
  EXPECT_TRUE(allclose(conv1d(slice(x, {2, 0}, {10, 4}), w), conv1d(slice(xs, {2, 0}, {10, 4}), w)));
}

TEST(Conv, BadArgumentsThrow) {
  array x = zeros({1, 8, 4});
  array w = zeros({6, 3, 4});
  EXPECT_THROW(conv1d(x, zeros({6, 3, 3})), std::invalid_argument);
  EXPECT_THROW(conv1d(x, w, 0), std::invalid_argument);
  EXPECT_THROW(conv1d(x, w, 1, -1), std::invalid_argument);
  EXPECT_THROW(conv1d(x, w, 1, 0, 0), std::invalid_argument);
  EXPECT_THROW(conv1d(x, w, 1, 0, 1, 3), std::invalid_argument);
  EXPECT_THROW(conv1d(zeros({1, 2, 4}), w), std::invalid_argument);   // shorter than the kernel
  EXPECT_THROW(conv1d(zeros({8}), w), std::invalid_argument);
  EXPECT_THROW(conv_transpose1d(x, w, 2, 0, 1, 2), std::invalid_argument);  // output padding >= stride
  EXPECT_THROW(conv_transpose1d(zeros({1, 1, 4}), zeros({6, 1, 4}), 1, 1), std::invalid_argument);  // empty output
  EXPECT_THROW(conv_transpose1d(x, w, 1 << 30), std::invalid_argument);  // output length beyond int
  EXPECT_THROW(conv2d(x, w), std::invalid_argument);
  EXPECT_THROW(conv1d(astype(x, complex64), w), std::invalid_argument);
}

}  // namespace
}  // namespace mx
