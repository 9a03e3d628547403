/*
 * Checks the OLMo 2 and OLMo 3 families built through the shared type registry: configuration
 * defaults, widths and biases, the exact errors for configurations no model can have, how OLMo 3's
 * per-layer kinds pick rotary scaling and cache bounds, and loading, decoding and chunked prefill
 * for float and 4-bit weights. OlmoReference rebuilds the block in double precision from the same
 * random weights it writes to a checkpoint. Its logits are then compared to the loaded model, for
 * one full layer and for a sliding layer followed by a full one.
 */
#include <gtest/gtest.h>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"
#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneLLM/LLMModelFactory.h"
#include "Libraries/OrvaneLLM/Models/Olmo2.h"
#include "Libraries/OrvaneLLM/Models/Olmo3.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/JSON/Writer.h"
#include "Tests/Libraries/OrvaneLLM/DenseReference.h"
#include "Tests/Libraries/OrvaneLLM/FamilyHarness.h"

namespace orvane {
namespace {

using testing::FamilyCase;
using testing::FamilyScratch;

// Goes through the registry by type name, so these tests also cover dispatch and its configuration
// checks.
std::shared_ptr<LanguageModel> createOlmo2(const std::string& config) {
  return LLMTypeRegistry::shared().createModel(config, "olmo2");
}
std::shared_ptr<LanguageModel> createOlmo3(const std::string& config) {
  return LLMTypeRegistry::shared().createModel(config, "olmo3");
}

const std::string kOlmo2Tied =
    R"({"model_type": "olmo2", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 96})";
// The explicit head width 32 makes the query and key projections 4 * 32 = 128 wide on a 64-wide
// hidden state. The key/value head count is omitted, so it defaults to 4.
const std::string kOlmo2Biased =
    R"({"model_type": "olmo2", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "head_dim": 32, "rms_norm_eps": 1e-6, "vocab_size": 96,
        "tie_word_embeddings": false, "attention_bias": true, "mlp_bias": true, "rope_theta": 500000,
        "max_position_embeddings": 4096,
        "rope_scaling": {"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
                         "original_max_position_embeddings": 1024}})";
// Layers 0-2 slide over 3 positions, layer 3 sees everything.
const std::string kOlmo3 =
    R"({"model_type": "olmo3", "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 96,
        "max_position_embeddings": 4096, "sliding_window": 3})";

const std::vector<int> kPrompt = {3, 17, 42, 5, 88, 1, 64, 23, 9, 70, 31};

