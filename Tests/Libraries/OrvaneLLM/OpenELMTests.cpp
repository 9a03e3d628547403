/*
 * Tests for the OpenELM family: how its configuration is decoded and checked, how the model loads,
 * and how its output compares with a reference. Decoding derives per-layer query and key/value
 * head counts and feed-forward widths, and the tests probe makeDivisible rounding and the
 * configuration errors. The family harness builds random float and 4-bit models and checks that
 * cached decoding and chunked prefill match one full pass. A hand-written double-precision forward
 * pass must agree with the loaded model's logits to 2e-4.
 */
#include <gtest/gtest.h>

#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneLLM/LLMModelFactory.h"
#include "Libraries/OrvaneLLM/Models/OpenELM.h"
#include "Platform/JSON/Writer.h"
#include "Tests/Libraries/OrvaneLLM/DenseReference.h"
#include "Tests/Libraries/OrvaneLLM/FamilyHarness.h"

namespace orvane {
namespace {

using testing::FamilyCase;
using testing::FamilyScratch;

// Goes through the shared registry under the "openelm" key, so the harness and loadFamily build
// models the same way production code does.
std::shared_ptr<LanguageModel> createOpenELM(const std::string& config) {
  return LLMTypeRegistry::shared().createModel(config, "openelm");
}

// Three layers of 4, 8 and 8 query heads (1, 2, 2 key/value heads), widths
// 64, 192 and 256: every input width fits 64-wide quantization groups.
const std::string kTinyConfig =
    R"({"model_type": "openelm", "head_dim": 8, "num_transformer_layers": 3, "model_dim": 64,
        "vocab_size": 96, "ffn_dim_divisor": 64})";
// Turning off qk normalization and input/output sharing gives a model with its own lmHead and no
// qNorm, which the family test checks against kTinyConfig.
const std::string kUnsharedConfig =
    R"({"model_type": "openelm", "head_dim": 8, "num_transformer_layers": 3, "model_dim": 64,
        "vocab_size": 96, "ffn_dim_divisor": 64, "normalize_qk_projections": false,
        "share_input_output_layers": false})";

// Every id stays below vocab_size 96, and the 11 tokens are enough to split into chunks of 3 and
// 4.
const std::vector<int> kPrompt = {3, 17, 42, 5, 88, 1, 64, 23, 9, 70, 31};

