/*
 * Checks the backward pass of gatedDeltaOps against central finite differences in float64, without
 * and with a padding mask. The loss is a weighted sum of the output y and the final state, using
 * fixed random weights wy and ws; its gradient is exactly the vjp with those weights as
 * cotangents. Each element of each of the six inputs is nudged by ±1e-6, the loss is recomputed,
 * and the difference quotient must match the vjp entry to a relative tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Libraries/OrvaneCommon/Layers/GatedDelta.h"
#include "Platform/Array/autodiff.h"
#include "Platform/Array/ops.h"

namespace orvane {
namespace {

// Draws in float64 so the finite differences keep their precision; draws consume rng in order, so
// one seed fixes every input.
mx::array uniform(const mx::Shape& shape, double lo, double hi, std::mt19937& rng) {
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<double> v(mx::shape_size(shape));
  for (auto& x : v) x = d(rng);
  return mx::array(v, shape, mx::float64);
}

// contiguous makes the raw data pointer cover the elements in logical order before they are copied
// out.
std::vector<double> values(const mx::array& a) {
  mx::array f = mx::contiguous(mx::astype(a, mx::float64));
  return std::vector<double>(f.data<double>(), f.data<double>() + f.size());
}

// Gradients of the reference path (18 tokens: two recomputed chunks, one
// partial) against central differences, with and without a padding mask.
TEST(GatedDeltaGradient, RecomputingBackwardMatchesFiniteDifferences) {
  // Hv = 2 with Hk = 1 gives two value heads for one key head.
  const int B = 1, T = 18, Hk = 1, Hv = 2, Dk = 3, Dv = 2;
  for (bool withMask : {false, true}) {
    SCOPED_TRACE(withMask ? "masked" : "unmasked");
    // Reseeding on each pass gives the masked and unmasked runs the same inputs and weights.
    std::mt19937 rng(5);
    std::vector<mx::array> xs = {uniform({B, T, Hk, Dk}, -1, 1, rng), uniform({B, T, Hk, Dk}, -0.5, 0.5, rng),
                                 uniform({B, T, Hv, Dv}, -1, 1, rng), uniform({B, T, Hv}, 0.6, 0.99, rng),
                                 uniform({B, T, Hv}, 0.1, 0.9, rng), uniform({B, Hv, Dv, Dk}, -1, 1, rng)};
    std::vector<bool> live(T, true);
    // Positions 3 and 16 are masked out, one near the start and one in the final positions.
    live[3] = live[16] = false;
    std::optional<mx::array> mask;
    if (withMask) {
      std::vector<uint8_t> m(live.begin(), live.end());
      mask = mx::astype(mx::array(m, {B, T}, mx::uint8), mx::bool_);
    }
    mx::array wy = uniform({B, T, Hv, Dv}, -1, 1, rng), ws = uniform({B, Hv, Dv, Dk}, -1, 1, rng);
    auto fn = [&](const std::vector<mx::array>& in) {
      auto r = gatedDeltaOps(in[0], in[1], in[2], in[3], in[4], in[5], mask);
      return std::vector<mx::array>{r.y, r.state};
    };
    // The vjp gives the gradient of sum(y·wy) + sum(state·ws) with respect to every input in a
    // single backward pass.
    auto [outs, grads] = mx::vjp(fn, xs, {wy, ws});
    auto loss = [&](const std::vector<mx::array>& in) {
      auto o = fn(in);
      return mx::add(mx::sum(mx::multiply(o[0], wy)), mx::sum(mx::multiply(o[1], ws))).item<double>();
    };
    const double eps = 1e-6;
    for (size_t i = 0; i < xs.size(); ++i) {
      auto base = values(xs[i]);
      auto got = values(grads[i]);
      ASSERT_EQ(got.size(), base.size());
      for (size_t e = 0; e < base.size(); ++e) {
        auto at = [&](double delta) {
          auto v = base;
          v[e] += delta;
          auto in = xs;
          in[i] = mx::array(v, xs[i].shape(), mx::float64);
          return loss(in);
        };
        // The central difference has O(eps²) truncation error; with eps = 1e-6 that is far below
        // the tolerance.
        double want = (at(eps) - at(-eps)) / (2 * eps);
        // The tolerance is 1e-6 absolute for gradients below 1 in size and relative to the
        // gradient above that.
        ASSERT_NEAR(got[e], want, 1e-6 * std::max(1.0, std::fabs(want))) << "input " << i << " element " << e;
      }
    }
  }
}

}  // namespace
}  // namespace orvane
