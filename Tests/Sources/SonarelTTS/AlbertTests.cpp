/*
 * Compares the Albert encoder with a double-precision loop reference. The reference sums word,
 * position and type-0 embeddings, applies layer norm, projects to the hidden width, then applies
 * one shared layer once per hidden layer. The file also checks mask handling, and that the head
 * count must divide the hidden width.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Albert.h"
#include "Tests/Sources/SonarelTTS/KokoroReference.h"

namespace sonarel {
namespace {

using test::Tensor;

// Embedding width 6 differs from hidden width 8, so the embedding-to-hidden mapping is exercised,
// and 8 splits into 2 heads of 4.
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

using test::refAlbertLayer;
using test::refLayerNorm;
using test::refLinearRows;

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
  // The same group-0 layer parameters are used on all three passes, because the layer is shared.
  for (int i = 0; i < 3; ++i)
    h = refAlbertLayer(p, "encoder.albert_layer_groups.0.albert_layers.0.", h, 2, noMask);
  Tensor want({1, L, 8});
  for (int t = 0; t < L; ++t)
    for (int d = 0; d < 8; ++d) want.at(0, t, d) = h[t][d];

  auto [seq, pooled] = albert(ids);
  EXPECT_LT(test::maxAbsDiff(seq, want), 2e-4);
  EXPECT_EQ(pooled.shape(), (mx::Shape{1, 8}));
  // An all-ones mask must give the unmasked result to within 1e-6, so a kept position adds nothing
  // to its scores.
  auto [ones, unusedPooled] = albert(ids, mx::ones({1, L}, mx::float32));
  EXPECT_LT(test::maxAbsDiff(ones, want), 1e-6);
  // Every position masked moves every score alike: same weights, no NaN.
  auto [allMasked, unused2] = albert(ids, mx::zeros({1, L}, mx::float32));
  EXPECT_LT(test::maxAbsDiff(allMasked, want), 1e-3);
}

TEST(Albert, RefusesHeadsNotDividingWidth) {
  PLBertConfig c = tinyConfig();
  c.numAttentionHeads = 3;
  // Three heads do not divide the hidden width 8.
  EXPECT_THROW(Albert(c, 10), std::invalid_argument);
}

}  // namespace
}  // namespace sonarel
