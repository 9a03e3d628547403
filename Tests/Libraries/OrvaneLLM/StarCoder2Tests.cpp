/*
 * Tests the Starcoder2 family built through the shared registry. Decoding fills everything except
 * the five required keys with defaults, always uses layer norms with a bias, and round-trips
 * through encode. Invalid head, layer and vocabulary settings are refused with fixed messages.
 * Model tests reload checkpoints strictly, in float and 4-bit forms: they check the head count,
 * agreement of cached and chunked decoding with a full pass, and rejection of a cache of the wrong
 * length. A one-layer model with hand-set weights is then matched against a double-precision
 * computation that uses no sliding window.
 */
#include <gtest/gtest.h>

#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneLLM/LLMModelFactory.h"
#include "Libraries/OrvaneLLM/Models/Starcoder2.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/JSON/Writer.h"
#include "Tests/Libraries/OrvaneLLM/DenseReference.h"
#include "Tests/Libraries/OrvaneLLM/FamilyHarness.h"

namespace orvane {
namespace {

using testing::FamilyCase;
using testing::FamilyScratch;

// Registry path under the "starcoder2" key, so validation errors arrive as ModelFactoryError.
std::shared_ptr<LanguageModel> createStarcoder2(const std::string& config) {
  return LLMTypeRegistry::shared().createModel(config, "starcoder2");
}

// No tie_word_embeddings key, so the default applies and the head is tied; 2 key/value heads serve
// 4 query heads.
const std::string kTiedConfig =
    R"({"model_type": "starcoder2", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 2, "vocab_size": 96})";
// Untied, with a single key/value head shared by all four query heads; the epsilon and base differ
// from the defaults checked below.
const std::string kUntiedConfig =
    R"({"model_type": "starcoder2", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 1, "vocab_size": 96, "tie_word_embeddings": false,
        "norm_epsilon": 1e-6, "rope_theta": 10000})";

const std::vector<int> kPrompt = {3, 17, 42, 5, 88, 1, 64, 23, 9, 70, 31};

TEST(Starcoder2Configuration, DefaultsFromTheFiveRequiredKeys) {
  auto c = Starcoder2Configuration::decode(
      R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128, "num_attention_heads": 4,
          "num_key_value_heads": 4, "norm_type": "rms_norm"})");
  // None of these keys is present, so each value is a default: vocabulary 49152, base 100000,
  // epsilon 1e-5, 16384 positions, tied head.
  EXPECT_EQ(c.vocabularySize, 49152);
  EXPECT_FLOAT_EQ(c.ropeTheta, 100000.0f);
  EXPECT_FLOAT_EQ(c.normEpsilon, 0.00001f);
  EXPECT_EQ(c.maxPositionEmbeddings, 16384);
  EXPECT_TRUE(c.tieWordEmbeddings);
  Starcoder2Model model(c);
  EXPECT_FALSE(model.lmHead);
  EXPECT_TRUE(model.tieWordEmbeddings());
  // Any norm_type still gives layer norms (weight and bias).
  EXPECT_TRUE(model.model->layers[0]->inputLayerNorm->parameters().flattened().size() == 2);
  // The default LoRA targets are the six projections of each layer, four in attention and two in
  // the MLP.
  EXPECT_EQ(model.loraDefaultKeys(), (std::vector<std::string>{"self_attn.q_proj", "self_attn.k_proj",
                                                               "self_attn.v_proj", "self_attn.o_proj", "mlp.c_fc",
                                                               "mlp.c_proj"}));
  auto text = platform::json::write(c.encode());
  // Matches the writer's compact output with the two keys next to each other, so it depends on the
  // writer's key order and number formatting as well as on the values.
  EXPECT_NE(text.find(R"("norm_epsilon":1e-05,"norm_type":"rms_norm")"), std::string::npos) << text;
  // Decoding the encoded text keeps the defaulted vocabulary, and norm_type survives as the plain
  // string it was given.
  auto again = Starcoder2Configuration::decode(text);
  EXPECT_EQ(again.vocabularySize, 49152);
  EXPECT_EQ(again.normType, "rms_norm");
}