// Builds an OLMo 3 configuration with window 8 and twelve layers unless told otherwise; extra is
// appended as raw fields after a comma.
std::string olmo3Config(const std::string& extra, int layers = 12) {
  return R"({"hidden_size": 64, "num_hidden_layers": )" + std::to_string(layers) +
         R"(, "intermediate_size": 128, "num_attention_heads": 4, "rms_norm_eps": 1e-6, "vocab_size": 96,
            "max_position_embeddings": 4096, "sliding_window": 8)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(Olmo2Configuration, DefaultsWidthsAndBiases) {
  auto c = Olmo2Configuration::decode(
      R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128, "num_attention_heads": 4,
          "rms_norm_eps": 1e-6, "vocab_size": 96})");
  // Defaults: key/value heads follow the attention head count, theta is 10000 and the head is
  // tied, so keys are 4 heads * 16 = 64 wide.
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_TRUE(c.tieWordEmbeddings);
  Olmo2Model tied(c);
  EXPECT_FALSE(tied.lmHead);
  EXPECT_EQ(tied.kvHeads(), std::vector<int>{4});
  const auto& attention = *tied.model->layers[0]->attention;
  EXPECT_EQ(attention.wk->weight().shape(), (mx::Shape{64, 64}));
  EXPECT_FALSE(attention.wo->bias() || tied.model->layers[0]->mlp->up->bias());
  auto* rope = dynamic_cast<StandardRoPE*>(attention.rope.get());
  ASSERT_TRUE(rope);
  EXPECT_FLOAT_EQ(rope->base(), 10000.0f);
  // A tied checkpoint's head and rotary frequencies are dropped.
  WeightMap extra{{"lm_head.weight", mx::zeros({96, 64}, mx::float32)},
                  {"model.layers.0.self_attn.rotary_emb.inv_freq", mx::zeros({8}, mx::float32)},
                  {"model.norm.weight", mx::ones({64}, mx::float32)}};
  // Of the three entries, the head and the rotary frequencies are dropped and only the final norm
  // weight remains.
  EXPECT_EQ(tied.sanitize(extra).size(), 1u);

  // An explicit head width sets the projections and the query/key norms; both bias flags reach every projection.
  Olmo2Model biased(Olmo2Configuration::decode(kOlmo2Biased));
  const auto& wide = *biased.model->layers[0]->attention;
  EXPECT_EQ(wide.wq->weight().shape(), (mx::Shape{128, 64}));
  EXPECT_EQ(wide.wk->weight().shape(), (mx::Shape{128, 64}));
  EXPECT_EQ(wide.qNorm->weight().shape(), (mx::Shape{128}));
  EXPECT_TRUE(wide.wq->bias() && wide.wk->bias() && wide.wv->bias() && wide.wo->bias());
  const auto& mlp = *biased.model->layers[0]->mlp;
  EXPECT_TRUE(mlp.gate->bias() && mlp.up->bias() && mlp.down->bias());
  EXPECT_EQ(wide.rope->name(), "Llama3RoPE");
  EXPECT_TRUE(biased.lmHead);
  // An untied model keeps lm_head, so the single entry survives.
  EXPECT_EQ(biased.sanitize({{"lm_head.weight", mx::zeros({96, 64}, mx::float32)}}).size(), 1u);

  auto again = Olmo2Configuration::decode(platform::json::write(Olmo2Configuration::decode(kOlmo2Biased).encode()));
  EXPECT_EQ(again.headDimensions, 32);
  EXPECT_EQ(again.maxPositionEmbeddings, 4096);
  ASSERT_TRUE(again.ropeScaling);
  // All five scaling keys survive the encode-and-decode round trip.
  EXPECT_EQ(again.ropeScaling->size(), 5u);
  EXPECT_FALSE(again.tieWordEmbeddings);
}

