#pragma once
// A pre-norm decoder computed in double precision from its formulas, for the
// family tests: RMS norms, optional per-head query/key norms, partial or no
// (non-traditional) rotary positions, grouped-query causal attention, the
// gated SiLU feed-forward and a separate or tied output head. Weights come
// from the checkpoint a test writes, so both sides read the same numbers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Platform/Array/ops.h"

namespace orvane::testing {

using Doubles = std::vector<double>;

// weight [rows, cols] (y = W x) and an optional bias [rows].
struct ReferenceLinear {
  Doubles weight, bias;
  int rows = 0, cols = 0;

  Doubles operator()(const Doubles& x) const {
    Doubles y(rows, 0.0);
    for (int r = 0; r < rows; ++r) {
      double sum = bias.empty() ? 0.0 : bias[r];
      for (int c = 0; c < cols; ++c) sum += weight[size_t(r) * cols + c] * x[c];
      y[r] = sum;
    }
    return y;
  }
  // Rows [begin, end) as their own map (a slice of a fused projection).
  ReferenceLinear rowsOf(int begin, int end) const {
    ReferenceLinear out;
    out.rows = end - begin;
    out.cols = cols;
    out.weight.assign(weight.begin() + size_t(begin) * cols, weight.begin() + size_t(end) * cols);
    if (!bias.empty()) out.bias.assign(bias.begin() + begin, bias.begin() + end);
    return out;
  }
};

inline Doubles referenceValues(const mx::array& a) {
  auto f = mx::astype(a, mx::float32);
  f.eval();
  const float* p = f.data<float>();
  return Doubles(p, p + f.size());
}

inline ReferenceLinear referenceLinear(const WeightMap& weights, const std::string& path) {
  const auto& w = weights.at(path + ".weight");
  ReferenceLinear out;
  out.rows = w.shape(0);
  out.cols = w.shape(1);
  out.weight = referenceValues(w);
  if (auto it = weights.find(path + ".bias"); it != weights.end()) out.bias = referenceValues(it->second);
  return out;
}

inline Doubles referenceVector(const WeightMap& weights, const std::string& key) {
  return referenceValues(weights.at(key));
}

// Every array replaced by seeded uniform values; norm weights near 1, so
// that a missing or misplaced norm shows.
inline WeightMap perturbedWeights(const WeightMap& weights, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  WeightMap out;
  std::vector<std::string> keys;
  for (const auto& entry : weights) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    const auto& value = weights.at(key);
    const bool norm = key.find("norm") != std::string::npos;
    std::vector<float> v(value.size());
    for (auto& x : v) x = norm ? 1.0f + 0.6f * uniform(rng) : uniform(rng);
    out.emplace(key, mx::array(v.data(), value.shape(), mx::float32));
  }
  return out;
}

struct ReferenceLayer {
  ReferenceLinear q, k, v, o, gate, up, down;
  Doubles inputNorm, postNorm;
  Doubles qNorm, kNorm;  // empty: no per-head norm
  int rotaryDims = 0;    // 0: no rotation in this layer
  double rotaryScale = 1.0;      // angles times this
  Doubles inverseFrequencies;    // when set, used instead of base^(-2i / rotaryDims)
  double rotaryInputScale = 1.0;  // the rotated features multiplied by this first
  bool traditional = false;       // pairs (2i, 2i + 1) instead of (i, i + dims / 2)
};

struct ReferenceDecoder {
  int hidden = 0, vocab = 0, heads = 0, kvHeads = 0, headDim = 0;
  double eps = 1e-5, base = 10000.0;
  Doubles embed, finalNorm;
  std::optional<ReferenceLinear> head;  // absent: tied to the embedding
  std::vector<ReferenceLayer> layers;

  Doubles rmsNorm(const Doubles& x, const Doubles& w, size_t begin, size_t n) const {
    double ms = 0;
    for (size_t i = 0; i < n; ++i) ms += x[begin + i] * x[begin + i];
    const double inv = 1.0 / std::sqrt(ms / n + eps);
    Doubles y(n);
    for (size_t i = 0; i < n; ++i) y[i] = x[begin + i] * inv * w[i];
    return y;
  }
  Doubles rmsNorm(const Doubles& x, const Doubles& w) const { return rmsNorm(x, w, 0, x.size()); }

