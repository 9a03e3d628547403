#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Albert.h"
#include "Tests/Sources/SonarelTTS/Reference.h"

namespace sonarel {
namespace {

using test::Tensor;

PLBertConfig tinyConfig() {
  PLBertConfig c;
  c.numHiddenLayers = 3;
  c.numAttentionHeads = 2;
  c.hiddenSize = 8;
  c.intermediateSize = 12;
  c.maxPositionEmbeddings = 16;
  c.embeddingSize = 6;
  c.layerNormEps = 1e-12f;
  return c;
}

// h: [L, D] rows; post-norm layer with weight and bias.
void refLayerNorm(std::vector<std::vector<double>>& h, const Tensor& w, const Tensor& b, double eps) {
  for (auto& row : h) {
    double mu = 0, var = 0;
    for (double v : row) mu += v / row.size();
    for (double v : row) var += (v - mu) * (v - mu) / row.size();
    for (size_t i = 0; i < row.size(); ++i) row[i] = (row[i] - mu) / std::sqrt(var + eps) * w.v[i] + b.v[i];
  }
}

std::vector<std::vector<double>> refLinearRows(const std::vector<std::vector<double>>& x, const Tensor& w,
                                               const Tensor& b) {
  std::vector<std::vector<double>> y(x.size(), std::vector<double>(w.shape[0]));
  for (size_t t = 0; t < x.size(); ++t)
    for (int o = 0; o < w.shape[0]; ++o) {
      double a = b.v[o];
      for (int i = 0; i < w.shape[1]; ++i) a += w.at(o, i) * x[t][i];
      y[t][o] = a;
    }
  return y;
}

// One layer: post-norm self-attention, then tanh-GELU feed-forward, post-norm.
std::vector<std::vector<double>> refAlbertLayer(std::map<std::string, Tensor>& p, const std::string& P,
                                                const std::vector<std::vector<double>>& h, int heads,
                                                const std::vector<double>& maskAdd) {
  const size_t L = h.size(), D = h[0].size(), hs = D / heads;
  auto q = refLinearRows(h, p[P + "attention.query.weight"], p[P + "attention.query.bias"]);
  auto k = refLinearRows(h, p[P + "attention.key.weight"], p[P + "attention.key.bias"]);
  auto v = refLinearRows(h, p[P + "attention.value.weight"], p[P + "attention.value.bias"]);
  std::vector<std::vector<double>> ctx(L, std::vector<double>(D, 0.0));
  for (int hd = 0; hd < heads; ++hd)
    for (size_t i = 0; i < L; ++i) {
      std::vector<double> s(L);
      double mx = -1e300;
      for (size_t j = 0; j < L; ++j) {
        double a = 0;
        for (size_t d = 0; d < hs; ++d) a += q[i][hd * hs + d] * k[j][hd * hs + d];
        s[j] = a / std::sqrt(double(hs)) + maskAdd[j];
        mx = std::max(mx, s[j]);
      }
      double z = 0;
      for (double& x : s) z += (x = std::exp(x - mx));
      for (size_t j = 0; j < L; ++j)
        for (size_t d = 0; d < hs; ++d) ctx[i][hd * hs + d] += s[j] / z * v[j][hd * hs + d];
    }
  auto a = refLinearRows(ctx, p[P + "attention.dense.weight"], p[P + "attention.dense.bias"]);
  for (size_t t = 0; t < L; ++t)
    for (size_t d = 0; d < D; ++d) a[t][d] += h[t][d];
  refLayerNorm(a, p[P + "attention.LayerNorm.weight"], p[P + "attention.LayerNorm.bias"], 1e-12);
  auto f = refLinearRows(a, p[P + "ffn.weight"], p[P + "ffn.bias"]);
  for (auto& row : f)
    for (double& x : row) x = 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
  auto out = refLinearRows(f, p[P + "ffn_output.weight"], p[P + "ffn_output.bias"]);
  for (size_t t = 0; t < L; ++t)
    for (size_t d = 0; d < D; ++d) out[t][d] += a[t][d];
  refLayerNorm(out, p[P + "full_layer_layer_norm.weight"], p[P + "full_layer_layer_norm.bias"], 1e-12);
  return out;
}

TEST(Albert, SharedLayerMatchesLoopAndMaskIsAdditive) {
  const PLBertConfig c = tinyConfig();
  Albert albert(c, 10);
  albert.train(false);
  auto p = test::randomize(albert);
  const int L = 5;
  const mx::array ids = mx::array({1, 4, 9, 0, 3}, {1, L}, mx::int32);
  const std::vector<int> idv = {1, 4, 9, 0, 3};

  // Embeddings: word + position + type 0, layer norm, then the mapping.
  std::vector<std::vector<double>> e(L, std::vector<double>(6));
  for (int t = 0; t < L; ++t)
    for (int d = 0; d < 6; ++d)
      e[t][d] = p["embeddings.word_embeddings.weight"].at(idv[t], d) +
                p["embeddings.position_embeddings.weight"].at(t, d) +
                p["embeddings.token_type_embeddings.weight"].at(0, d);
  refLayerNorm(e, p["embeddings.LayerNorm.weight"], p["embeddings.LayerNorm.bias"], 1e-12);
  auto h = refLinearRows(e, p["encoder.embedding_hidden_mapping_in.weight"],
                         p["encoder.embedding_hidden_mapping_in.bias"]);
  const std::vector<double> noMask(L, 0.0);
  for (int i = 0; i < 3; ++i)
    h = refAlbertLayer(p, "encoder.albert_layer_groups.0.albert_layers.0.", h, 2, noMask);
  Tensor want({1, L, 8});
  for (int t = 0; t < L; ++t)
    for (int d = 0; d < 8; ++d) want.at(0, t, d) = h[t][d];

  auto [seq, pooled] = albert(ids);
  EXPECT_LT(test::maxAbsDiff(seq, want), 2e-4);
  EXPECT_EQ(pooled.shape(), (mx::Shape{1, 8}));
  auto [ones, unusedPooled] = albert(ids, mx::ones({1, L}, mx::float32));
  EXPECT_LT(test::maxAbsDiff(ones, want), 1e-6);
  // Every position masked moves every score alike: same weights, no NaN.
  auto [allMasked, unused2] = albert(ids, mx::zeros({1, L}, mx::float32));
  EXPECT_LT(test::maxAbsDiff(allMasked, want), 1e-3);
}

TEST(Albert, RefusesHeadsNotDividingWidth) {
  PLBertConfig c = tinyConfig();
  c.numAttentionHeads = 3;
  EXPECT_THROW(Albert(c, 10), std::invalid_argument);
}

}  // namespace
}  // namespace sonarel