TEST(Starcoder2Configuration, RefusesConfigurationsNoModelHas) {
  auto config = [](int hidden, int layers, int heads, int kv, int vocab) {
    return R"({"hidden_size": )" + std::to_string(hidden) + R"(, "num_hidden_layers": )" + std::to_string(layers) +
           R"(, "intermediate_size": 32, "num_attention_heads": )" + std::to_string(heads) +
           R"(, "num_key_value_heads": )" + std::to_string(kv) + R"(, "vocab_size": )" + std::to_string(vocab) + "}";
  };
  // Worked widths: hidden 4 over 8 heads gives a head width of 0; hidden 24 over 8 heads gives 3,
  // which is odd and so not a valid rotary width.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {config(64, 1, 0, 1, 96), "num_attention_heads must be at least 1, got 0."},
      {config(64, 1, 4, 0, 96), "num_key_value_heads must be at least 1, got 0."},
      {config(64, 1, 4, 3, 96), "num_attention_heads (4) must be a multiple of num_key_value_heads (3)."},
      {config(64, 1, 4, 4, 0), "vocab_size must be at least 1, got 0."},
      {config(64, -1, 4, 4, 96), "num_hidden_layers must be at least 0, got -1."},
      {config(4, 1, 8, 8, 96), "hidden_size 4 over 8 attention heads leaves no head width."},
      {config(24, 1, 8, 8, 96),
       "the rotary dimension must be a positive even count of at most the head dimension 3, got 3."},
  };
  for (const auto& [text, message] : cases) {
    try {
      createStarcoder2(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
      EXPECT_EQ(std::string(e.what()), "Invalid model configuration: Starcoder2Configuration: " + message);
    }
  }
  // Missing required keys fail in JSON decoding itself, so the error is DecodingError, not
  // ModelFactoryError.
  EXPECT_THROW(createStarcoder2(R"({"hidden_size": 64, "num_hidden_layers": 1})"), DecodingError);
}

class Starcoder2Family : public ::testing::TestWithParam<std::tuple<std::string, std::optional<int>>> {};

