/*
 * Checks the duration encoder and the prosody predictor with random weights and random inputs, by
 * shape, by masking and by how the style vector is carried. Most values are not compared with a
 * formula; the checks are on structure.
 */
#include <gtest/gtest.h>

#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/BiLSTM.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/StyleNormalization.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroProsodyPredictor.h"
#include "Tests/Sources/SonarelTTS/Reference.h"

namespace sonarel {
namespace {

using test::Tensor;

// Output is channels-last, [1, T, d + S]. Masked frames (t of 3 or more) are all zero, and each
// unmasked frame carries the style vector in its last S channels.
TEST(KokoroDurationEncoder, StyleCarriedAndPaddingZero) {
  const int d = 4, S = 3, T = 5;
  const mx::array x = mx::random::normal({1, d, T}), s = mx::random::normal({1, S});
  const mx::array mask = mx::array({false, false, false, true, true}, {1, T});
  const Tensor st = test::fromArray(s);
  // Zero layers tests the pass-through path; two layers tests that style and masking survive the
  // stack.
  for (int layers : {0, 2}) {
    KokoroDurationEncoder enc(S, d, layers);
    test::randomize(enc);
    const Tensor y = test::fromArray(enc(x, s, std::nullopt, mask));
    ASSERT_EQ(y.shape, (std::vector<int>{1, T, d + S}));
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < d + S; ++c) {
        if (t >= 3) {
          EXPECT_EQ(y.at(0, t, c), 0.0);
        } else if (c >= d) {
          EXPECT_EQ(y.at(0, t, c), st.v[c - d]);
        }
      }
    if (layers == 0) {
      const Tensor xt = test::fromArray(x);
      // With no layers, the features are the input transposed to channels-last, so y[0, t, c]
      // equals x[0, c, t].
      EXPECT_EQ(y.at(0, 1, 2), xt.at(0, 2, 1));
    }
  }
}

TEST(KokoroProsodyPredictor, CurvesDoubleTheFramesAndLogitsPerToken) {
  const int d = 4, S = 3, F = 6, maxDur = 7;
  KokoroProsodyPredictor pred(S, d, 1, maxDur, 0.0f);
  // Put into inference mode before random weights are set, so the shapes checked below come from
  // inference.
  pred.train(false);
  // The returned map holds the randomized parameter names, and the checks below use it to confirm
  // these dotted paths exist.
  auto p = test::randomize(pred, 0.3);
  EXPECT_TRUE(p.count("F0.1.pool.weight_v"));
  EXPECT_TRUE(p.count("N_proj.weight"));
  EXPECT_TRUE(p.count("duration_proj.linear_layer.weight"));
  const mx::array x = mx::random::normal({1, d + S, F}), s = mx::random::normal({1, S});
  auto [f0, n] = pred.predict(x, s);
  // Both the F0 and N curves have 2F frames for F input frames.
  EXPECT_EQ(f0.shape(), (mx::Shape{1, 2 * F}));
  EXPECT_EQ(n.shape(), (mx::Shape{1, 2 * F}));
  const mx::array enc = pred.textEncoder()(mx::random::normal({1, d, 5}), s, std::nullopt, mx::zeros({1, 5}, mx::bool_));
  const mx::array logits = pred.durationProj()(pred.lstm()(enc));
  // The duration head gives maxDur logits for each of the 5 tokens.
  EXPECT_EQ(logits.shape(), (mx::Shape{1, 5, maxDur}));
}

}  // namespace
}  // namespace sonarel