// Configurations no model has, refused by both OLMo families before any module is built.
TEST(OlmoConfiguration, RefusesConfigurationsNoModelHas) {
  struct Case {
    std::string fields;
    std::string message;
  };
  const std::string base = R"("hidden_size": 64, "intermediate_size": 128, "rms_norm_eps": 1e-6,
                              "max_position_embeddings": 4096, "sliding_window": 8, )";
  // The checks shared by both families, each expected with its exact message after the family's
  // configuration name. A head width of 9 is refused because the rotary dimension must be even and
  // at most the head width.
  const std::vector<Case> cases = {
      {R"("num_hidden_layers": 2, "num_attention_heads": 0, "vocab_size": 96)",
       "num_attention_heads must be at least 1, got 0."},
      {R"("num_hidden_layers": 2, "num_attention_heads": 4, "vocab_size": 0)", "vocab_size must be at least 1, got 0."},
      {R"("num_hidden_layers": -3, "num_attention_heads": 4, "vocab_size": 96)",
       "num_hidden_layers must be at least 0, got -3."},
      {R"("num_hidden_layers": 2, "num_attention_heads": 4, "head_dim": 0, "vocab_size": 96)",
       "head_dim must be at least 1, got 0."},
      {R"("num_hidden_layers": 2, "num_attention_heads": 4, "head_dim": 9, "vocab_size": 96)",
       "the rotary dimension must be a positive even count of at most the head dimension 9, got 9."},
      {R"("num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 3, "vocab_size": 96)",
       "num_attention_heads (4) must be a multiple of num_key_value_heads (3)."},
  };
  for (const auto& [type, context] : std::vector<std::pair<std::string, std::string>>{
           {"olmo2", "Olmo2Configuration"}, {"olmo3", "Olmo3Configuration"}}) {
    for (const auto& c : cases) {
      try {
        LLMTypeRegistry::shared().createModel("{" + base + c.fields + "}", type);
        ADD_FAILURE() << type << " accepted: " << c.fields;
      } catch (const ModelFactoryError& e) {
        EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
        EXPECT_EQ(std::string(e.what()), "Invalid model configuration: " + context + ": " + c.message);
      }
    }
    // A rotary kind no layer is built for ("dynamic" has none).
    try {
      LLMTypeRegistry::shared().createModel(
          "{" + base +
              R"("num_hidden_layers": 4, "num_attention_heads": 4, "vocab_size": 96,
                 "rope_scaling": {"type": "dynamic", "factor": 2.0}})",
          type);
      ADD_FAILURE() << type << " built a dynamic rotary layer";
    } catch (const ModelFactoryError& e) {
      // This error comes from building the rotary layer, so it has no configuration-name prefix.
      EXPECT_EQ(std::string(e.what()), "Invalid model configuration: Unsupported RoPE type: dynamic");
    }
  }
  // OLMo 3: every layer needs a kind, and a sliding layer a window.
  const std::vector<Case> olmo3 = {
      {olmo3Config(R"("layer_types": ["sliding_attention", "full_attention"])", 3),
       "layer_types has 2 entries for 3 layers."},
      {R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 96, "max_position_embeddings": 4096, "sliding_window": 0})",
       "sliding_window must be at least 1, got 0."},
  };
  for (const auto& c : olmo3) {
    try {
      createOlmo3(c.fields);
      ADD_FAILURE() << "accepted: " << c.fields;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid model configuration: Olmo3Configuration: " + c.message);
    }
  }
  // The same window of 0 is accepted when every listed layer is full attention.
  EXPECT_NO_THROW(createOlmo3(R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
      "num_attention_heads": 4, "rms_norm_eps": 1e-6, "vocab_size": 96, "max_position_embeddings": 4096,
      "sliding_window": 0, "layer_types": ["full_attention", "full_attention"]})"));
  // Removes each required key with its value, and the comma after it when one follows; decoding
  // must then fail.
  for (const char* missing : {"sliding_window", "max_position_embeddings"}) {
    auto text = olmo3Config("");
    const auto at = text.find(std::string("\"") + missing);
    const auto end = text.find_first_of(",}", at);
    text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
    EXPECT_THROW(Olmo3Configuration::decode(text), DecodingError) << text;
  }
}

