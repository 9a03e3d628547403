#pragma once
// Helpers of the cache tests: arrays whose positions carry token ids, readers
// and a double-precision attention reference.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace orvane::testing {

// [B, H, S, D] whose every element at position p is firstToken + p.
inline mx::array tokens(int firstToken, int S, int B = 1, int H = 2, int D = 4, mx::Dtype dtype = mx::float32) {
  mx::array ids = mx::arange(double(firstToken), double(firstToken + S), 1.0, mx::float32);
  return mx::astype(mx::broadcast_to(mx::reshape(ids, {1, 1, S, 1}), {B, H, S, D}), dtype);
}

inline std::vector<float> floats(const mx::array& a) {
  const mx::array c = mx::contiguous(mx::astype(a, mx::float32));
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

inline std::vector<bool> bools(const mx::array& a) {
  const mx::array c = mx::contiguous(mx::astype(a, mx::bool_));
  return std::vector<bool>(c.data<bool>(), c.data<bool>() + c.size());
}

// The token id each position of a [B, H, S, D] array carries (row 0, head 0).
inline std::vector<int> tokenIds(const mx::array& a) {
  std::vector<float> all = floats(mx::slice(a, {0, 0, 0, 0}, {1, 1, a.dim(2), 1}));
  return std::vector<int>(all.begin(), all.end());
}

inline mx::array randomArray(const mx::Shape& shape, uint64_t seed, mx::Dtype dtype = mx::float32) {
  return mx::astype(mx::random::normal(shape, mx::float32, 0.0, 1.0, mx::random::key(seed)), dtype);
}

inline double maxAbsDifference(const mx::array& a, const mx::array& b) {
  const auto x = floats(a), y = floats(b);
  double worst = x.size() == y.size() ? 0.0 : std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) worst = std::max(worst, std::abs(double(x[i]) - y[i]));
  return worst;
}

// softmax(scale q k^T) v in double: q [B, Hq, L, D], k [B, Hkv, S, D], v [B,
// Hkv, S, Dv]; visible(b, i, j) says whether query row i sees key j.
inline std::vector<double> referenceAttention(const mx::array& q, const mx::array& k, const mx::array& v, double scale,
                                              const std::function<bool(int, int, int)>& visible) {
  const int B = q.dim(0), hq = q.dim(1), L = q.dim(2), D = q.dim(3);
  const int hkv = k.dim(1), S = k.dim(2), dv = v.dim(3);
  const auto qf = floats(q), kf = floats(k), vf = floats(v);
  std::vector<double> out(size_t(B) * hq * L * dv, 0.0);
  std::vector<double> w(S);
  for (int b = 0; b < B; ++b)
    for (int h = 0; h < hq; ++h) {
      const int g = h / (hq / hkv);
      for (int i = 0; i < L; ++i) {
        double top = -std::numeric_limits<double>::infinity();
        for (int j = 0; j < S; ++j) {
          if (!visible(b, i, j)) {
            w[j] = -std::numeric_limits<double>::infinity();
            continue;
          }
          double dot = 0;
          for (int d = 0; d < D; ++d)
            dot += double(qf[((size_t(b) * hq + h) * L + i) * D + d]) * kf[((size_t(b) * hkv + g) * S + j) * D + d];
          w[j] = dot * scale;
          top = std::max(top, w[j]);
        }
        double total = 0;
        for (int j = 0; j < S; ++j) total += (w[j] = std::isinf(w[j]) ? 0.0 : std::exp(w[j] - top));
        for (int j = 0; j < S; ++j)
          for (int d = 0; d < dv; ++d)
            out[((size_t(b) * hq + h) * L + i) * dv + d] += w[j] / total * vf[((size_t(b) * hkv + g) * S + j) * dv + d];
      }
    }
  return out;
}

inline double maxAbsDifference(const mx::array& a, const std::vector<double>& reference) {
  const auto x = floats(a);
  double worst = x.size() == reference.size() ? 0.0 : std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < x.size() && i < reference.size(); ++i) worst = std::max(worst, std::abs(x[i] - reference[i]));
  return worst;
}

}  // namespace orvane::testing