TEST_P(Starcoder2Family, LoadsStrictlyAndDecodesLikeTheFullPass) {
  const auto& [config, bits] = GetParam();
  FamilyScratch scratch;
  auto model = testing::randomFamilyModel(scratch, FamilyCase{config, createStarcoder2}, bits);
  auto* starcoder = dynamic_cast<Starcoder2Model*>(model.get());
  ASSERT_TRUE(starcoder);
  const bool tied = config == kTiedConfig;
  EXPECT_EQ(static_cast<bool>(starcoder->lmHead), !tied);
  // Six projections per layer over two layers, plus one more, plus the head when untied: 13
  // quantized modules tied and 14 untied.
  EXPECT_EQ(testing::quantizedModuleCount(*model), bits ? 2 * 6 + 1 + (tied ? 0 : 1) : 0);
  testing::expectCachedDecodeMatchesFull(*model, kPrompt, 4);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 3, PrefillParameters::Chunking::balanced);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 4, PrefillParameters::Chunking::remainder);
  auto cache = model->newCache(std::nullopt);
  // Dropping one entry leaves the cache list shorter than the model needs, and the forward call
  // must refuse it with invalid_argument.
  cache.pop_back();
  EXPECT_THROW((*model)(testing::tokenRow({1, 2}), &cache), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(FloatAndQuantized, Starcoder2Family,
                         ::testing::Values(std::make_tuple(kTiedConfig, std::optional<int>()),
                                           std::make_tuple(kTiedConfig, std::optional<int>(4)),
                                           std::make_tuple(kUntiedConfig, std::optional<int>()),
                                           std::make_tuple(kUntiedConfig, std::optional<int>(4))));

TEST(Starcoder2Model, TiedHeadDroppedSeparateHeadRequired) {
  FamilyScratch scratch;
  auto weights = testing::randomWeights(*createStarcoder2(kTiedConfig));
  // An extra head weight in a tied checkpoint is tolerated, because the tied model has no head to
  // load it into.
  weights.emplace("lm_head.weight", mx::zeros({96, 64}, mx::float32));
  testing::writeCheckpoint(scratch.path(), kTiedConfig, weights);
  EXPECT_NO_THROW(testing::loadFamily(scratch.path(), createStarcoder2));

  auto untied = testing::randomWeights(*createStarcoder2(kUntiedConfig));
  // The untied model needs this key; the strict update must fail and name it.
  untied.erase("lm_head.weight");
  testing::writeCheckpoint(scratch.path(), kUntiedConfig, untied);
  try {
    testing::loadFamily(scratch.path(), createStarcoder2);
    ADD_FAILURE() << "an untied checkpoint without its head loaded";
  } catch (const mx::nn::UpdateError& e) {
    EXPECT_EQ(e.key(), "lm_head.weight");
  }
}

// One layer, hidden 16, four query heads of width 4 on two key/value heads,
// computed in double: layer norms with bias, biased projections (o_proj
// too), exact GELU, tied head. The checkpoint's sliding_window and a prompt
// longer than max_position_embeddings change nothing: every token sees all
// earlier ones.
TEST(Starcoder2Model, MatchesDoublePrecisionReference) {
  using namespace testing::reference;
  // D hidden width, H query heads, G key/value heads, E head width (16 / 4), F MLP width, V
  // vocabulary; each key/value head serves H / G = 2 query heads.
  constexpr int D = 16, H = 4, G = 2, E = 4, F = 32, V = 11;
  // The epsilon and rotary base match the defaults the config leaves unset.
  constexpr double eps = 1e-5, theta = 100000.0;
  const std::string config =
      R"({"model_type": "starcoder2", "hidden_size": 16, "num_hidden_layers": 1, "intermediate_size": 32,
          "num_attention_heads": 4, "num_key_value_heads": 2, "vocab_size": 11, "max_position_embeddings": 4,
          "sliding_window": 2})";
  Filler fill(3, 0.5f);
  auto emb = fill(V * D), Wq = fill(H * E * D), bq = fill(H * E), Wk = fill(G * E * D), bk = fill(G * E),
       Wv = fill(G * E * D), bv = fill(G * E), Wo = fill(D * H * E), bo = fill(D), Wf = fill(F * D), bf = fill(F),
       Wp = fill(D * F), bp = fill(D), n1w = fill(D, 1), n1b = fill(D), n2w = fill(D, 1), n2b = fill(D),
       nw = fill(D, 1), nb = fill(D);
  const std::string p = "model.layers.0.";
  // No lm_head.weight entry: the config is tied, so the logits come from the embedding matrix.
  WeightMap weights{{"model.embed_tokens.weight", toArray(emb, {V, D})},
                    {p + "self_attn.q_proj.weight", toArray(Wq, {H * E, D})},
                    {p + "self_attn.q_proj.bias", toArray(bq, {H * E})},
                    {p + "self_attn.k_proj.weight", toArray(Wk, {G * E, D})},
                    {p + "self_attn.k_proj.bias", toArray(bk, {G * E})},
                    {p + "self_attn.v_proj.weight", toArray(Wv, {G * E, D})},
                    {p + "self_attn.v_proj.bias", toArray(bv, {G * E})},
                    {p + "self_attn.o_proj.weight", toArray(Wo, {D, H * E})},
                    {p + "self_attn.o_proj.bias", toArray(bo, {D})},
                    {p + "mlp.c_fc.weight", toArray(Wf, {F, D})},
                    {p + "mlp.c_fc.bias", toArray(bf, {F})},
                    {p + "mlp.c_proj.weight", toArray(Wp, {D, F})},
                    {p + "mlp.c_proj.bias", toArray(bp, {D})},
                    {p + "input_layernorm.weight", toArray(n1w, {D})},
                    {p + "input_layernorm.bias", toArray(n1b, {D})},
                    {p + "post_attention_layernorm.weight", toArray(n2w, {D})},
                    {p + "post_attention_layernorm.bias", toArray(n2b, {D})},
                    {"model.norm.weight", toArray(nw, {D})},
                    {"model.norm.bias", toArray(nb, {D})}};
  FamilyScratch scratch;
  testing::writeCheckpoint(scratch.path(), config, weights);
  auto model = testing::loadFamily(scratch.path(), createStarcoder2);

  // Six tokens, more than max_position_embeddings 4 and the sliding window 2, with id 4 repeated
  // at positions 0 and 3.
  const std::vector<int> ids = {4, 1, 9, 4, 0, 10};
  const int L = int(ids.size());
  std::vector<Vec> xs(L), qs(L), ks(L), vs(L);
  // Per position: embedding row, first layer norm, biased q/k/v, then rotation of q and k by
  // position t over the full head width E.
  for (int t = 0; t < L; ++t) {
    xs[t] = row(emb, ids[t], D);
    auto n = layerNorm(xs[t], n1w, n1b, eps);
    qs[t] = matvec(Wq, H * E, D, n, &bq);
    ks[t] = matvec(Wk, G * E, D, n, &bk);
    vs[t] = matvec(Wv, G * E, D, n, &bv);
    rope(qs[t], H, E, E, t, theta);
    rope(ks[t], G, E, E, t, theta);
  }
  // Causal grouped attention with scale 1 / sqrt(4) = 0.5; every position attends to all earlier
  // ones, not just the last two.
  auto att = causalAttention(qs, ks, vs, H, G, E, 1.0 / std::sqrt(double(E)));
  // Cast to float32 so the raw buffer can be read as floats below.
  auto logits = mx::astype((*model)(testing::tokenRow(ids), nullptr), mx::float32);
  ASSERT_EQ(logits.shape(), (mx::Shape{1, L, V}));
  const float* got = logits.data<float>();
  for (int t = 0; t < L; ++t) {
    // Residual: the input plus the biased o_proj of the attention output.
    auto h = add(xs[t], matvec(Wo, D, H * E, att[t], &bo));
    auto f = matvec(Wf, F, D, layerNorm(h, n2w, n2b, eps), &bf);
    // gelu here is the exact form, as the test's leading comment states.
    for (auto& v : f) v = gelu(v);
    h = add(h, matvec(Wp, D, F, f, &bp));
    // Final layer norm, then the tied head: each logit is the dot product of an embedding row with
    // the normed state.
    auto expected = matvec(emb, V, D, layerNorm(h, nw, nb, eps));
    // Logits are laid out row-major as [1, L, V], so position t, id v sits at t × V + v.
    for (int v = 0; v < V; ++v) EXPECT_NEAR(got[t * V + v], expected[v], 1e-4) << "position " << t << " id " << v;
  }
}

}  // namespace
}  // namespace orvane
