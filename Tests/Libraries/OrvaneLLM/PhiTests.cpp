/*
 * Tests the Phi family as built through the shared model registry. The first tests cover
 * configuration decoding, defaults, the rotary width and the exact refusal messages. Later tests
 * write weights into a FamilyScratch directory and load them back through the harness, in float,
 * 4-bit quantized and half-precision form. The last test recomputes the parallel block in double
 * precision: one input layer norm feeds both attention and the MLP, and their outputs are added to
 * the residual.
 */
#include <gtest/gtest.h>

#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneLLM/LLMModelFactory.h"
#include "Libraries/OrvaneLLM/Models/Phi.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/JSON/Writer.h"
#include "Tests/Libraries/OrvaneLLM/DenseReference.h"
#include "Tests/Libraries/OrvaneLLM/FamilyHarness.h"

namespace orvane {
namespace {

using testing::FamilyCase;
using testing::FamilyScratch;

// Builds through the registry under the type name "phi" rather than constructing PhiModel
// directly, so registry lookup and the checks that raise ModelFactoryError are exercised too.
std::shared_ptr<LanguageModel> createPhi(const std::string& config) {
  return LLMTypeRegistry::shared().createModel(config, "phi");
}

// Hidden 64 over 4 heads gives a head width of 16, and factor 0.5 rotates 8 of those 16 features;
// the 4 query heads share 2 key/value heads.
const std::string kTinyConfig =
    R"({"model_type": "phi", "max_position_embeddings": 2048, "vocab_size": 96, "hidden_size": 64,
        "num_attention_heads": 4, "num_key_value_heads": 2, "num_hidden_layers": 2,
        "partial_rotary_factor": 0.5, "intermediate_size": 128, "layer_norm_eps": 1e-5})";

// Eleven ids, all below vocab_size 96; 11 is not a multiple of the chunk sizes 3 and 4 used below,
// so the last chunk is shorter.
const std::vector<int> kPrompt = {3, 17, 42, 5, 88, 1, 64, 23, 9, 70, 31};

// Supplies the keys the default and refusal tests never vary; fields must not end with a comma
// because the closing brace is appended directly after them.
std::string phiConfig(const std::string& fields) {
  return R"({"max_position_embeddings": 64, "vocab_size": 16, "num_hidden_layers": 1, "intermediate_size": 8,
             "layer_norm_eps": 1e-5, )" +
         fields + "}";
}

TEST(PhiConfiguration, DefaultsAndRotaryWidth) {
  // Hidden 160 over 2 heads gives a head width of 80, and 0.4 of 80 is 32 rotary features;
  // num_key_value_heads and rope_theta are absent, so their defaults are what gets checked.
  auto c = PhiConfiguration::decode(
      phiConfig(R"("hidden_size": 160, "num_attention_heads": 2, "partial_rotary_factor": 0.4)"));
  // With no num_key_value_heads, the key/value head count equals the query head count, 2.
  EXPECT_EQ(c.kvHeads, 2);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_EQ(c.headDimensions(), 80);
  EXPECT_EQ(c.rotaryDimensions(), 32);
  // 0.5 of 65 truncates to 32.
  EXPECT_EQ(PhiConfiguration::decode(
                phiConfig(R"("hidden_size": 65, "num_attention_heads": 1, "partial_rotary_factor": 0.5)"))
                .rotaryDimensions(),
            32);
  // Builds the model from the decoded configuration directly so the first layer's rotary layer can
  // be inspected.
  PhiModel model(c);
  auto* rope = dynamic_cast<StandardRoPE*>(model.model->layers[0]->selfAttention->rope.get());
  ASSERT_TRUE(rope);
  EXPECT_EQ(rope->dims(), 32);
  EXPECT_FALSE(rope->traditional());
  ASSERT_TRUE(model.lmHead);
  EXPECT_EQ(model.kvHeads(), std::vector<int>{2});
  // Key and value projections are as wide as the queries without num_key_value_heads.
  EXPECT_EQ(model.model->layers[0]->selfAttention->wk->weight().shape(), (mx::Shape{160, 160}));

  // Encoding to JSON text and decoding again must keep the position limit, the fractional rotary
  // factor and the key/value head count.
  auto again = PhiConfiguration::decode(platform::json::write(c.encode()));
  EXPECT_EQ(again.maxPositionalEmbeddings, 64);
  EXPECT_FLOAT_EQ(again.partialRotaryFactor, 0.4f);
  EXPECT_EQ(again.kvHeads, 2);
}