TEST(OpenElmConfiguration, DerivesPerLayerSizes) {
  auto c = OpenElmConfiguration::decode(
      R"({"model_type": "openelm", "head_dim": 64, "num_transformer_layers": 16, "model_dim": 1280,
          "vocab_size": 32000, "ffn_dim_divisor": 256, "ffn_multipliers": [9, 9], "ffn_with_glu": false})");
  std::vector<int> heads, kv;
  for (int i = 0; i < 16; ++i) {
    // Layers 0–4 get 12 query heads, 5–11 get 16 and 12–15 get 20, and each layer's key/value
    // count is a quarter of its query count.
    heads.push_back(i < 5 ? 12 : i < 12 ? 16 : 20);
    kv.push_back(heads.back() / 4);
  }
  EXPECT_EQ(c.numQueryHeads, heads);
  EXPECT_EQ(c.kvHeads, kv);
  // Each width is makeDivisible(multiplier × 1280, 256). Layer 0: 0.5 × 1280 = 640 rounds to 768.
  // Layer 1: 0.73 × 1280 = 934.4 rounds to 1024. Layer 15: 4.0 × 1280 = 5120 is already a multiple
  // of 256.
  const std::vector<int> widths = {768,  1024, 1280, 1536, 1792, 2048, 2560, 2816,
                                   3072, 3328, 3584, 3840, 4352, 4608, 4864, 5120};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(c.ffnWidth(i), widths[i]) << "layer " << i;
  // The list runs linearly from 0.5 to 1.0 with values rounded to two decimals, so 0.5 + 0.5/15 =
  // 0.5333 appears as 0.53. It is compared exactly because the rounded values equal the float
  // literals.
  EXPECT_EQ(openElmMultipliers(0.5f, 1.0f, 16),
            (std::vector<float>{0.5f, 0.53f, 0.57f, 0.6f, 0.63f, 0.67f, 0.7f, 0.73f, 0.77f, 0.8f, 0.83f, 0.87f, 0.9f,
                                0.93f, 0.97f, 1.0f}));
  EXPECT_FLOAT_EQ(c.ffnMultipliers.front(), 0.5f);  // the checkpoint's list is not read
  EXPECT_FLOAT_EQ(c.ffnMultipliers.back(), 4.0f);
  EXPECT_FALSE(c.ffnWithGlu);

  // One multiplier per layer for every layer count, the ends exact.
  for (int k : {1, 2, 3, 7, 100, 1024, 1500, 4096}) {
    auto m = openElmMultipliers(0.5f, 4.0f, k);
    ASSERT_EQ(m.size(), size_t(k)) << k;
    EXPECT_FLOAT_EQ(m.front(), 0.5f);
    if (k > 1) {
      EXPECT_FLOAT_EQ(m.back(), 4.0f);
    }
  }
  // Zero layers gives an empty list rather than an error.
  EXPECT_TRUE(openElmMultipliers(0.5f, 4.0f, 0).empty());

  auto one = OpenElmConfiguration::decode(
      R"({"model_type": "openelm", "head_dim": 64, "num_transformer_layers": 1, "model_dim": 1280,
          "vocab_size": 8, "ffn_dim_divisor": 256})");
  EXPECT_EQ(one.ffnMultipliers, std::vector<float>{0.5f});
  EXPECT_EQ(one.numQueryHeads, std::vector<int>{12});  // makeDivisible(640, 256) = 768

  // Encoding writes the derived list back; decoding it again derives the same sizes.
  auto text = platform::json::write(c.encode());
  // The written list starts 0.5, 0.73, 0.97, 1.2, which is steps of 3.5 / 15 rounded to two
  // decimals. The [9, 9] from the input is not echoed back.
  EXPECT_NE(text.find("\"ffn_multipliers\":[0.5,0.73,0.97,1.2"), std::string::npos) << text;
  auto again = OpenElmConfiguration::decode(text);
  EXPECT_EQ(again.numQueryHeads, c.numQueryHeads);
  EXPECT_EQ(again.ffnMultipliers, c.ffnMultipliers);
}

TEST(OpenElmConfiguration, MakeDivisibleRoundsToTheNearestMultipleNeverFarBelow) {
  struct Case {
    float v;
    int divisor;
    std::optional<float> minimum;
    int expected;
  };
  const std::vector<Case> cases = {
      {640, 256, std::nullopt, 768},  // 640 rounds to 768 (two and a half steps round up)
      {100, 64, std::nullopt, 128},   // 64 is below 0.9 * 100: one step up
      {10, 64, std::nullopt, 64},     // never below the divisor
      {10, 8, 32.0f, 32},             // nor below the minimum
      {1000, 8, std::nullopt, 1000},
  };
  // 100 becomes 128 and 1000 stays 1000 because it is already 125 × 8. A minimum of 32 lifts 10
  // past both 8 and its nearest multiple.
  for (const auto& c : cases) EXPECT_EQ(makeDivisible(c.v, c.divisor, c.minimum), c.expected) << c.v;
  // A zero divisor is refused. So is a value whose result would not fit in an int.
  EXPECT_THROW(makeDivisible(10, 0), std::invalid_argument);
  EXPECT_THROW(makeDivisible(3e10f, 8), std::invalid_argument);
}