TEST(Olmo3Configuration, LayerKindsChooseRotaryMaskAndCache) {
  auto c = Olmo3Configuration::decode(olmo3Config(R"("rope_scaling": {"type": "linear", "factor": 2.0})"));
  Olmo3Model model(c);
  // With twelve layers and no layer_types, the default pattern is three sliding layers then one
  // full. The first full layer is 3 and the first sliding layer is 0.
  EXPECT_EQ(model.model->gaIdx, 3);
  EXPECT_EQ(model.model->swaIdx, 0);
  EXPECT_TRUE(model.lmHead);  // untied by default
  EXPECT_EQ(model.sanitize({{"lm_head.weight", mx::zeros({96, 64}, mx::float32)}}).size(), 1u);
  auto cache = model.newCache(std::nullopt);
  ASSERT_EQ(cache.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    const bool full = i == 3 || i == 7 || i == 11;
    auto* rope = dynamic_cast<StandardRoPE*>(model.model->layers[i]->attention->rope.get());
    ASSERT_TRUE(rope);
    // The scaling block reaches full-attention layers only.
    EXPECT_FLOAT_EQ(rope->scale(), full ? 0.5f : 1.0f) << "layer " << i;
    // Sliding layers get a cache bounded by the window of 8; full layers get an unbounded one.
    EXPECT_EQ(cache[i]->maxSize(), full ? std::nullopt : std::optional<int>(8)) << "layer " << i;
  }
  // The default pattern is written back explicitly.
  auto text = platform::json::write(c.encode());
  EXPECT_NE(text.find(R"("layer_types":["sliding_attention","sliding_attention","sliding_attention","full_attention")"),
            std::string::npos);

  // Only full layers: no cache is bounded by the window. Other kinds slide; extra entries get extra caches.
  Olmo3Model allFull(Olmo3Configuration::decode(
      olmo3Config(R"("layer_types": ["full_attention", "full_attention"])", 2)));
  // swaIdx stays 0 even when no layer slides.
  EXPECT_EQ(allFull.model->swaIdx, 0);
  for (const auto& entry : allFull.newCache(std::nullopt)) EXPECT_FALSE(entry->maxSize());
  Olmo3Model odd(Olmo3Configuration::decode(
      olmo3Config(R"("layer_types": ["local", "full_attention", "sliding_attention"])", 2)));
  // The index lands on the entry spelled sliding_attention, at 2, not on local at 0.
  EXPECT_EQ(odd.model->swaIdx, 2);
  auto oddCache = odd.newCache(std::nullopt);
  // Three kinds for two layers give three caches, though kvHeads still lists two layers. A local
  // entry gets the bounded cache of a sliding one.
  ASSERT_EQ(oddCache.size(), 3u);
  EXPECT_EQ(oddCache[0]->maxSize(), 8);
  EXPECT_FALSE(oddCache[1]->maxSize());
  EXPECT_EQ(odd.kvHeads().size(), 2u);
}

class OlmoFamily : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::optional<int>>> {};

