/*
 * Checks `bicubicInterpolate` and `nearestInterpolate` on [N,C,H,W] arrays. Bicubic outputs are
 * compared element by element with a double-precision window reference that uses the cubic
 * convolution kernel with a = -0.5, with and without aligned corners and antialiasing. Further
 * checks cover preserved corners, antialiasing having no effect when enlarging, which source rows
 * and columns nearest picks, kept dtypes, and refused arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Libraries/OrvaneCommon/Layers/InterpolationUtils.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace orvane {
namespace {

// Cast and make contiguous so the float pointer walks a dense buffer.
std::vector<float> floats(const mx::array& a) {
  mx::array c = mx::contiguous(mx::astype(a, mx::float32));
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// Cubic convolution weight with a = -0.5: 1 at 0, zero at distances 1 and 2 and beyond. For
// example, t = 0.5 gives 1.5·0.125 - 2.5·0.25 + 1 = 0.5625.
double cubicD(double t) {
  const double a = -0.5;
  t = std::fabs(t);
  if (t <= 1) return (a + 2) * t * t * t - (a + 3) * t * t + 1;
  if (t < 2) return a * t * t * t - 5 * a * t * t + 8 * a * t - 4 * a;
  return 0;
}

// Output element by output element, in double: the 2-d window of samples
// with the product weights and one normalisation.
std::vector<double> bicubicReference(const std::vector<float>& in, int planes, int H, int W, int outH, int outW,
                                     bool alignCorners, bool antialias) {
  // `aa` holds only when antialiasing is asked for and some axis shrinks. Only a shrinking axis
  // gets a stretch above 1, so an enlarging axis keeps the plain kernel even then; for 8 to 4, sh
  // = 0.5 and fh = 2.
  const double sh = double(outH) / H, sw = double(outW) / W;
  const bool aa = antialias && (sh < 1 || sw < 1);
  const double fh = antialias && sh < 1 ? 1 / sh : 1, fw = antialias && sw < 1 ? 1 / sw : 1;
  // Corner alignment needs more than one output pixel on both axes; otherwise the half-pixel
  // mapping is used, as in the "aligned width 1" case.
  const bool aligned = alignCorners && outW > 1 && outH > 1;
  std::vector<double> out(size_t(planes) * outH * outW);
  for (int p = 0; p < planes; ++p)
    for (int y = 0; y < outH; ++y)
      for (int x = 0; x < outW; ++x) {
        // Aligned maps output 0 to 0 and outH - 1 to H - 1. Otherwise it maps pixel centres: for 4
        // to 8, y = 0 gives 0.5 / 8 · 4 - 0.5 = -0.25.
        double yi = aligned ? y * double(H - 1) / (outH - 1) : (y + 0.5) / outH * H - 0.5;
        double xi = aligned ? x * double(W - 1) / (outW - 1) : (x + 0.5) / outW * W - 0.5;
        double suph = aa ? 2 * fh : 2, supw = aa ? 2 * fw : 2;
        double acc = 0, wsum = 0;
        // Rows from floor(yi - support) + 1 to floor(yi + support), clipped to [0, H). For yi =
        // -0.25 and support 2 only rows 0 and 1 remain; samples off the edge are dropped, not
        // replicated.
        for (int r = std::max(int(std::floor(yi - suph)) + 1, 0); r < std::min(int(std::floor(yi + suph)) + 1, H); ++r)
          for (int c = std::max(int(std::floor(xi - supw)) + 1, 0); c < std::min(int(std::floor(xi + supw)) + 1, W);
               ++c) {
            // The weight is the product of the two axis weights. In antialias mode each axis
            // distance is divided by its own stretch, which is 1 for an axis that enlarges.
            double w = (aa ? cubicD((r - yi) / fh) : cubicD(r - yi)) * (aa ? cubicD((c - xi) / fw) : cubicD(c - xi));
            acc += w * in[(size_t(p) * H + r) * W + c];
            wsum += w;
          }
        // Dividing by the weight sum renormalises after clipping and stretching; a sum near zero
        // is left undivided.
        out[(size_t(p) * outH + y) * outW + x] = wsum > 1e-8 ? acc / wsum : acc;
      }
  return out;
}

// `ASSERT_NEAR` stops at the first element off by more than `tol` and reports its flat index.
void expectClose(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

TEST(Interpolation, BicubicMatchesWindowReference) {
  mx::random::seed(3);
  struct Case {
    const char* what;
    int H, W, outH, outW;
    bool align, antialias;
  };
  // "mixed antialias" enlarges height 6 to 9 while shrinking width 10 to 3; "aligned width 1"
  // makes the aligned mapping fall back.
  for (Case c : {Case{"enlarge", 4, 4, 8, 8, false, false}, Case{"enlarge aligned", 4, 4, 8, 8, true, false},
                 Case{"shrink antialias", 8, 8, 4, 4, false, true}, Case{"shrink plain", 8, 8, 4, 4, false, false},
                 Case{"mixed antialias", 6, 10, 9, 3, false, true}, Case{"aligned width 1", 5, 5, 7, 1, true, false},
                 Case{"odd sizes", 7, 5, 13, 11, true, true}}) {
    mx::array x = mx::random::normal({2, 3, c.H, c.W});
    mx::array y = bicubicInterpolate(x, std::make_pair(c.outH, c.outW), std::nullopt, c.align, c.antialias);
    ASSERT_EQ(y.shape(), (mx::Shape{2, 3, c.outH, c.outW}));
    // The reference treats N·C = 2·3 = 6 planes.
    expectClose(floats(y), bicubicReference(floats(x), 6, c.H, c.W, c.outH, c.outW, c.align, c.antialias), 1e-5,
                c.what);
  }
  // Aligned corners keep the corner values; antialiasing while enlarging changes nothing.
  mx::array x = mx::random::normal({1, 1, 4, 4});
  // Scale 2 with aligned corners turns 4x4 into 8x8; flat indices 0, 7, 56 and 63 are its corners,
  // matching input indices 0, 3, 12 and 15.
  std::vector<float> xs = floats(x), y = floats(bicubicInterpolate(x, 2.0f, true));
  EXPECT_NEAR(y[0], xs[0], 1e-6);
  EXPECT_NEAR(y[7], xs[3], 1e-6);
  EXPECT_NEAR(y[56], xs[12], 1e-6);
  EXPECT_NEAR(y[63], xs[15], 1e-6);
  // Antialiasing only widens shrinking axes, so at scale 2 both results must be bitwise equal.
  EXPECT_TRUE(mx::array_equal(bicubicInterpolate(x, 2.0f, false, true), bicubicInterpolate(x, 2.0f, false, false)));
}

TEST(Interpolation, NearestTypesAndErrors) {
  // Values 0 to 15 row-major, so each output value names its source element.
  mx::array x = mx::reshape(mx::arange(16.0, mx::float32), {1, 1, 4, 4});
  std::vector<float> y = floats(nearestInterpolate(x, std::make_pair(8, 4), std::nullopt));
  // Doubling the rows repeats each source row twice: output row r starts with (r / 2) · 4.
  for (int r = 0; r < 8; ++r) EXPECT_EQ(y[r * 4], float((r / 2) * 4)) << r;
  std::vector<float> down = floats(nearestInterpolate(x, 0.5f));
  // Halving picks rows and columns 0 and 2.
  EXPECT_EQ(down, (std::vector<float>{0, 2, 8, 10}));

  mx::array h = mx::astype(x, mx::float16);
  EXPECT_EQ(bicubicInterpolate(h, 1.5f).dtype(), mx::float16);
  // 4 · 1.5 = 6 on both axes.
  EXPECT_EQ(nearestInterpolate(h, 1.5f).shape(), (mx::Shape{1, 1, 6, 6}));

  EXPECT_THROW(bicubicInterpolate(x, std::nullopt, std::nullopt), std::invalid_argument);
  try {
    nearestInterpolate(x, std::nullopt, std::nullopt);
  } catch (const std::invalid_argument& e) {
    // If an exception is thrown, its message must match exactly.
    EXPECT_STREQ(e.what(), "Either size or scaleFactor must be specified");
  }
  // A 2-d array is refused; scale 0.1 on a 4-pixel side would give 0.4 pixels.
  EXPECT_THROW(bicubicInterpolate(mx::zeros({4, 4}), 2.0f), std::invalid_argument);
  EXPECT_THROW(bicubicInterpolate(x, 0.1f), std::invalid_argument);
  EXPECT_THROW(nearestInterpolate(x, std::numeric_limits<float>::infinity()), std::invalid_argument);
  // A zero target size, an infinite scale and a scale of 1e9 are each refused.
  EXPECT_THROW(nearestInterpolate(x, std::make_pair(0, 3), std::nullopt), std::invalid_argument);
  EXPECT_THROW(nearestInterpolate(x, 1e9f), std::invalid_argument);
}

}  // namespace
}  // namespace orvane