TEST(OpenElmConfiguration, RefusesSizesNoLayerHas) {
  struct Case {
    std::string fields;
    std::string message;
  };
  // modelDim is 64-bit so the builder can also write a 3000000000 width, which is then rejected at
  // decoding rather than by the range checks.
  auto config = [](int headDim, int layers, std::int64_t modelDim, int vocab, int divisor) {
    return R"({"model_type": "openelm", "head_dim": )" + std::to_string(headDim) +
           R"(, "num_transformer_layers": )" + std::to_string(layers) + R"(, "model_dim": )" +
           std::to_string(modelDim) + R"(, "vocab_size": )" + std::to_string(vocab) + R"(, "ffn_dim_divisor": )" +
           std::to_string(divisor) + "}";
  };
  // A head_dim of 7 fails because the rotary dimension equals the whole head, and 7 is odd. The
  // two huge sizes pass their own lower bounds and fail only when multiplied into a layer size.
  const std::vector<Case> cases = {
      {config(0, 2, 64, 96, 64), "head_dim must be at least 1, got 0."},
      {config(8, 2, 64, 96, 0), "ffn_dim_divisor must be at least 1, got 0."},
      {config(8, -1, 64, 96, 64), "num_transformer_layers must be at least 0, got -1."},
      {config(8, 2000000000, 64, 96, 64), "num_transformer_layers must be at most 4096, got 2000000000."},
      {config(8, 2, 64, 0, 64), "vocab_size must be at least 1, got 0."},
      {config(8, 2, 0, 96, 64), "model_dim must be at least 1, got 0."},
      {config(7, 2, 64, 96, 64),
       "the rotary dimension must be a positive even count of at most the head dimension 7, got 7."},
      {config(1 << 30, 2, 64, 96, 64), "head_dim gives a layer size beyond the int range."},
      {config(8, 2, 2000000000, 96, 64), "model_dim gives a layer size beyond the int range."},
  };
  // Every case must throw ModelFactoryError of kind invalidConfiguration, with the message
  // prefixed by the factory and configuration names.
  for (const auto& c : cases) {
    try {
      LLMTypeRegistry::shared().createModel(c.fields, "openelm");
      ADD_FAILURE() << "accepted: " << c.fields;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
      EXPECT_EQ(std::string(e.what()), "Invalid model configuration: OpenElmConfiguration: " + c.message);
    }
  }
  // A width beyond 32 bits fails decoding.
  EXPECT_THROW(OpenElmConfiguration::decode(config(8, 2, 3000000000LL, 96, 64)), DecodingError);
  // No layers is a model (embedding, norm, head); a missing key fails decoding.
  EXPECT_NO_THROW(LLMTypeRegistry::shared().createModel(config(8, 0, 64, 96, 64), "openelm"));
  EXPECT_THROW(OpenElmConfiguration::decode(R"({"model_type": "openelm", "head_dim": 8})"), DecodingError);
  // A hand-made record whose per-layer lists miss a layer is refused by the model.
  auto c = OpenElmConfiguration::decode(kTinyConfig);
  // After this the record lists 2 query-head counts for 3 layers. Building the model directly
  // skips decode, so the model's own constructor must refuse it.
  c.numQueryHeads.pop_back();
  EXPECT_THROW(OpenELMModel model(c), ModelFactoryError);
}

// The parameter pairs a configuration with an optional bit width; an empty width keeps the model
// in float.
class OpenELMFamily : public ::testing::TestWithParam<std::tuple<std::string, std::optional<int>>> {};

