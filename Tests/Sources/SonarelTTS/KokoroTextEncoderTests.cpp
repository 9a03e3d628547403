/*
 * Checks the text encoder against a double-precision loop. The loop looks up embeddings, then runs
 * two blocks, each a weight-normalised convolution with bias, a per-time-step normalisation over
 * channels with learned scale and shift, and leaky ReLU with slope 0.2. It finishes with a BiLSTM
 * that is loaded with the encoder's own random weights. The test also requires padded steps to
 * come out as exact zeros and an even kernel to be refused.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Array/ops.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/BiLSTM.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroTextEncoder.h"
#include "Tests/Sources/SonarelTTS/Reference.h"

namespace sonarel {
namespace {

using test::Tensor;

TEST(KokoroTextEncoder, ConvolutionBlocksMatchLoopAndMaskIsExactZero) {
  // C = 6 gives the LSTM C / 2 = 3 hidden units per direction, so the two directions together
  // return C channels.
  const int C = 6, K = 5, T = 7, V = 9;
  KokoroTextEncoder enc(C, K, 2, V);
  auto p = test::randomize(enc);
  // std::map::operator[] on a missing key would silently insert an empty Tensor, so the names the
  // reference reads are asserted up front.
  ASSERT_TRUE(p.count("cnn.1.0.weight_v"));
  ASSERT_TRUE(p.count("cnn.1.1.bias"));
  const std::vector<int> ids = {1, 3, 8, 2, 0, 5, 4};
  const mx::array x = mx::array(ids.data(), {1, T}, mx::int32);

  // Reference up to the LSTM input, [1, T, C] channels-last.
  Tensor h({1, T, C});
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < C; ++c) h.at(0, t, c) = p["embedding.weight"].at(ids[t], c);
  for (int b = 0; b < 2; ++b) {
    const std::string P = "cnn." + std::to_string(b) + ".";
    // Padding 2 with kernel 5, stride 1 and dilation 1 keeps the length: (7 + 4 - 4 - 1) / 1 + 1 =
    // 7.
    Tensor y = test::refConv1d(h, test::refWeightNorm(p[P + "0.weight_v"], p[P + "0.weight_g"]), 1, 2, 1, 1);
    for (int t = 0; t < T; ++t) {
      double mu = 0, var = 0;
      // The bias is added in place while the mean is summed, so the variance and normalisation
      // below see biased values; dividing by C gives the population variance.
      for (int c = 0; c < C; ++c) mu += (y.at(0, t, c) += p[P + "0.bias"].v[c]) / C;
      for (int c = 0; c < C; ++c) var += (y.at(0, t, c) - mu) * (y.at(0, t, c) - mu) / C;
      for (int c = 0; c < C; ++c) {
        const double v = (y.at(0, t, c) - mu) / std::sqrt(var + 1e-5) * p[P + "1.weight"].v[c] + p[P + "1.bias"].v[c];
        y.at(0, t, c) = v > 0 ? v : 0.2 * v;
      }
    }
    h = y;
  }
  BiLSTM lstm(C, C / 2);
  // Each of the eight tensors is copied by exact path match; a name the module does not have is
  // skipped without error.
  for (const char* n : {"Wx_forward", "Wh_forward", "bias_ih_forward", "bias_hh_forward", "Wx_backward",
                        "Wh_backward", "bias_ih_backward", "bias_hh_backward"})
    lstm.visit_parameters([&](const std::string& path, mx::nn::Parameter& q) {
      if (path == n) q = test::toArray(p[std::string("lstm.") + n]);
    });
  // The BiLSTM works on [1, T, C]; swapping axes 1 and 2 gives the encoder's [1, C, T] layout.
  const mx::array want = mx::swapaxes(lstm(test::toArray(h)), 1, 2);

  // An all-false mask marks no step as padding, so the output must equal the unmasked reference.
  const mx::array noPad = mx::zeros({1, T}, mx::bool_);
  const mx::array y = enc(x, std::nullopt, noPad);
  ASSERT_EQ(y.shape(), (mx::Shape{1, C, T}));
  EXPECT_LT(test::maxAbsDiff(y, test::fromArray(want)), 1e-4);

  // Steps 5 and 6 are padding here; they must be exactly 0.0, not merely small.
  const mx::array pad = mx::array({false, false, false, false, false, true, true}, {1, T});
  const Tensor masked = test::fromArray(enc(x, std::nullopt, pad));
  for (int c = 0; c < C; ++c) {
    EXPECT_EQ(masked.at(0, c, 5), 0.0);
    EXPECT_EQ(masked.at(0, c, 6), 0.0);
  }
  // The padding used above is (K - 1) / 2, which keeps length T only for odd K, so kernel 4 must
  // make the constructor throw.
  EXPECT_THROW(KokoroTextEncoder(C, 4, 1, V), std::invalid_argument);
}

}  // namespace
}  // namespace sonarel
