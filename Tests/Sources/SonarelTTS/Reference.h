/*
 * Provides the loop references the tests compare layers against, plus conversion between mx::array
 * and a plain Tensor. fromArray and toArray go through float32, so references receive
 * float32-rounded inputs and comparisons are done in double. refWeightNorm builds kernels for
 * refConv1d and refConvTranspose1d, which work channels-last [B, T, C]. refAdaIN and
 * refAdainResBlock work channels-first [B, C, T] and use swap12 to switch layouts.
 */
#pragma once
// Double-precision references for the acoustic blocks: plain loops over
// row-major tensors, written from the formulas rather than the layers.

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace sonarel::test {

// at() handles only rank 2 and rank 3 and indexes without a bounds check.
struct Tensor {
  std::vector<int> shape;
  std::vector<double> v;
  Tensor() = default;
  // Allocates count() zeros; an empty shape gives one element.
  explicit Tensor(std::vector<int> s) : shape(std::move(s)), v(count(), 0.0) {}
  size_t count() const {
    size_t n = 1;
    for (int d : shape) n *= size_t(d);
    return n;
  }
  // The offset is (i * shape[1] + j) * shape[2] + k; for shape {1, 7, 6}, at(0, 3, 2) is element
  // 20.
  double& at(int i, int j, int k) { return v[(size_t(i) * shape[1] + j) * shape[2] + k]; }
  double at(int i, int j, int k) const { return v[(size_t(i) * shape[1] + j) * shape[2] + k]; }
  double& at(int i, int j) { return v[size_t(i) * shape[1] + j]; }
  double at(int i, int j) const { return v[size_t(i) * shape[1] + j]; }
};

inline Tensor fromArray(const mx::array& a) {
  // Casting to float32 and making the array contiguous lets the raw pointer be read linearly in
  // row-major order, whatever the source dtype or strides.
  const mx::array c = mx::contiguous(mx::astype(a, mx::float32));
  Tensor t;
  for (int d : c.shape()) t.shape.push_back(d);
  const float* p = c.data<float>();
  t.v.assign(p, p + c.size());
  return t;
}

inline mx::array toArray(const Tensor& t) {
  std::vector<float> f(t.v.begin(), t.v.end());
  return mx::array(f, mx::Shape(t.shape.begin(), t.shape.end()), mx::float32);
}

inline double maxAbsDiff(const mx::array& a, const Tensor& ref) {
  const Tensor t = fromArray(a);
  // Only element counts are checked, so arrays of different shapes but equal size are compared
  // element by element.
  if (t.v.size() != ref.v.size()) return INFINITY;
  double m = 0;
  for (size_t i = 0; i < t.v.size(); ++i) m = std::max(m, std::abs(t.v[i] - ref.v[i]));
  return m;
}

// Fills every parameter of the tree with normal values of the given scale.
inline std::map<std::string, Tensor> randomize(mx::nn::Module& m, double scale = 0.5) {
  std::map<std::string, Tensor> out;
  m.visit_parameters([&](const std::string& path, mx::nn::Parameter& p) {
    // Each parameter is overwritten in place and the same value is recorded, so the map and the
    // module hold identical weights keyed by path.
    p = mx::multiply(mx::random::normal(p.shape(), mx::float32), mx::array(float(scale)));
    out[path] = fromArray(p.value());
  });
  return out;
}

// v / (||v|| + 1e-7) * g per output channel (axis 0).
inline Tensor refWeightNorm(const Tensor& v, const Tensor& g) {
  Tensor w = v;
  // per is the number of weights in one output channel; for a [6, 5, 6] kernel it is 30, and each
  // block of 30 is rescaled by its own g[o].
  const size_t per = v.count() / v.shape[0];
  for (int o = 0; o < v.shape[0]; ++o) {
    double s = 0;
    for (size_t i = 0; i < per; ++i) s += v.v[o * per + i] * v.v[o * per + i];
    for (size_t i = 0; i < per; ++i) w.v[o * per + i] = v.v[o * per + i] / (std::sqrt(s) + 1e-7) * g.v[o];
  }
  return w;
}

// x: [B, T, Cin]; w: [O, K, Cin / groups] -> [B, T', O].
inline Tensor refConv1d(const Tensor& x, const Tensor& w, int stride, int pad, int dil, int groups) {
  const int B = x.shape[0], T = x.shape[1], C = x.shape[2], O = w.shape[0], K = w.shape[1], Cg = w.shape[2];
  // For T = 7, K = 5, pad = 2, dil = 1 and stride = 1 this gives 7; the numerator must not be
  // negative for the division to floor.
  const int To = (T + 2 * pad - dil * (K - 1) - 1) / stride + 1;
  const int Og = O / groups;
  Tensor y({B, To, O});
  for (int b = 0; b < B; ++b)
    for (int t = 0; t < To; ++t)
      for (int o = 0; o < O; ++o) {
        // Output channel o belongs to group o / Og and reads input channels g * Cg through g * Cg
        // + Cg - 1.
        const int g = o / Og;
        double s = 0;
        for (int k = 0; k < K; ++k) {
          const int ti = t * stride + k * dil - pad;
          // Skipping positions outside the input amounts to zero padding.
          if (ti < 0 || ti >= T) continue;
          for (int c = 0; c < Cg; ++c) s += x.at(b, ti, g * Cg + c) * w.at(o, k, c);
        }
        y.at(b, t, o) = s;
      }
  (void)C;
  return y;
}

// Transposed convolution as the adjoint of refConv1d: x: [B, T, Cin], w: [O, K, Cin / groups].
inline Tensor refConvTranspose1d(const Tensor& x, const Tensor& w, int stride, int pad, int dil, int groups) {
  const int B = x.shape[0], T = x.shape[1], O = w.shape[0], K = w.shape[1], Cg = w.shape[2];
  // For T = 4, stride 2, pad 1 and K = 3: 3 * 2 - 2 + 2 + 1 = 7.
  const int To = (T - 1) * stride - 2 * pad + dil * (K - 1) + 1;
  const int Og = O / groups;
  Tensor y({B, To, O});
  for (int b = 0; b < B; ++b)
    for (int t = 0; t < T; ++t)
      for (int o = 0; o < O; ++o) {
        const int g = o / Og;
        for (int k = 0; k < K; ++k) {
          // Each input step scatters into the output positions refConv1d would gather from,
          // accumulating into y; positions cropped by pad are dropped.
          const int to = t * stride + k * dil - pad;
          if (to < 0 || to >= To) continue;
          for (int c = 0; c < Cg; ++c) y.at(b, to, o) += x.at(b, t, g * Cg + c) * w.at(o, k, c);
        }
      }
  return y;
}

// Swaps axes 1 and 2 of a rank-3 tensor, converting between [B, T, C] and [B, C, T].
inline Tensor swap12(const Tensor& x) {
  Tensor y({x.shape[0], x.shape[2], x.shape[1]});
  for (int a = 0; a < x.shape[0]; ++a)
    for (int b = 0; b < x.shape[1]; ++b)
      for (int c = 0; c < x.shape[2]; ++c) y.at(a, c, b) = x.at(a, b, c);
  return y;
}

// Linear: s [B, in], weight [out, in], bias [out] -> [B, out].
inline Tensor refLinear(const Tensor& s, const Tensor& w, const Tensor* bias) {
  Tensor y({s.shape[0], w.shape[0]});
  for (int b = 0; b < s.shape[0]; ++b)
    for (int o = 0; o < w.shape[0]; ++o) {
      // A null bias starts the sum at zero.
      double acc = bias ? bias->v[o] : 0.0;
      for (int i = 0; i < w.shape[1]; ++i) acc += s.at(b, i) * w.at(o, i);
      y.at(b, o) = acc;
    }
  return y;
}

// AdaIN over time: x [B, C, T], s [B, S]; fc gives (gamma, beta).
inline Tensor refAdaIN(const Tensor& x, const Tensor& s, const Tensor& fcW, const Tensor& fcB) {
  // fcW must have 2C rows: the first C outputs scale as 1 + gamma, so zero keeps the normalised
  // value, and the next C are the shift.
  const Tensor h = refLinear(s, fcW, &fcB);
  const int B = x.shape[0], C = x.shape[1], T = x.shape[2];
  Tensor y = x;
  for (int b = 0; b < B; ++b)
    for (int c = 0; c < C; ++c) {
      double mu = 0, var = 0;
      for (int t = 0; t < T; ++t) mu += x.at(b, c, t);
      // Mean and variance are taken per channel over time with divisor T, so T must be positive.
      mu /= T;
      for (int t = 0; t < T; ++t) var += (x.at(b, c, t) - mu) * (x.at(b, c, t) - mu);
      var /= T;
      for (int t = 0; t < T; ++t)
        y.at(b, c, t) = (1 + h.at(b, c)) * (x.at(b, c, t) - mu) / std::sqrt(var + 1e-5) + h.at(b, C + c);
    }
  return y;
}

// Reference for one AdainResBlock1d, from its parameters.
inline Tensor refAdainResBlock(std::map<std::string, Tensor>& p, const Tensor& x, const Tensor& s, bool upsample,
                        bool learnedShortcut) {
  auto leaky = [](Tensor t) {
    for (double& v : t.v) v = v > 0 ? v : 0.2 * v;
    return t;
  };
  // Converts to channels-last for refConv1d with a weight-normalised kernel, adds the bias by
  // output channel (i % O) when present, and converts back.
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
    // This is a depthwise transposed convolution: groups equals the channel count, with stride 2
    // and pad 1. With a kernel of 3 it gives 2T - 1 steps, and the padded copy appends one zero
    // step, without bias, to reach 2T. Only batch 0 is filled.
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
    // The shortcut repeats each step twice: t / 2 maps 0 and 1 to 0, and 2 and 3 to 1; only batch
    // 0 is filled.
    sc = Tensor({x.shape[0], x.shape[1], 2 * x.shape[2]});
    for (int c = 0; c < x.shape[1]; ++c)
      for (int t = 0; t < sc.shape[2]; ++t) sc.at(0, c, t) = x.at(0, c, t / 2);
  }
  // An optional learned 1x1 projection of the shortcut, with padding 0.
  if (learnedShortcut) sc = conv("conv1x1", sc, 0);
  // Both branches must have the same element count; their sum is scaled by 1 / sqrt(2).
  for (size_t i = 0; i < h.v.size(); ++i) h.v[i] = (h.v[i] + sc.v[i]) / std::sqrt(2.0);
  return h;
}

}  // namespace sonarel::test