TEST_P(OlmoFamily, LoadsStrictlyAndDecodesLikeTheFullPass) {
  const auto& [type, config, bits] = GetParam();
  // The init-capture copies the structured binding into the lambda.
  auto create = [type = type](const std::string& text) { return LLMTypeRegistry::shared().createModel(text, type); };
  FamilyScratch scratch;
  auto model = testing::randomFamilyModel(scratch, FamilyCase{config, create}, bits);
  const int layers = type == "olmo3" ? 4 : 2;
  const bool head = config != kOlmo2Tied;
  // Seven projections per layer, plus the embedding, plus a head unless the configuration is the
  // tied OLMo 2 one. For OLMo 3 that is 4 * 7 + 1 + 1 = 30.
  EXPECT_EQ(testing::quantizedModuleCount(*model), bits ? layers * 7 + 1 + (head ? 1 : 0) : 0);
  testing::expectCachedDecodeMatchesFull(*model, kPrompt, 4);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 3, PrefillParameters::Chunking::balanced);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 4, PrefillParameters::Chunking::remainder);
  auto cache = model->newCache(std::nullopt);
  cache.pop_back();
  // A cache list one short of the layer stack must be refused.
  EXPECT_THROW((*model)(testing::tokenRow({1, 2}), &cache), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(FloatAndQuantized, OlmoFamily,
                         ::testing::Values(std::make_tuple("olmo2", kOlmo2Tied, std::optional<int>()),
                                           std::make_tuple("olmo2", kOlmo2Tied, std::optional<int>(4)),
                                           std::make_tuple("olmo2", kOlmo2Biased, std::optional<int>()),
                                           std::make_tuple("olmo2", kOlmo2Biased, std::optional<int>(4)),
                                           std::make_tuple("olmo3", kOlmo3, std::optional<int>()),
                                           std::make_tuple("olmo3", kOlmo3, std::optional<int>(4))));

// The OLMo block in double: queries and keys RMS-normed over all their heads
// before the split, rotary halves, attention (windowed for a sliding
// layer), each sub-layer's output normed before the residual, gated SiLU.
struct OlmoReference {
  // D is the hidden width, H the query heads, G the key/value heads, E the head width, F the MLP
  // width and V the vocabulary. windows holds one entry per layer, with nullopt for full
  // attention.
  int D, H, G, E, F, V;
  std::vector<std::optional<int>> windows;  // per layer
  bool tied;
  double eps = 1e-6, theta = 10000.0;

  struct Layer {
    testing::reference::Floats q, k, v, o, qn, kn, g, u, d, pa, pf;
  };
  testing::reference::Floats emb{}, nf{}, head{};
  std::vector<Layer> layers{};

  // Fills and stores the float weights in this object as well as the returned map, so it must run
  // once, before logits. A second call would append another copy of every layer.
  WeightMap weights(unsigned seed) {
    using testing::reference::toArray;
    testing::reference::Filler fill(seed, 0.5f);
    WeightMap w;
    emb = fill(V * D);
    nf = fill(D, 1);
    w.emplace("model.embed_tokens.weight", toArray(emb, {V, D}));
    w.emplace("model.norm.weight", toArray(nf, {D}));
    if (!tied) {
      head = fill(V * D);
      w.emplace("lm_head.weight", toArray(head, {V, D}));
    }
    for (size_t n = 0; n < windows.size(); ++n) {
      Layer l{fill(H * E * D), fill(G * E * D), fill(G * E * D), fill(D * H * E), fill(H * E, 1), fill(G * E, 1),
              fill(F * D), fill(F * D), fill(D * F), fill(D, 1), fill(D, 1)};
      // Keys follow the checkpoint names the OLMo loaders read, including the q/k norms and the
      // post-attention and post-feedforward norms. There are no pre-norms.
      const std::string p = "model.layers." + std::to_string(n) + ".";
      w.emplace(p + "self_attn.q_proj.weight", toArray(l.q, {H * E, D}));
      w.emplace(p + "self_attn.k_proj.weight", toArray(l.k, {G * E, D}));
      w.emplace(p + "self_attn.v_proj.weight", toArray(l.v, {G * E, D}));
      w.emplace(p + "self_attn.o_proj.weight", toArray(l.o, {D, H * E}));
      w.emplace(p + "self_attn.q_norm.weight", toArray(l.qn, {H * E}));
      w.emplace(p + "self_attn.k_norm.weight", toArray(l.kn, {G * E}));
      w.emplace(p + "mlp.gate_proj.weight", toArray(l.g, {F, D}));
      w.emplace(p + "mlp.up_proj.weight", toArray(l.u, {F, D}));
      w.emplace(p + "mlp.down_proj.weight", toArray(l.d, {D, F}));
      w.emplace(p + "post_attention_layernorm.weight", toArray(l.pa, {D}));
      w.emplace(p + "post_feedforward_layernorm.weight", toArray(l.pf, {D}));
      layers.push_back(std::move(l));
    }
    return w;
  }

  std::vector<double> logits(const std::vector<int>& ids) const {
    using namespace testing::reference;
    const int L = int(ids.size());
    std::vector<Vec> hs(L);
    for (int t = 0; t < L; ++t) hs[t] = row(emb, ids[t], D);
    for (size_t n = 0; n < layers.size(); ++n) {
      const auto& l = layers[n];
      std::vector<Vec> qs(L), ks(L), vs(L);
      for (int t = 0; t < L; ++t) {
        // The query and key norms run over all heads' features at once, before the rope call
        // treats the vector per head.
        qs[t] = rmsNorm(matvec(l.q, H * E, D, hs[t]), l.qn, eps);
        ks[t] = rmsNorm(matvec(l.k, G * E, D, hs[t]), l.kn, eps);
        vs[t] = matvec(l.v, G * E, D, hs[t]);
        // Rotates all E features of each head, using the position t as the angle base.
        rope(qs[t], H, E, E, t, theta);
        rope(ks[t], G, E, E, t, theta);
      }
      // A sliding layer passes its window so each position sees only the last window positions; a
      // full layer passes nullopt.
      auto att = causalAttention(qs, ks, vs, H, G, E, 1.0 / std::sqrt(double(E)), windows[n]);
      for (int t = 0; t < L; ++t) {
        // Each sub-layer's output is normed and then added to the residual, rather than norming
        // the input first.
        hs[t] = add(hs[t], rmsNorm(matvec(l.o, D, H * E, att[t]), l.pa, eps));
        auto g = matvec(l.g, F, D, hs[t]), u = matvec(l.u, F, D, hs[t]);
        Vec act(F);
        for (int i = 0; i < F; ++i) act[i] = silu(g[i]) * u[i];
        hs[t] = add(hs[t], rmsNorm(matvec(l.d, D, F, act), l.pf, eps));
      }
    }
    std::vector<double> out;
    for (int t = 0; t < L; ++t) {
      // Tied models project with the embedding matrix; untied ones use the separate head.
      auto y = matvec(tied ? emb : head, V, D, rmsNorm(hs[t], nf, eps));
      out.insert(out.end(), y.begin(), y.end());
    }
    return out;
  }
};

void expectMatchesReference(OlmoReference& reference, const std::string& config,
                            const std::function<std::shared_ptr<LanguageModel>(const std::string&)>& create) {
  FamilyScratch scratch;
  // Writes the weights before asking for logits; logits reads the vectors that weights stores.
  testing::writeCheckpoint(scratch.path(), config, reference.weights(13));
  auto model = testing::loadFamily(scratch.path(), create);
  const std::vector<int> ids = {4, 1, 9, 4, 0, 10, 7};
  auto expected = reference.logits(ids);
  auto logits = mx::astype((*model)(testing::tokenRow(ids), nullptr), mx::float32);
  // The lengths must match before the raw float pointer is indexed. Seven positions with 11 ids
  // each give 77 values.
  ASSERT_EQ(logits.size(), expected.size());
  const float* got = logits.data<float>();
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 2e-4) << "position " << i / reference.V << " id " << i % reference.V;
}

