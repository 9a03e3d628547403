/*
 * Tests the Qwen2 family through the registry, both under "qwen2" and under "acereason". The
 * configuration tests cover defaults and biases, which rope_scaling forms change the rotary scale,
 * and the exact refusal messages. The loading tests write random weights to a scratch checkpoint
 * and reload them untied and tied, in float and 4-bit form. They also check that sanitizing drops
 * stored rotary frequencies and a tied head but not a missing bias. The reference test compares
 * logits against a double-precision loop for the plain, linearly scaled and traditional rotary
 * variants.
 */
#include <gtest/gtest.h>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneLLM/LLMModelFactory.h"
#include "Libraries/OrvaneLLM/Models/Qwen2.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/module.h"
#include "Platform/JSON/Writer.h"
#include "Tests/Libraries/OrvaneLLM/DecoderReference.h"
#include "Tests/Libraries/OrvaneLLM/FamilyHarness.h"

namespace orvane {
namespace {

using testing::FamilyCase;
using testing::FamilyScratch;

std::shared_ptr<LanguageModel> createQwen2(const std::string& config) {
  return LLMTypeRegistry::shared().createModel(config, "qwen2");
}

// Hidden 64 over 4 heads gives a head width of 16; the 4 query heads share 2 key/value heads; the
// lm_head is untied.
const std::string kTinyConfig =
    R"({"model_type": "qwen2", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 96,
        "rope_theta": 10000.0})";
// Tied: there is one key/value head and no separate lm_head, and linear factor 4 gives a rotary
// scale of 1/4.
const std::string kTinyTiedConfig =
    R"({"model_type": "qwen2", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 1, "rms_norm_eps": 1e-6, "vocab_size": 96,
        "tie_word_embeddings": true, "rope_scaling": {"type": "linear", "factor": 4}})";

const std::vector<int> kPrompt = {3, 17, 42, 5, 88, 1, 64, 23, 9, 70, 31};

// The scaling argument is spliced in as the raw JSON value of rope_scaling.
std::string withScaling(const std::string& scaling) {
  return R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128, "num_attention_heads": 4,
             "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 96, "rope_scaling": )" +
         scaling + "}";
}

TEST(Qwen2Configuration, DefaultsBiasesAndEncoding) {
  // This config sets no rope_theta, so the default base of 1000000 is what gets checked.
  auto c = Qwen2Configuration::decode(
      R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128, "num_attention_heads": 4,
          "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 96})");
  Qwen2Model model(c);
  const auto& attention = *model.model->layers[0]->attention;
  auto* rope = dynamic_cast<StandardRoPE*>(attention.rope.get());
  ASSERT_TRUE(rope);
  EXPECT_FLOAT_EQ(rope->base(), 1000000.0f);
  EXPECT_FALSE(rope->traditional());
  EXPECT_FLOAT_EQ(rope->scale(), 1.0f);
  // The full head width, 64/4 = 16, is rotated.
  EXPECT_EQ(rope->dims(), 16);
  EXPECT_TRUE(model.lmHead);
  // Biases on q, k and v only.
  EXPECT_TRUE(attention.wq->bias() && attention.wk->bias() && attention.wv->bias());
  // The output projection and the MLP gate carry no bias.
  EXPECT_FALSE(attention.wo->bias());
  EXPECT_FALSE(model.model->layers[0]->mlp->gate->bias());
  EXPECT_EQ(model.kvHeads(), std::vector<int>{2});

  auto tied = Qwen2Configuration::decode(kTinyTiedConfig);
  // Encoding and decoding again must keep the scaling object and the tied flag, and re-encoding
  // must produce identical JSON text.
  auto again = Qwen2Configuration::decode(platform::json::write(tied.encode()));
  EXPECT_EQ(again.ropeScaling, tied.ropeScaling);
  EXPECT_TRUE(again.tieWordEmbeddings);
  EXPECT_EQ(platform::json::write(again.encode()), platform::json::write(tied.encode()));
}