  void perHead(Doubles& x, int count, const Doubles& w) const {
    if (w.empty()) return;
    for (int h = 0; h < count; ++h) {
      auto y = rmsNorm(x, w, size_t(h) * headDim, headDim);
      std::copy(y.begin(), y.end(), x.begin() + size_t(h) * headDim);
    }
  }

  // Feature i pairs with i + dims / 2 (traditional: 2i with 2i + 1), all below dims.
  void rotate(Doubles& x, int count, int pos, const ReferenceLayer& layer) const {
    const int dims = layer.rotaryDims;
    if (dims == 0) return;
    for (int h = 0; h < count; ++h) {
      double* p = x.data() + size_t(h) * headDim;
      for (int i = 0; i < dims; ++i) p[i] *= layer.rotaryInputScale;
      for (int i = 0; i < dims / 2; ++i) {
        const double inv = layer.inverseFrequencies.empty() ? std::pow(base, -2.0 * i / dims)
                                                            : layer.inverseFrequencies[i];
        const double angle = pos * layer.rotaryScale * inv;
        const int first = layer.traditional ? 2 * i : i, second = layer.traditional ? 2 * i + 1 : i + dims / 2;
        const double a = p[first], b = p[second];
        p[first] = a * std::cos(angle) - b * std::sin(angle);
        p[second] = a * std::sin(angle) + b * std::cos(angle);
      }
    }
  }

  // Logits [L * vocab] of one sequence.
  Doubles logits(const std::vector<int>& ids) const {
    const int L = static_cast<int>(ids.size());
    std::vector<Doubles> hs(L);
    for (int t = 0; t < L; ++t) hs[t] = Doubles(embed.begin() + size_t(ids[t]) * hidden,
                                                 embed.begin() + size_t(ids[t] + 1) * hidden);
    for (const auto& layer : layers) {
      std::vector<Doubles> qs(L), ks(L), vs(L);
      for (int t = 0; t < L; ++t) {
        auto xn = rmsNorm(hs[t], layer.inputNorm);
        qs[t] = layer.q(xn);
        ks[t] = layer.k(xn);
        vs[t] = layer.v(xn);
        perHead(qs[t], heads, layer.qNorm);
        perHead(ks[t], kvHeads, layer.kNorm);
        rotate(qs[t], heads, t, layer);
        rotate(ks[t], kvHeads, t, layer);
      }
      for (int t = 0; t < L; ++t) {
        Doubles o(size_t(heads) * headDim, 0.0);
        for (int h = 0; h < heads; ++h) {
          const int kv = h / (heads / kvHeads);
          Doubles scores(t + 1);
          double top = -1e300;
          for (int s = 0; s <= t; ++s) {
            double dot = 0;
            for (int d = 0; d < headDim; ++d) dot += qs[t][h * headDim + d] * ks[s][kv * headDim + d];
            scores[s] = dot / std::sqrt(double(headDim));
            top = std::max(top, scores[s]);
          }
          double sum = 0;
          for (auto& s : scores) sum += (s = std::exp(s - top));
          for (int s = 0; s <= t; ++s)
            for (int d = 0; d < headDim; ++d) o[h * headDim + d] += scores[s] / sum * vs[s][kv * headDim + d];
        }
        auto r = layer.o(o);
        for (int i = 0; i < hidden; ++i) hs[t][i] += r[i];
        auto hn = rmsNorm(hs[t], layer.postNorm);
        auto g = layer.gate(hn), u = layer.up(hn);
        for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
        auto m = layer.down(g);
        for (int i = 0; i < hidden; ++i) hs[t][i] += m[i];
      }
    }
    Doubles out;
    for (int t = 0; t < L; ++t) {
      auto x = rmsNorm(hs[t], finalNorm);
      Doubles row;
      if (head) {
        row = (*head)(x);
      } else {
        row.assign(vocab, 0.0);
        for (int v = 0; v < vocab; ++v)
          for (int i = 0; i < hidden; ++i) row[v] += embed[size_t(v) * hidden + i] * x[i];
      }
      out.insert(out.end(), row.begin(), row.end());
    }
    return out;
  }
};