TEST_P(OpenELMFamily, LoadsStrictlyAndDecodesLikeTheFullPass) {
  const auto& [config, bits] = GetParam();
  FamilyScratch scratch;
  auto model = testing::randomFamilyModel(scratch, FamilyCase{config, createOpenELM}, bits);
  auto* openelm = dynamic_cast<OpenELMModel*>(model.get());
  ASSERT_TRUE(openelm);
  // kTinyConfig keeps the defaults, which tie the head to the embedding and normalize q and k.
  // kUnsharedConfig turns both off, so exactly one of lmHead and qNorm exists in each model.
  const bool shared = config == kTinyConfig;
  EXPECT_EQ(static_cast<bool>(openelm->lmHead), !shared);
  EXPECT_EQ(static_cast<bool>(openelm->transformer->layers[0]->attn->qNorm), shared);
  // qkv_proj, proj_1, proj_2 per layer, out_proj of layers 1 and 2, the embedding, an unshared head.
  EXPECT_EQ(testing::quantizedModuleCount(*model), bits ? 3 * 3 + 2 + 1 + (shared ? 0 : 1) : 0);
  testing::expectCachedDecodeMatchesFull(*model, kPrompt, 4);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 3, PrefillParameters::Chunking::balanced);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 4, PrefillParameters::Chunking::remainder);

  // Each layer's cache holds that layer's own key/value heads.
  auto cache = model->newCache(std::nullopt);
  ASSERT_EQ(cache.size(), 3u);
  (*model)(testing::tokenRow({1, 2, 3}), &cache);
  const std::vector<int> kv = {1, 2, 2};
  // Dimension 1 of a layer's first state array is its key/value head count. Layer 0 holds 1 head
  // while layers 1 and 2 hold 2.
  for (size_t i = 0; i < cache.size(); ++i) EXPECT_EQ(cache[i]->state()[0].shape(1), kv[i]) << "layer " << i;
  // With one cache fewer than the number of layers, the forward pass must throw instead of running
  // some layers uncached.
  cache.pop_back();
  EXPECT_THROW((*model)(testing::tokenRow({1, 2}), &cache), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(FloatAndQuantized, OpenELMFamily,
                         ::testing::Values(std::make_tuple(kTinyConfig, std::optional<int>()),
                                           std::make_tuple(kTinyConfig, std::optional<int>(4)),
                                           std::make_tuple(kUnsharedConfig, std::optional<int>()),
                                           std::make_tuple(kUnsharedConfig, std::optional<int>(4))));

TEST(OpenELMModel, KeepsEveryCheckpointTensorAndNamesAMissingOne) {
  OpenELMModel model(OpenElmConfiguration::decode(kTinyConfig));
  WeightMap extra{{"lm_head.weight", mx::zeros({96, 64}, mx::float32)}};
  // sanitize returns its input unchanged here. The lm_head entry survives even though this
  // configuration ties the head to the embedding.
  EXPECT_EQ(model.sanitize(extra).size(), 1u);  // nothing is dropped, not even a tied head

  FamilyScratch scratch;
  auto weights = testing::randomWeights(model);
  // Removing the last layer's k_norm weight leaves a checkpoint that is complete except for one
  // key. A strict load must throw UpdateError carrying exactly that key.
  weights.erase("transformer.layers.2.attn.k_norm.weight");
  testing::writeCheckpoint(scratch.path(), kTinyConfig, weights);
  try {
    testing::loadFamily(scratch.path(), createOpenELM);
    ADD_FAILURE() << "a missing weight loaded";
  } catch (const mx::nn::UpdateError& e) {
    EXPECT_EQ(e.key(), "transformer.layers.2.attn.k_norm.weight");
  }
}

// Two layers of different head counts (4 query heads on one key/value head,
// then 8 on 2) and widths (16, then 128), computed in double from the
// formulas: per-head query/key RMS norms, rotary halves, fused qkv and gate/up
// projections split in order, a shared output head.
TEST(OpenELMModel, MatchesDoublePrecisionReference) {
  using namespace testing::reference;
  // D is the model width, E the head dimension and V the vocabulary size; they match config below.
  constexpr int D = 32, E = 4, V = 13;
  constexpr double eps = 1e-6, theta = 10000.0;
  const std::string config =
      R"({"model_type": "openelm", "head_dim": 4, "num_transformer_layers": 2, "model_dim": 32,
          "vocab_size": 13, "ffn_dim_divisor": 8})";
  auto parsed = OpenElmConfiguration::decode(config);
  ASSERT_EQ(parsed.numQueryHeads, (std::vector<int>{4, 8}));
  ASSERT_EQ(parsed.kvHeads, (std::vector<int>{1, 2}));
  ASSERT_EQ(parsed.ffnWidth(0), 16);
  ASSERT_EQ(parsed.ffnWidth(1), 128);

  struct Layer {
    int H, G, I;
    Floats qkv, out, qn, kn, p1, p2, an, fn;
  };
  Filler fill(11, 0.5f);
  std::vector<Layer> layers;
  WeightMap weights;
  auto emb = fill(V * D), nf = fill(D, 1);
  weights.emplace("transformer.token_embeddings.weight", toArray(emb, {V, D}));
  weights.emplace("transformer.norm.weight", toArray(nf, {D}));
  for (int n = 0; n < 2; ++n) {
    Layer l{parsed.numQueryHeads[n], parsed.kvHeads[n], parsed.ffnWidth(n), {}, {}, {}, {}, {}, {}, {}, {}};
    // The fused projection stacks q, k and v rows. Layer 0 has (4 + 2 × 1) × 4 = 24 rows and layer
    // 1 has (8 + 2 × 2) × 4 = 48.
    const int rows = (l.H + 2 * l.G) * E;
    l.qkv = fill(rows * D);
    l.out = fill(D * l.H * E);
    l.qn = fill(E, 1);
    l.kn = fill(E, 1);
    l.p1 = fill(2 * l.I * D, 0);
    l.p2 = fill(D * l.I);
    l.an = fill(D, 1);
    l.fn = fill(D, 1);
    const std::string p = "transformer.layers." + std::to_string(n) + ".";
    weights.emplace(p + "attn.qkv_proj.weight", toArray(l.qkv, {rows, D}));
    weights.emplace(p + "attn.out_proj.weight", toArray(l.out, {D, l.H * E}));
    weights.emplace(p + "attn.q_norm.weight", toArray(l.qn, {E}));
    weights.emplace(p + "attn.k_norm.weight", toArray(l.kn, {E}));
    weights.emplace(p + "ffn.proj_1.weight", toArray(l.p1, {2 * l.I, D}));
    weights.emplace(p + "ffn.proj_2.weight", toArray(l.p2, {D, l.I}));
    weights.emplace(p + "attn_norm.weight", toArray(l.an, {D}));
    weights.emplace(p + "ffn_norm.weight", toArray(l.fn, {D}));
    layers.push_back(std::move(l));
  }
  FamilyScratch scratch;
  testing::writeCheckpoint(scratch.path(), config, weights);
  auto model = testing::loadFamily(scratch.path(), createOpenELM);

  const std::vector<int> ids = {4, 1, 9, 4, 0, 12, 7};
  const int L = int(ids.size());
  std::vector<Vec> hs(L);
  for (int t = 0; t < L; ++t) hs[t] = row(emb, ids[t], D);
  for (const auto& l : layers) {
    std::vector<Vec> qs(L), ks(L), vs(L);
    for (int t = 0; t < L; ++t) {
      // The qkv output is split in order: the first H·E values are q, the next G·E are k, and the
      // rest are v.
      auto qkv = matvec(l.qkv, (l.H + 2 * l.G) * E, D, rmsNorm(hs[t], l.an, eps));
      qs[t] = Vec(qkv.begin(), qkv.begin() + l.H * E);
      ks[t] = Vec(qkv.begin() + l.H * E, qkv.begin() + (l.H + l.G) * E);
      vs[t] = Vec(qkv.begin() + (l.H + l.G) * E, qkv.end());
      // Each head's q and k slices are RMS-normalized on their own E values before rotation. This
      // is the order the model must follow.
      for (int h = 0; h < l.H; ++h) rmsNormInPlace(qs[t], size_t(h) * E, E, l.qn, eps);
      for (int g = 0; g < l.G; ++g) rmsNormInPlace(ks[t], size_t(g) * E, E, l.kn, eps);
      // The whole head dimension E is rotated, at position t, because the prompt starts at
      // position 0 with no cache.
      rope(qs[t], l.H, E, E, t, theta);
      rope(ks[t], l.G, E, E, t, theta);
    }
    // With E = 4 the attention scale is 1/√4 = 0.5.
    auto att = causalAttention(qs, ks, vs, l.H, l.G, E, 1.0 / std::sqrt(double(E)));
    for (int t = 0; t < L; ++t) {
      hs[t] = add(hs[t], matvec(l.out, D, l.H * E, att[t]));
      auto y = matvec(l.p1, 2 * l.I, D, rmsNorm(hs[t], l.fn, eps));
      Vec act(l.I);
      for (int i = 0; i < l.I; ++i) act[i] = silu(y[i]) * y[l.I + i];
      hs[t] = add(hs[t], matvec(l.p2, D, l.I, act));
    }
  }
  // Passing nullptr as the cache runs a single full pass over all seven tokens.
  auto logits = mx::astype((*model)(testing::tokenRow(ids), nullptr), mx::float32);
  ASSERT_EQ(logits.shape(), (mx::Shape{1, L, V}));
  const float* got = logits.data<float>();
  for (int t = 0; t < L; ++t) {
    // With a shared head, the logits are the embedding matrix times the final RMS-normalized
    // state.
    auto expected = matvec(emb, V, D, rmsNorm(hs[t], nf, eps));
    for (int v = 0; v < V; ++v) EXPECT_NEAR(got[t * V + v], expected[v], 2e-4) << "position " << t << " id " << v;
  }
}

}  // namespace
}  // namespace orvane
