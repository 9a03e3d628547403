#pragma once
// Double-precision building blocks for the dense families' reference tests:
// each family composes its distinctive block from these plain loops and
// compares the logits of a tiny checkpoint with them.

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Platform/Array/array.h"

namespace orvane::testing::reference {

using Vec = std::vector<double>;
using Floats = std::vector<float>;

// Seeded uniform values around an offset, kept as the float32 the checkpoint stores.
class Filler {
 public:
  explicit Filler(unsigned seed, float spread = 0.6f) : rng_(seed), uniform_(-spread, spread) {}
  Floats operator()(int n, float offset = 0) {
    Floats v(n);
    for (auto& x : v) x = offset + uniform_(rng_);
    return v;
  }

 private:
  std::mt19937 rng_;
  std::uniform_real_distribution<float> uniform_;
};

inline mx::array toArray(const Floats& v, mx::Shape shape) { return mx::array(v.data(), shape, mx::float32); }

// W: [rows, cols] row-major; y = W x (+ b).
inline Vec matvec(const Floats& W, int rows, int cols, const Vec& x, const Floats* bias = nullptr) {
  Vec y(rows, 0.0);
  for (int r = 0; r < rows; ++r) {
    double sum = bias ? double((*bias)[r]) : 0.0;
    for (int c = 0; c < cols; ++c) sum += double(W[size_t(r) * cols + c]) * x[c];
    y[r] = sum;
  }
  return y;
}

// x[offset, offset + n) normalised by its root mean square, times w.
inline void rmsNormInPlace(Vec& x, size_t offset, size_t n, const Floats& w, double eps) {
  double ms = 0;
  for (size_t i = 0; i < n; ++i) ms += x[offset + i] * x[offset + i];
  const double inv = 1.0 / std::sqrt(ms / double(n) + eps);
  for (size_t i = 0; i < n; ++i) x[offset + i] *= inv * w[i];
}

inline Vec rmsNorm(Vec x, const Floats& w, double eps) {
  rmsNormInPlace(x, 0, x.size(), w, eps);
  return x;
}

inline Vec layerNorm(const Vec& x, const Floats& w, const Floats& b, double eps) {
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= double(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= double(x.size());
  const double inv = 1.0 / std::sqrt(var + eps);
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) * inv * w[i] + b[i];
  return y;
}

// Non-traditional rotation of the first `rotated` features of each of `heads`
// heads of width `width`: feature i pairs with i + rotated/2, frequency
// theta^(-2i/rotated); the rest pass through.
inline void rope(Vec& x, int heads, int width, int rotated, int pos, double theta) {
  for (int h = 0; h < heads; ++h)
    for (int i = 0; i < rotated / 2; ++i) {
      const double angle = pos * std::pow(theta, -2.0 * i / rotated);
      double& a = x[size_t(h) * width + i];
      double& b = x[size_t(h) * width + i + rotated / 2];
      const double a0 = a, b0 = b;
      a = a0 * std::cos(angle) - b0 * std::sin(angle);
      b = a0 * std::sin(angle) + b0 * std::cos(angle);
    }
}

// Causal grouped-query attention over positions 0..t for every t; qs[t] holds
// heads x width, ks/vs kvHeads x width. With a window, position t sees only
// the last `window` positions (t - window < s <= t).
inline std::vector<Vec> causalAttention(const std::vector<Vec>& qs, const std::vector<Vec>& ks,
                                        const std::vector<Vec>& vs, int heads, int kvHeads, int width, double scale,
                                        std::optional<int> window = std::nullopt) {
  const int L = int(qs.size());
  std::vector<Vec> out(L, Vec(size_t(heads) * width, 0.0));
  for (int t = 0; t < L; ++t)
    for (int h = 0; h < heads; ++h) {
      const int kv = h / (heads / kvHeads);
      const int first = window ? std::max(0, t - *window + 1) : 0;
      Vec scores(t + 1, -1e300);
      double top = -1e300;
      for (int s = first; s <= t; ++s) {
        double dot = 0;
        for (int d = 0; d < width; ++d) dot += qs[t][size_t(h) * width + d] * ks[s][size_t(kv) * width + d];
        scores[s] = dot * scale;
        top = std::max(top, scores[s]);
      }
      double sum = 0;
      for (int s = first; s <= t; ++s) sum += (scores[s] = std::exp(scores[s] - top));
      for (int s = first; s <= t; ++s)
        for (int d = 0; d < width; ++d)
          out[t][size_t(h) * width + d] += scores[s] / sum * vs[s][size_t(kv) * width + d];
    }
  return out;
}

inline double silu(double x) { return x / (1.0 + std::exp(-x)); }
inline double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
inline double geluTanh(double x) {
  return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
}

inline Vec add(Vec a, const Vec& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

inline Vec row(const Floats& table, int index, int width) {
  return Vec(table.begin() + size_t(index) * width, table.begin() + size_t(index + 1) * width);
}

}  // namespace orvane::testing::reference