// The layers of a checkpoint with separate q/k/v and gate/up projections
// under model.layers.N (self_attn.*, mlp.*, the two layer norms).
inline ReferenceDecoder referenceFromStandardKeys(const WeightMap& w, int layers, int hidden, int vocab, int heads,
                                                  int kvHeads, int headDim, double eps, double base) {
  ReferenceDecoder r;
  r.hidden = hidden;
  r.vocab = vocab;
  r.heads = heads;
  r.kvHeads = kvHeads;
  r.headDim = headDim;
  r.eps = eps;
  r.base = base;
  r.embed = referenceVector(w, "model.embed_tokens.weight");
  r.finalNorm = referenceVector(w, "model.norm.weight");
  if (w.contains("lm_head.weight")) r.head = referenceLinear(w, "lm_head");
  for (int i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    ReferenceLayer l;
    if (w.contains(p + "self_attn.q_proj.weight")) {
      l.q = referenceLinear(w, p + "self_attn.q_proj");
      l.k = referenceLinear(w, p + "self_attn.k_proj");
      l.v = referenceLinear(w, p + "self_attn.v_proj");
    }
    l.o = referenceLinear(w, p + "self_attn.o_proj");
    if (w.contains(p + "mlp.gate_proj.weight")) {
      l.gate = referenceLinear(w, p + "mlp.gate_proj");
      l.up = referenceLinear(w, p + "mlp.up_proj");
    }
    l.down = referenceLinear(w, p + "mlp.down_proj");
    l.inputNorm = referenceVector(w, p + "input_layernorm.weight");
    l.postNorm = referenceVector(w, p + "post_attention_layernorm.weight");
    if (w.contains(p + "self_attn.q_norm.weight")) {
      l.qNorm = referenceVector(w, p + "self_attn.q_norm.weight");
      l.kNorm = referenceVector(w, p + "self_attn.k_norm.weight");
    }
    l.rotaryDims = headDim;
    r.layers.push_back(std::move(l));
  }
  return r;
}

// logits: [1, L, V] against the reference's [L * V].
inline void expectLogitsNear(const mx::array& logits, const Doubles& expected, double tolerance = 1e-4) {
  auto f = mx::astype(logits, mx::float32);
  f.eval();
  ASSERT_EQ(static_cast<size_t>(f.size()), expected.size());
  const float* got = f.data<float>();
  const int V = f.shape(-1);
  int failures = 0;
  for (size_t i = 0; i < expected.size() && failures < 5; ++i)
    if (!(std::abs(got[i] - expected[i]) <= tolerance)) {
      ADD_FAILURE() << "position " << i / V << " id " << i % V << ": " << got[i] << " vs " << expected[i];
      ++failures;
    }
}

// A batch of equal-length rows gives each row's logits of a run on its own.
inline void expectBatchRowsMatchSingle(LanguageModel& model, const std::vector<std::vector<int>>& rows,
                                       float tolerance = 1e-4f) {
  const int B = static_cast<int>(rows.size()), L = static_cast<int>(rows[0].size());
  std::vector<int> flat;
  for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  auto batch = model(mx::array(flat.data(), {B, L}, mx::int32), nullptr);
  for (int b = 0; b < B; ++b) {
    auto single = model(mx::array(rows[b].data(), {1, L}, mx::int32), nullptr);
    auto row = mx::slice(batch, {b, 0, 0}, {b + 1, L, batch.shape(2)});
    const float d = mx::max(mx::abs(mx::subtract(row, single))).item<float>();
    EXPECT_LT(d, tolerance) << "row " << b;
  }
}

}  // namespace orvane::testing