TEST(PhiConfiguration, RefusesConfigurationsNoModelHas) {
  struct Case {
    std::string fields;
    std::string message;
  };
  // A valid hidden size and rotary factor, so the first four cases fail only on their head counts.
  const std::string base = R"("hidden_size": 64, "partial_rotary_factor": 0.5, )";
  // Worked widths: 64 over 5 heads does not divide; 40 over 4 gives a head width of 10, and 0.3 of
  // that is 3, which is odd; factor 0.0 gives 0 rotary features; 1.5 and NaN get the range message
  // instead of the width message.
  const std::vector<Case> cases = {
      {base + R"("num_attention_heads": 0)", "num_attention_heads must be at least 1, got 0."},
      {base + R"("num_attention_heads": 5)", "hidden_size must be divisible by num_heads"},
      {base + R"("num_attention_heads": 4, "num_key_value_heads": 3)",
       "num_attention_heads (4) must be a multiple of num_key_value_heads (3)."},
      {base + R"("num_attention_heads": 4, "num_key_value_heads": 0)", "num_key_value_heads must be at least 1, got 0."},
      {R"("hidden_size": 40, "num_attention_heads": 4, "partial_rotary_factor": 0.3)",
       "the rotary dimension must be a positive even count of at most the head dimension 10, got 3."},
      {R"("hidden_size": 64, "num_attention_heads": 4, "partial_rotary_factor": 0.0)",
       "the rotary dimension must be a positive even count of at most the head dimension 16, got 0."},
      {R"("hidden_size": 64, "num_attention_heads": 4, "partial_rotary_factor": 1.5)",
       "partial_rotary_factor must lie between 0 and 1."},
      {R"("hidden_size": 64, "num_attention_heads": 4, "partial_rotary_factor": NaN)",
       "partial_rotary_factor must lie between 0 and 1."},
      {R"("hidden_size": 0, "num_attention_heads": 4, "partial_rotary_factor": 0.5)", "hidden_size must be at least 1, got 0."},
  };
  // Each case must throw ModelFactoryError of kind invalidConfiguration, with the exact message
  // prefixed by the class name; a case that builds is reported, and the loop goes on.
  for (const auto& c : cases) {
    try {
      createPhi(phiConfig(c.fields));
      ADD_FAILURE() << "accepted: " << c.fields;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
      EXPECT_EQ(std::string(e.what()), "Invalid model configuration: PhiConfiguration: " + c.message) << c.fields;
    }
  }
  // These cases change keys that phiConfig fixes, so the JSON is assembled by hand, and each
  // fields string carries its own closing brace.
  const std::string sizes = R"("hidden_size": 64, "num_attention_heads": 4, "partial_rotary_factor": 0.5, )";
  for (const auto& [fields, message] : std::vector<std::pair<std::string, std::string>>{
           {R"("max_position_embeddings": 64, "vocab_size": 0, "num_hidden_layers": 1, "intermediate_size": 8,
               "layer_norm_eps": 1e-5})",
            "vocab_size must be at least 1, got 0."},
           {R"("max_position_embeddings": 64, "vocab_size": 16, "num_hidden_layers": -2, "intermediate_size": 8,
               "layer_norm_eps": 1e-5})",
            "num_hidden_layers must be at least 0, got -2."}}) {
    try {
      createPhi("{" + sizes + fields);
      ADD_FAILURE() << "accepted: " << fields;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid model configuration: PhiConfiguration: " + message);
    }
  }
  // Omitting partial_rotary_factor is a decoding error rather than a configuration refusal, so the
  // key has no default here.
  EXPECT_THROW(createPhi(phiConfig(R"("hidden_size": 64, "num_attention_heads": 4)")), DecodingError);
}

// The parameter is the quantization bit width, or nullopt for unquantized weights.
class PhiFamily : public ::testing::TestWithParam<std::optional<int>> {};