// Head width 6 where hidden / heads would be 8: the norms run over 12 and 6 features.
TEST(Olmo2Model, MatchesDoublePrecisionReference) {
  // D 16, H 2, G 1, E 6, F 24, V 11, with one full layer and a tied head.
  OlmoReference reference{16, 2, 1, 6, 24, 11, {std::nullopt}, true};
  expectMatchesReference(reference,
                         R"({"model_type": "olmo2", "hidden_size": 16, "num_hidden_layers": 1,
                             "intermediate_size": 24, "num_attention_heads": 2, "num_key_value_heads": 1,
                             "head_dim": 6, "rms_norm_eps": 1e-6, "vocab_size": 11})",
                         createOlmo2);
}

// A sliding layer of window 2, then a full one, over seven positions.
TEST(Olmo3Model, MatchesDoublePrecisionReferenceWithASlidingWindow) {
  // D 16, 4 query heads over 2 key/value heads of width 16 / 4 = 4, an untied head and windows {2,
  // nullopt}.
  OlmoReference reference{16, 4, 2, 4, 24, 11, {2, std::nullopt}, false};
  expectMatchesReference(reference,
                         R"({"model_type": "olmo3", "hidden_size": 16, "num_hidden_layers": 2,
                             "intermediate_size": 24, "num_attention_heads": 4, "num_key_value_heads": 2,
                             "rms_norm_eps": 1e-6, "vocab_size": 11, "max_position_embeddings": 64,
                             "sliding_window": 2, "layer_types": ["sliding_attention", "full_attention"]})",
                         createOlmo3);
}

TEST(Olmo3Model, NewCachePassesOnTheWindowError) {
  // A hand-made record past the decoder's checks: the cache factory still refuses the window.
  auto c = Olmo3Configuration::decode(olmo3Config("", 2));
  // Changing fields after decode skips the decoder's window check.
  c.slidingWindow = 0;
  c.hiddenLayers = 0;  // no layer slides, so the record builds
  Olmo3Model model(c);
  // newCache follows the layer kinds still held in the record, so a sliding entry asks for a
  // window of 0 and the cache configuration refuses it.
  EXPECT_THROW(model.newCache(std::nullopt), KVCacheConfigurationError);
}

}  // namespace
}  // namespace orvane
