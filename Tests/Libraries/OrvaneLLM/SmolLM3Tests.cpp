/*
 * Tests the SmolLM3 decoder family as built through the shared model registry. Configuration
 * decoding decides which layers skip the rotary step, either from an interval or from an explicit
 * 0/1 list, and it fills defaults, switches biases and rejects malformed settings with fixed
 * messages. Model tests write random or perturbed weights into a FamilyScratch checkpoint and
 * reload them strictly with loadFamily. They then compare cached and chunked decoding with a full
 * pass, and full-pass logits with a double-precision reference. A final test shows that a layer
 * without positions treats the earlier tokens as an unordered set.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneLLM/LLMModelFactory.h"
#include "Libraries/OrvaneLLM/Models/SmolLM3.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/module.h"
#include "Platform/JSON/Writer.h"
#include "Tests/Libraries/OrvaneLLM/DecoderReference.h"
#include "Tests/Libraries/OrvaneLLM/FamilyHarness.h"

namespace orvane {
namespace {

using testing::FamilyCase;
using testing::FamilyScratch;

// Goes through the registry under the "smollm3" key, so config validation failures arrive as
// ModelFactoryError and JSON shape errors as DecodingError, just as they would for a real
// checkpoint.
std::shared_ptr<LanguageModel> createSmolLM3(const std::string& config) {
  return LLMTypeRegistry::shared().createModel(config, "smollm3");
}

// Layer 1 of 2 has no rotary step (interval 2); biases everywhere; own head.
const std::string kTinyConfig =
    R"({"model_type": "smollm3", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 96,
        "no_rope_layer_interval": 2, "attention_bias": true, "mlp_bias": true, "tie_word_embeddings": false})";
// Tied by default, head_dim of its own, an explicit list with layer 0 unrotated.
const std::string kTinyTiedConfig =
    R"({"model_type": "smollm3", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "head_dim": 32, "rms_norm_eps": 1e-6, "vocab_size": 96,
        "rope_theta": 5000.0, "no_rope_layers": [0, 1]})";

// Eleven ids, all below the vocabulary size 96 of the two tiny configs; it is not used with
// layered(), whose vocabulary is 32.
const std::vector<int> kPrompt = {3, 17, 42, 5, 88, 1, 64, 23, 9, 70, 31};

// Minimal config with no num_key_value_heads or head_dim, so both take their defaults; extra is
// spliced in before the closing brace and must begin with a comma.
std::string layered(int layers, const std::string& extra = "") {
  return R"({"model_type": "smollm3", "hidden_size": 64, "num_hidden_layers": )" + std::to_string(layers) +
         R"(, "intermediate_size": 64, "num_attention_heads": 4, "rms_norm_eps": 1e-6, "vocab_size": 32)" + extra +
         "}";
}

// Collects the indices of layers whose attention holds a NoPE rotary module, found by dynamic_cast
// on each layer's rope object.
std::vector<int> nopeLayers(const SmolLM3Model& model) {
  std::vector<int> out;
  for (size_t i = 0; i < model.model->layers.size(); ++i)
    if (dynamic_cast<NoPE*>(model.model->layers[i]->attention->rope.get())) out.push_back(static_cast<int>(i));
  return out;
}

TEST(SmolLM3Configuration, NoRopeLayersFromTheIntervalOrTheList) {
  struct Case {
    int layers;
    std::string extra;
    std::vector<int> nope;
  };
  // Worked cases: 12 layers with the default interval leave every fourth layer unrotated (3, 7,
  // 11); only a 0 in the list marks a layer, so [2, 0] unrotates layer 1. A list shorter than the
  // model leaves the layers past its end rotated, entries past the last layer are ignored, and a
  // present list overrides an interval of 0 that would otherwise be refused.
  const std::vector<Case> cases = {
      {12, "", {3, 7, 11}},
      {3, R"(, "no_rope_layer_interval": 1)", {0, 1, 2}},
      {4, R"(, "no_rope_layers": [1, 0, 1])", {1}},
      {2, R"(, "no_rope_layers": [1, 1, 0, 0])", {}},
      {2, R"(, "no_rope_layers": [2, 0], "no_rope_layer_interval": 0)", {1}},
  };
  for (const auto& c : cases) {
    SmolLM3Model model(SmolLM3Configuration::decode(layered(c.layers, c.extra)));
    EXPECT_EQ(nopeLayers(model), c.nope) << c.extra;
  }
  // The derived list is encoded, and reads back to the same layers.
  auto c = SmolLM3Configuration::decode(layered(8));
  // Eight layers with the default interval give 0 at indices 3 and 7; the decoded configuration
  // stores this derived per-layer list, not the interval.
  EXPECT_EQ(c.noRopeLayers, (std::vector<int>{1, 1, 1, 0, 1, 1, 1, 0}));
  // The re-decoded text now contains the explicit list, so the second decode takes the list path;
  // equal encodings show the round trip is stable.
  auto again = SmolLM3Configuration::decode(platform::json::write(c.encode()));
  EXPECT_EQ(again.noRopeLayers, c.noRopeLayers);
  EXPECT_EQ(platform::json::write(again.encode()), platform::json::write(c.encode()));
}

TEST(SmolLM3Configuration, DefaultsHeadWidthAndBiases) {
  SmolLM3Model plain(SmolLM3Configuration::decode(
      layered(1, R"(, "rope_scaling": {"type": "linear", "factor": 4}, "max_position_embeddings": 65536)")));
  EXPECT_FALSE(plain.lmHead);  // tied unless the checkpoint says otherwise
  // With num_key_value_heads absent, the key/value head count per layer falls back to
  // num_attention_heads, giving one entry of 4 for the single layer.
  EXPECT_EQ(plain.kvHeads(), std::vector<int>{4});
  const auto& attention = *plain.model->layers[0]->attention;
  auto* rope = dynamic_cast<StandardRoPE*>(attention.rope.get());
  ASSERT_TRUE(rope);
  EXPECT_FLOAT_EQ(rope->scale(), 1.0f);  // the scaling is carried, not used
  // 10000 is the rotary base used when rope_theta is absent.
  EXPECT_FLOAT_EQ(rope->base(), 10000.0f);
  // attention_bias and mlp_bias default to false, so neither the attention nor the MLP projections
  // carry a bias.
  EXPECT_FALSE(attention.wq->bias() || attention.wo->bias() || plain.model->layers[0]->mlp->up->bias());

  // head_dim 128 overrides hidden_size / heads = 64, so q_proj maps 2048 inputs to 32 × 128 = 4096
  // outputs, and the attention scale follows 128, not 64.
  SmolLM3Model wide(SmolLM3Configuration::decode(
      R"({"hidden_size": 2048, "num_hidden_layers": 1, "intermediate_size": 64, "num_attention_heads": 32,
          "head_dim": 128, "rms_norm_eps": 1e-6, "vocab_size": 32, "attention_bias": true, "mlp_bias": true})"));
  const auto& w = *wide.model->layers[0]->attention;
  EXPECT_EQ(w.wq->shape(), std::make_pair(4096, 2048));
  EXPECT_FLOAT_EQ(w.scale, 1.0f / std::sqrt(128.0f));
  EXPECT_TRUE(w.wq->bias() && w.wk->bias() && w.wv->bias() && w.wo->bias());
  EXPECT_TRUE(wide.model->layers[0]->mlp->gate->bias() && wide.model->layers[0]->mlp->down->bias());
}

TEST(SmolLM3Configuration, RefusesConfigurationsThatDescribeNoModel) {
  struct Case {
    std::string config;
    std::string message;
  };
  // Each case breaks one rule: head_dim 7 makes the default rotary width 7, which is odd; 3
  // key/value heads do not divide 4 query heads; an interval below 1 is refused only when no list
  // is present.
  const std::vector<Case> cases = {
      {R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 64, "num_attention_heads": 0,
           "num_key_value_heads": 1, "rms_norm_eps": 1e-6, "vocab_size": 32})",
       "num_attention_heads must be at least 1, got 0."},
      {R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 64, "num_attention_heads": 4,
           "rms_norm_eps": 1e-6, "vocab_size": 0})",
       "vocab_size must be at least 1, got 0."},
      {layered(-3), "num_hidden_layers must be at least 0, got -3."},
      {layered(2, R"(, "no_rope_layer_interval": 0)"),
       "no_rope_layer_interval must be at least 1 when no_rope_layers is absent, got 0."},
      {layered(2, R"(, "no_rope_layer_interval": -4)"),
       "no_rope_layer_interval must be at least 1 when no_rope_layers is absent, got -4."},
      {layered(2, R"(, "head_dim": 7)"),
       "the rotary dimension must be a positive even count of at most the head dimension 7, got 7."},
      {layered(2, R"(, "num_key_value_heads": 3)"),
       "num_attention_heads (4) must be a multiple of num_key_value_heads (3)."},
  };
  for (const auto& c : cases) {
    try {
      createSmolLM3(c.config);
      ADD_FAILURE() << "accepted: " << c.config;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
      // Messages carry a fixed two-part prefix, the factory's error kind followed by the
      // configuration type name.
      EXPECT_EQ(std::string(e.what()), "Invalid model configuration: SmolLM3Configuration: " + c.message);
    }
  }
  // Zero heads with a head width still leave no attention to build.
  EXPECT_THROW(createSmolLM3(R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 64,
                                 "num_attention_heads": 0, "num_key_value_heads": 1, "head_dim": 16,
                                 "rms_norm_eps": 1e-6, "vocab_size": 32})"),
               ModelFactoryError);
  // A scalar where an array is expected fails while decoding JSON, before any range check, so the
  // error type differs from the cases above.
  EXPECT_THROW(createSmolLM3(layered(1, R"(, "no_rope_layers": 1)")), DecodingError);
}

// Each parameter pairs config text with optional quantization bits; nullopt means the model stays
// in float.
class SmolLM3Family : public ::testing::TestWithParam<std::tuple<std::string, std::optional<int>>> {};

TEST_P(SmolLM3Family, LoadsStrictlyAndDecodesLikeTheFullPass) {
  const auto& [config, bits] = GetParam();
  FamilyScratch scratch;
  auto model = testing::randomFamilyModel(scratch, FamilyCase{config, createSmolLM3}, bits);
  // Seven quantizable modules per layer over two layers, plus one more, plus the separate head
  // that only the untied kTinyConfig has: 16 for kTinyConfig and 15 for the tied config.
  const int projections = 2 * 7 + 1 + (config == kTinyConfig ? 1 : 0);
  EXPECT_EQ(testing::quantizedModuleCount(*model), bits ? projections : 0);
  testing::expectCachedDecodeMatchesFull(*model, kPrompt, 4);
  // With 11 tokens neither chunk size 3 nor 4 divides the prompt, so both chunking modes must
  // handle an uneven chunk.
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 3, PrefillParameters::Chunking::balanced);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 4, PrefillParameters::Chunking::remainder);
}

INSTANTIATE_TEST_SUITE_P(FloatAndQuantized, SmolLM3Family,
                         ::testing::Values(std::make_tuple(kTinyConfig, std::optional<int>()),
                                           std::make_tuple(kTinyConfig, std::optional<int>(4)),
                                           std::make_tuple(kTinyTiedConfig, std::optional<int>()),
                                           std::make_tuple(kTinyTiedConfig, std::optional<int>(4))));

// The tied model has no head, and nothing in it matches a stored rotary frequency buffer, so a
// strict load passes only if sanitizing discards both extra keys.
TEST(SmolLM3Model, SanitizeDropsRotaryFrequenciesAndATiedHead) {
  FamilyScratch scratch;
  auto weights = testing::randomWeights(*createSmolLM3(kTinyTiedConfig));
  // 16 entries, half of this config's head_dim of 32.
  weights.emplace("model.layers.1.self_attn.rotary_emb.inv_freq", mx::zeros({16}, mx::float32));
  weights.emplace("lm_head.weight", mx::zeros({96, 64}, mx::float32));
  testing::writeCheckpoint(scratch.path(), kTinyTiedConfig, weights);
  EXPECT_NO_THROW(testing::loadFamily(scratch.path(), createSmolLM3));
}

// Biases on every projection, one unrotated layer, against the double loop.
TEST(SmolLM3Model, MatchesDoublePrecisionReference) {
  // Covers one untied config with biases, interval 2 and layer 1 unrotated, and one tied config
  // with its own head_dim, whose list leaves layer 0 unrotated.
  for (const auto* config : {&kTinyConfig, &kTinyTiedConfig}) {
    FamilyScratch scratch;
    auto weights = testing::perturbedWeights(testing::randomWeights(*createSmolLM3(*config)));
    testing::writeCheckpoint(scratch.path(), *config, weights);
    auto model = testing::loadFamily(scratch.path(), createSmolLM3);
    const auto& c = dynamic_cast<SmolLM3Model&>(*model).configuration();
    // Arguments: 2 layers, hidden 64, vocabulary 96, 4 query heads, then key/value heads and head
    // width as the model resolved them, the norm epsilon and the model's rotary base.
    auto reference = testing::referenceFromStandardKeys(weights, 2, 64, 96, 4, c.kvHeads, c.resolvedHeadDimensions(),
                                                        1e-6, c.ropeTheta);
    // A zero rotary width makes the reference skip rotation on exactly the layers the
    // configuration marks with 0.
    for (int i = 0; i < 2; ++i)
      if (c.noRopeLayers[i] == 0) reference.layers[i].rotaryDims = 0;
    testing::expectLogitsNear((*model)(testing::tokenRow(kPrompt), nullptr), reference.logits(kPrompt), 2e-4);
  }
}

// Without positions one attention layer sees the earlier tokens as a set:
// swapping two of them leaves the last position's logits unchanged, at any
// cache offset; with its rotary step they change.
TEST(SmolLM3Model, NoPELayersIgnoreTokenOrder) {
  // Returns the last position's logits. The uncached path slices them from one full pass. The
  // cached path feeds two tokens, then one at a time, so each step attends from a nonzero cache
  // offset.
  auto last = [](LanguageModel& model, const std::vector<int>& ids, bool cached) {
    if (!cached) {
      auto full = model(testing::tokenRow(ids), nullptr);
      return mx::slice(full, {0, int(ids.size()) - 1, 0}, {1, int(ids.size()), full.shape(2)});
    }
    auto cache = model.newCache(std::nullopt);
    mx::array out = model(testing::tokenRow({ids[0], ids[1]}), &cache);
    for (size_t i = 2; i < ids.size(); ++i) out = model(testing::tokenRow({ids[i]}), &cache);
    // After five ids the first layer's cache offset must be 5, showing every token went through
    // the cache.
    EXPECT_EQ(cache.front()->offset(), static_cast<int>(ids.size()));
    return out;
  };
  // With one layer, interval 1 unrotates it; interval 4 marks only layer index 3, which does not
  // exist here, so the single layer keeps its rotary step.
  for (const char* interval : {"1", "4"}) {
    FamilyScratch scratch;
    const auto config = layered(1, std::string(R"(, "no_rope_layer_interval": )") + interval);
    auto weights = testing::perturbedWeights(testing::randomWeights(*createSmolLM3(config)));
    testing::writeCheckpoint(scratch.path(), config, weights);
    auto model = testing::loadFamily(scratch.path(), createSmolLM3);
    for (bool cached : {false, true}) {
      // Ids 5 and 14 swap places while the final id 7 stays put, so only the order of the earlier
      // tokens changes.
      const float d = testing::maxAbsDifference(last(*model, {5, 9, 14, 2, 7}, cached),
                                                last(*model, {14, 9, 5, 2, 7}, cached));
      // Unrotated attention is a weighted sum over a set, so the difference is at rounding level;
      // with rotation it must be clearly visible.
      if (std::string(interval) == "1") {
        EXPECT_LT(d, 1e-4f) << "cached " << cached;
      } else {
        EXPECT_GT(d, 1e-3f) << "cached " << cached;
      }
    }
  }
}

}  // namespace
}  // namespace orvane