TEST_P(PhiFamily, LoadsStrictlyAndDecodesLikeTheFullPass) {
  const auto bits = GetParam();
  FamilyScratch scratch;
  auto model = testing::randomFamilyModel(scratch, FamilyCase{kTinyConfig, createPhi}, bits);
  ASSERT_TRUE(dynamic_cast<PhiModel*>(model.get()));
  // Six biased projections per layer, the embedding and the biased head.
  EXPECT_EQ(testing::quantizedModuleCount(*model), bits ? 2 * 6 + 2 : 0);
  // Cached decoding and both chunking modes are each compared against one uncached pass over the
  // same prompt.
  testing::expectCachedDecodeMatchesFull(*model, kPrompt, 4);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 3, PrefillParameters::Chunking::balanced);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 4, PrefillParameters::Chunking::remainder);
  // With its last entry removed, the cache no longer has one entry per layer, and the call must
  // throw invalid_argument.
  auto cache = model->newCache(std::nullopt);
  cache.pop_back();
  EXPECT_THROW((*model)(testing::tokenRow({1, 2}), &cache), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(FloatAndQuantized, PhiFamily, ::testing::Values(std::nullopt, std::optional<int>(4)));

TEST(PhiModel, HalfPrecisionWeightsGiveHalfPrecisionOutputCloseToFloat) {
  FamilyScratch scratch;
  auto source = createPhi(kTinyConfig);
  auto weights = testing::randomWeights(*source);
  WeightMap half;
  // Every weight is cast to float16 before writing, so the loaded model holds only half-precision
  // parameters.
  for (const auto& [key, value] : weights) half.emplace(key, mx::astype(value, mx::float16));
  testing::writeCheckpoint(scratch.path(), kTinyConfig, half);
  auto model16 = testing::loadFamily(scratch.path(), createPhi);
  EXPECT_EQ(model16->sanitize(half).size(), half.size());  // nothing is dropped
  // The float32 checkpoint overwrites the half one in the same scratch path, after model16 has
  // already loaded.
  testing::writeCheckpoint(scratch.path(), kTinyConfig, weights);
  auto model32 = testing::loadFamily(scratch.path(), createPhi);

  auto cache = model16->newCache(std::nullopt);
  auto logits16 = (*model16)(testing::tokenRow(kPrompt), &cache);
  EXPECT_EQ(logits16.dtype(), mx::float16);
  EXPECT_EQ(cache[0]->state()[0].dtype(), mx::float16);  // keys keep the weights' type
  // The half-precision logits may differ from the float32 pass by at most 0.05.
  EXPECT_LT(testing::maxAbsDifference(logits16, (*model32)(testing::tokenRow(kPrompt), nullptr)), 5e-2f);
}

// One parallel layer, hidden 16, two query heads of width 8 on one key/value
// head, half of each head rotated, computed in double: one layer norm feeding
// both branches, biased projections, tanh GELU, biased head.
TEST(PhiModel, MatchesDoublePrecisionReference) {
  using namespace testing::reference;
  // Hidden D, query heads H, key/value heads G, head width E = D/H = 8, rotary features R = E/2 =
  // 4, MLP width F and vocabulary V; these must agree with the JSON below.
  constexpr int D = 16, H = 2, G = 1, E = 8, R = 4, F = 24, V = 11;
  constexpr double eps = 1e-5, theta = 10000.0;
  const std::string config =
      R"({"model_type": "phi", "max_position_embeddings": 64, "vocab_size": 11, "hidden_size": 16, "num_attention_heads": 2,
          "num_key_value_heads": 1, "num_hidden_layers": 1, "partial_rotary_factor": 0.5,
          "intermediate_size": 24, "layer_norm_eps": 1e-5})";
  Filler fill(5, 0.5f);
  // Each vector is filled once and used both in the checkpoint and in the reference loop, so both
  // sides see identical numbers.
  auto emb = fill(V * D), Wq = fill(H * E * D), bq = fill(H * E), Wk = fill(G * E * D), bk = fill(G * E),
       Wv = fill(G * E * D), bv = fill(G * E), Wd = fill(D * H * E), bd = fill(D), W1 = fill(F * D), b1 = fill(F),
       W2 = fill(D * F), b2 = fill(D), lnw = fill(D, 1), lnb = fill(D), fw = fill(D, 1), fb = fill(D),
       Wh = fill(V * D), bh = fill(V);
  // Weights are stored as output rows by input columns; for example, q_proj is H*E = 16 by D = 16
  // and dense is D by H*E.
  WeightMap weights{{"model.embed_tokens.weight", toArray(emb, {V, D})},
                    {"model.layers.0.self_attn.q_proj.weight", toArray(Wq, {H * E, D})},
                    {"model.layers.0.self_attn.q_proj.bias", toArray(bq, {H * E})},
                    {"model.layers.0.self_attn.k_proj.weight", toArray(Wk, {G * E, D})},
                    {"model.layers.0.self_attn.k_proj.bias", toArray(bk, {G * E})},
                    {"model.layers.0.self_attn.v_proj.weight", toArray(Wv, {G * E, D})},
                    {"model.layers.0.self_attn.v_proj.bias", toArray(bv, {G * E})},
                    {"model.layers.0.self_attn.dense.weight", toArray(Wd, {D, H * E})},
                    {"model.layers.0.self_attn.dense.bias", toArray(bd, {D})},
                    {"model.layers.0.mlp.fc1.weight", toArray(W1, {F, D})},
                    {"model.layers.0.mlp.fc1.bias", toArray(b1, {F})},
                    {"model.layers.0.mlp.fc2.weight", toArray(W2, {D, F})},
                    {"model.layers.0.mlp.fc2.bias", toArray(b2, {D})},
                    {"model.layers.0.input_layernorm.weight", toArray(lnw, {D})},
                    {"model.layers.0.input_layernorm.bias", toArray(lnb, {D})},
                    {"model.final_layernorm.weight", toArray(fw, {D})},
                    {"model.final_layernorm.bias", toArray(fb, {D})},
                    {"lm_head.weight", toArray(Wh, {V, D})},
                    {"lm_head.bias", toArray(bh, {V})}};
  FamilyScratch scratch;
  testing::writeCheckpoint(scratch.path(), config, weights);
  auto model = testing::loadFamily(scratch.path(), createPhi);

  const std::vector<int> ids = {4, 1, 9, 4, 0, 10};
  const int L = int(ids.size());
  std::vector<Vec> xs(L), ns(L), qs(L), ks(L), vs(L);
  // For each position: embed, normalize once, project q, k and v from the same normalized vector,
  // then rotate q and k by position t.
  for (int t = 0; t < L; ++t) {
    xs[t] = row(emb, ids[t], D);
    ns[t] = layerNorm(xs[t], lnw, lnb, eps);
    qs[t] = matvec(Wq, H * E, D, ns[t], &bq);
    ks[t] = matvec(Wk, G * E, D, ns[t], &bk);
    vs[t] = matvec(Wv, G * E, D, ns[t], &bv);
    rope(qs[t], H, E, R, t, theta);  // features R..E of each head stay as they are
    rope(ks[t], G, E, R, t, theta);
  }
  // The attention scale is 1/sqrt(E) = 1/sqrt(8).
  auto att = causalAttention(qs, ks, vs, H, G, E, std::sqrt(1.0 / E));
  // The logits are cast to float32 so that data<float>() reads the buffer as the right type.
  auto logits = mx::astype((*model)(testing::tokenRow(ids), nullptr), mx::float32);
  ASSERT_EQ(logits.shape(), (mx::Shape{1, L, V}));
  const float* got = logits.data<float>();
  // The output is row-major [1, L, V], so position t's logits start at t*V.
  for (int t = 0; t < L; ++t) {
    auto a = matvec(Wd, D, H * E, att[t], &bd);
    auto f1 = matvec(W1, F, D, ns[t], &b1);
    for (auto& v : f1) v = geluTanh(v);
    // This is the parallel block: the attention and MLP outputs both derive from ns[t] and are
    // added to the raw embedding xs[t], with no norm between them.
    auto h = add(add(a, matvec(W2, D, F, f1, &b2)), xs[t]);
    auto expected = matvec(Wh, V, D, layerNorm(h, fw, fb, eps), &bh);
    for (int v = 0; v < V; ++v) EXPECT_NEAR(got[t * V + v], expected[v], 1e-4) << "position " << t << " id " << v;
  }
}

}  // namespace
}  // namespace orvane