TEST(Qwen2Configuration, RotaryScaleReadsOnlyALinearType) {
  struct Case {
    std::string scaling;
    float scale;
  };
  // The scale is 1/factor only under the key "type" with value "linear"; a one-element array is
  // read as its value, so [2] gives 0.5. The "rope_type" key, the dynamic type and a missing
  // factor all leave the scale at 1.
  const std::vector<Case> cases = {
      {R"({"type": "linear", "factor": 4})", 0.25f},
      {R"({"type": "linear", "factor": [2]})", 0.5f},
      {R"({"rope_type": "linear", "factor": 4})", 1.0f},
      {R"({"type": "dynamic", "factor": 4})", 1.0f},
      {R"({"type": "linear"})", 1.0f},
  };
  for (const auto& c : cases) {
    Qwen2Model model(Qwen2Configuration::decode(withScaling(c.scaling)));
    auto* rope = dynamic_cast<StandardRoPE*>(model.model->layers[0]->attention->rope.get());
    ASSERT_TRUE(rope) << c.scaling;
    EXPECT_FLOAT_EQ(rope->scale(), c.scale) << c.scaling;
  }
  // A string factor, or an array of more than one number, is refused by the decoder itself.
  for (const char* scaling : {R"({"type": "linear", "factor": "four"})", R"({"type": "linear", "factor": [2, 3]})"}) {
    try {
      Qwen2Configuration::decode(withScaling(scaling));
      ADD_FAILURE() << "accepted " << scaling;
    } catch (const ModelFactoryError& e) {
      EXPECT_STREQ(e.what(), "Invalid model configuration: ropeScaling.factor must be a float");
    }
  }
}

TEST(Qwen2Configuration, RefusesConfigurationsThatDescribeNoModel) {
  // The key/value head count is fixed at 2, so each case fails only on the sizes it varies.
  const std::string base = R"("intermediate_size": 128, "rms_norm_eps": 1e-6, "num_key_value_heads": 2, )";
  struct Case {
    std::string sizes;
    std::string message;
  };
  // Worked cases: hidden 2 over 4 heads gives a head width of 0; hidden 60 over 4 gives 15, which
  // is odd and so refused as the rotary width; a layer count of 2000000000 exceeds the limit of
  // 4096.
  const std::vector<Case> cases = {
      {R"("hidden_size": 64, "num_hidden_layers": 1, "num_attention_heads": 0, "vocab_size": 96)",
       "num_attention_heads must be at least 1, got 0."},
      {R"("hidden_size": 64, "num_hidden_layers": 1, "num_attention_heads": 4, "vocab_size": 0)",
       "vocab_size must be at least 1, got 0."},
      {R"("hidden_size": 64, "num_hidden_layers": -2, "num_attention_heads": 4, "vocab_size": 96)",
       "num_hidden_layers must be at least 0, got -2."},
      {R"("hidden_size": 64, "num_hidden_layers": 2000000000, "num_attention_heads": 4, "vocab_size": 96)",
       "num_hidden_layers must be at most 4096, got 2000000000."},
      {R"("hidden_size": 2, "num_hidden_layers": 1, "num_attention_heads": 4, "vocab_size": 96)",
       "hidden_size 2 over 4 attention heads leaves no head width."},
      {R"("hidden_size": 60, "num_hidden_layers": 1, "num_attention_heads": 4, "vocab_size": 96)",
       "the rotary dimension must be a positive even count of at most the head dimension 15, got 15."},
      {R"("hidden_size": 64, "num_hidden_layers": 1, "num_attention_heads": 4, "vocab_size": 96,
          "rope_scaling": {"type": "linear", "factor": 0})",
       "rope_scaling.factor must be a positive number."},
  };
  for (const auto& c : cases) {
    try {
      createQwen2("{" + base + c.sizes + "}");
      ADD_FAILURE() << "accepted: " << c.sizes;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
      EXPECT_EQ(std::string(e.what()), "Invalid model configuration: Qwen2Configuration: " + c.message);
    }
  }
  // A config missing the required keys fails during decoding, with a different exception type.
  EXPECT_THROW(createQwen2(R"({"hidden_size": 64})"), DecodingError);
}

TEST(Qwen2Model, BothTypesBuildTheSameFamily) {
  for (const char* type : {"qwen2", "acereason"})
    EXPECT_TRUE(dynamic_cast<Qwen2Model*>(LLMTypeRegistry::shared().createModel(kTinyConfig, type).get())) << type;
}

class Qwen2Family : public ::testing::TestWithParam<std::tuple<std::string, std::optional<int>>> {};

