/*
 * Tests the nn convolution layers and the upsampling functions and layer. It checks parameter
 * names, shapes and the weight bound, that a layer equals functional conv1d plus bias, and output
 * shapes of the transposed and 2-d layers. Nearest and linear upsampling are compared with index
 * formulas and with a bilinear reference built from two separable interpolations. Invalid
 * arguments must throw invalid_argument.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Platform/Array/conv.h"
#include "Platform/Array/nn/convolution.h"
#include "Platform/Array/nn/upsample.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Tests/Platform/Array/TestUtil.h"

namespace mx {
namespace {

TEST(ConvLayers, ShapesKeysAndBias) {
  // The weight is {6, 3, 4}: 8 input channels over 2 groups gives 4 per group. Length 10 with
  // padding 1 and dilation 2 yields 10 + 2 - 4 = 8 steps.
  auto conv = std::make_shared<nn::Conv1d>(8, 6, 3, 1, 1, 2, 2);
  auto flat = conv->parameters().flattened();
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[0].first, "weight");
  EXPECT_EQ(flat[0].second.shape(), (Shape{6, 3, 4}));
  EXPECT_EQ(flat[1].first, "bias");
  // 12 = 4 input channels per group times kernel 3.
  float bound = std::sqrt(1.f / 12);
  EXPECT_LE(max(abs(conv->weight())).item<float>(), bound);
  array x = random::normal({2, 10, 8});
  array y = (*conv)(x);
  EXPECT_EQ(y.shape(), (Shape{2, 8, 6}));
  EXPECT_TRUE(allclose(y, add(conv1d(x, conv->weight(), 1, 1, 2, 2), *conv->bias()), 1e-6, 1e-6));

  // The final false leaves the bias out, so weight is the only parameter. Length (10-1)*2 - 2 +
  // 2*(3-1)/2... more simply: 18 - 2 + 2 + 1 = 19.
  nn::ConvTranspose1d up(4, 4, 3, 2, 1, 1, 0, 4, false);
  EXPECT_TRUE(up.parameters().flattened().size() == 1);
  EXPECT_EQ(up(random::normal({1, 10, 4})).shape(), (Shape{1, 19, 4}));

  nn::Conv2d c2(3, 5, {3, 3}, {2, 2}, {1, 1});
  EXPECT_EQ(c2.weight().shape(), (Shape{5, 3, 3, 3}));
  // (8 + 2 - 3) / 2 + 1 = 4 in each spatial dimension.
  EXPECT_EQ(c2(random::normal({1, 8, 8, 3})).shape(), (Shape{1, 4, 4, 5}));
  nn::ConvTranspose2d t2(5, 3, {2, 2}, {2, 2});
  // (4 - 1) * 2 + 1 + 1 = 8 in each spatial dimension.
  EXPECT_EQ(t2(random::normal({1, 4, 4, 5})).shape(), (Shape{1, 8, 8, 3}));

  // 4 groups do not divide 6 input channels, and a kernel size of 0 is rejected.
  EXPECT_THROW(nn::Conv1d(6, 4, 3, 1, 0, 1, 4), std::invalid_argument);
  EXPECT_THROW(nn::Conv1d(6, 4, 0), std::invalid_argument);
}

TEST(Upsample, NearestAndLinearAgainstIndexFormulas) {
  // Channels-last layout: batch 1, length 4, one channel, with x[i] = 10 * i.
  array x(std::vector<float>{0, 10, 20, 30}, {1, 4, 1});
  test::expect_values(nn::upsample_nearest(x, {2.f}), {0, 0, 10, 10, 20, 20, 30, 30});
  // Scale 1.5 gives length 6.
  test::expect_values(nn::upsample_nearest(x, {1.5f}), {0, 0, 10, 20, 20, 30});
  // Half-pixel: src = (i + 0.5) / 2 - 0.5 clamped to [0, 3].
  test::expect_values(nn::upsample_linear(x, {2.f}), {0, 2.5, 7.5, 12.5, 17.5, 22.5, 27.5, 30}, 1e-6);
  // Aligned corners: src = i * 3 / 7.
  std::vector<double> aligned;
  // x is 10 times its index, so the expected value is 10 * src.
  for (int i = 0; i < 8; ++i) aligned.push_back(10.0 * i * 3 / 7);
  test::expect_values(nn::upsample_linear(x, {2.f}, true), aligned, 1e-5);
  // Shrinking.
  test::expect_values(nn::upsample_nearest(x, {0.5f}), {0, 20});
}

TEST(Upsample, BilinearIsSeparableOverChannelsLast) {
  array x = random::normal({2, 3, 4, 5});
  nn::Upsample up(2.f, nn::Upsample::Mode::linear);
  array y = up(x);
  ASSERT_EQ(y.shape(), (Shape{2, 6, 8, 5}));
  auto xv = test::values(x), yv = test::values(y);
  // Maps output index i to the clamped half-pixel source position and returns its fraction, with
  // floor and next neighbour. For n=3, m=6, i=0: s = 0.25 - 0.5 clamps to 0.
  auto sample = [](int n, int m, int i, int& l, int& h) {
    double s = std::clamp((i + 0.5) * n / m - 0.5, 0.0, double(n - 1));
    l = int(std::floor(s));
    h = std::min(l + 1, n - 1);
    return s - l;
  };
  double worst = 0;
  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 8; ++j)
        for (int c = 0; c < 5; ++c) {
          int i0, i1, j0, j1;
          double fi = sample(3, 6, i, i0, i1), fj = sample(4, 8, j, j0, j1);
          auto at = [&](int r, int q) { return xv[((b * 3 + r) * 4 + q) * 5 + c]; };
          // Interpolates along width in rows i0 and i1, then blends those two results along
          // height.
          double want = (1 - fi) * ((1 - fj) * at(i0, j0) + fj * at(i0, j1)) + fi * ((1 - fj) * at(i1, j0) + fj * at(i1, j1));
          worst = std::max(worst, std::fabs(want - yv[((b * 6 + i) * 8 + j) * 5 + c]));
        }
  EXPECT_LT(worst, 1e-5);
  // Scale {2, 1} doubles the height and keeps the width.
  EXPECT_EQ(nn::Upsample({2.f, 1.f}, "nearest")(x).shape(), (Shape{2, 6, 4, 5}));
  EXPECT_EQ(up(astype(x, bfloat16)).dtype(), bfloat16);
  EXPECT_THROW(nn::Upsample({2.f}, "cubic"), std::invalid_argument);
  EXPECT_THROW(nn::upsample_nearest(x, {2.f, 2.f, 2.f}), std::invalid_argument);
  EXPECT_THROW(nn::upsample_linear(x, {-1.f}), std::invalid_argument);
  EXPECT_THROW(nn::upsample_nearest(x, {0.1f}), std::invalid_argument);  // empty output
  // A rank-2 input is rejected.
  EXPECT_THROW(nn::upsample_nearest(zeros({4, 3}), {2.f}), std::invalid_argument);
}

}  // namespace
}  // namespace mx