TEST_P(Qwen2Family, LoadsStrictlyAndDecodesLikeTheFullPass) {
  const auto& [config, bits] = GetParam();
  FamilyScratch scratch;
  auto model = testing::randomFamilyModel(scratch, FamilyCase{config, createQwen2}, bits);
  // Seven projections in each of the two layers plus the embedding, plus the head only when it is
  // untied: 16 for kTinyConfig and 15 for the tied config.
  const int projections = 2 * 7 + 1 + (config == kTinyConfig ? 1 : 0);
  EXPECT_EQ(testing::quantizedModuleCount(*model), bits ? projections : 0);
  testing::expectCachedDecodeMatchesFull(*model, kPrompt, 4);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 3, PrefillParameters::Chunking::balanced);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 4, PrefillParameters::Chunking::remainder);
  // With its last entry removed, the cache no longer has one entry per layer, and the call must
  // throw invalid_argument.
  auto cache = model->newCache(std::nullopt);
  cache.pop_back();
  EXPECT_THROW((*model)(testing::tokenRow({1, 2}), &cache), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(FloatAndQuantized, Qwen2Family,
                         ::testing::Values(std::make_tuple(kTinyConfig, std::optional<int>()),
                                           std::make_tuple(kTinyConfig, std::optional<int>(4)),
                                           std::make_tuple(kTinyTiedConfig, std::optional<int>()),
                                           std::make_tuple(kTinyTiedConfig, std::optional<int>(4))));

TEST(Qwen2Model, SanitizeDropsRotaryFrequenciesAndATiedHead) {
  FamilyScratch scratch;
  auto weights = testing::randomWeights(*createQwen2(kTinyTiedConfig));
  // Extra keys that sanitizing must drop: the stored rotary frequencies, and an lm_head that the
  // tied config has no module for.
  weights.emplace("model.layers.0.self_attn.rotary_emb.inv_freq", mx::zeros({8}, mx::float32));
  weights.emplace("lm_head.weight", mx::zeros({96, 64}, mx::float32));
  testing::writeCheckpoint(scratch.path(), kTinyTiedConfig, weights);
  EXPECT_NO_THROW(testing::loadFamily(scratch.path(), createQwen2));
  // Removing a bias the model expects must fail the load with UpdateError, and the error must name
  // that key.
  weights.erase("model.layers.1.self_attn.k_proj.bias");
  testing::writeCheckpoint(scratch.path(), kTinyTiedConfig, weights);
  try {
    testing::loadFamily(scratch.path(), createQwen2);
    ADD_FAILURE() << "a missing bias loaded";
  } catch (const mx::nn::UpdateError& e) {
    EXPECT_EQ(e.key(), "model.layers.1.self_attn.k_proj.bias");
  }
}

// Two layers with biased q/k/v (the linear rotary scale in the tied case,
// traditional rotary pairs in the third), against the double-precision loop.
TEST(Qwen2Model, MatchesDoublePrecisionReference) {
  // Splices rope_traditional into kTinyConfig before its final closing brace.
  const std::string traditional = kTinyConfig.substr(0, kTinyConfig.rfind('}')) + R"(, "rope_traditional": true})";
  for (const auto* config : {&kTinyConfig, &kTinyTiedConfig, &traditional}) {
    FamilyScratch scratch;
    // The weights are perturbed after random generation, then used both in the checkpoint and in
    // the reference.
    auto weights = testing::perturbedWeights(testing::randomWeights(*createQwen2(*config)));
    testing::writeCheckpoint(scratch.path(), *config, weights);
    auto model = testing::loadFamily(scratch.path(), createQwen2);
    const auto& c = dynamic_cast<Qwen2Model&>(*model).configuration();
    // Layer count 2, hidden 64, vocabulary 96, 4 heads and head width 16 mirror the JSON configs;
    // the key/value head count and theta come from the decoded configuration, so they follow each
    // variant.
    auto reference = testing::referenceFromStandardKeys(weights, 2, 64, 96, 4, c.kvHeads, 16, 1e-6, c.ropeTheta);
    ASSERT_FALSE(reference.layers[0].q.bias.empty());
    for (auto& layer : reference.layers) {
      // The rotary scale and the traditional flag come from the model's configuration, so the
      // reference follows each variant.
      layer.rotaryScale = c.rotaryScale();
      layer.traditional = c.ropeTraditional;
    }
    testing::expectLogitsNear((*model)(testing::tokenRow(kPrompt), nullptr), reference.logits(kPrompt), 2e-4);
  }
}

}  // namespace
}  // namespace orvane
