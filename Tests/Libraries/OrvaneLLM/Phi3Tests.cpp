/*
 * Tests for the Phi3 family: fused q/k/v and gate/up projections, partial rotary dimensions, and
 * the choice of rotary layer from rope_scaling. Configuration cases check the derived shapes and
 * the rotary scales, then check that inputs which describe no model are refused with exact
 * messages. The family harness checks loading, quantization counts, cached decoding, chunked
 * prefill and batching on an untied longrope model and a tied linear-scaled model. A
 * double-precision reference rebuilt from the fused weights must match the logits.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneLLM/LLMModelFactory.h"
#include "Libraries/OrvaneLLM/Models/Phi3.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/module.h"
#include "Platform/JSON/Writer.h"
#include "Tests/Libraries/OrvaneLLM/DecoderReference.h"
#include "Tests/Libraries/OrvaneLLM/FamilyHarness.h"

namespace orvane {
namespace {

using testing::FamilyCase;
using testing::FamilyScratch;

// Routes through the shared registry under "phi3", like the model builds in the harness.
std::shared_ptr<LanguageModel> createPhi3(const std::string& config) {
  return LLMTypeRegistry::shared().createModel(config, "phi3");
}

// Builds a JSON list of n numbers starting at first in steps of 0.5, so factors(4, 1.0f) holds 1,
// 1.5, 2 and 2.5. Longrope lists must hold rotary dimension / 2 values.
std::string factors(int n, float first) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(first + 0.5f * i);
  return s + "]";
}

// Head 16, half of it rotated, long-context scaling with a scale above 1.
const std::string kTinyConfig =
    R"({"model_type": "phi3", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5, "vocab_size": 96,
        "partial_rotary_factor": 0.5, "max_position_embeddings": 16384, "original_max_position_embeddings": 4096,
        "rope_scaling": {"type": "longrope", "long_factor": )" +
    factors(4, 1.0f) + R"(, "short_factor": )" + factors(4, 1.0f) + R"(, "long_mscale": 1.2}})";
// Key/value heads equal query heads here, the head is tied, and linear scaling by 2 replaces
// longrope, so the whole 16-wide head rotates.
const std::string kTinyTiedConfig =
    R"({"model_type": "phi3", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 96,
        "max_position_embeddings": 4096, "original_max_position_embeddings": 4096, "tie_word_embeddings": true,
        "rope_scaling": {"type": "linear", "factor": 2.0}})";

const std::vector<int> kPrompt = {3, 17, 42, 5, 88, 1, 64, 23, 9, 70, 31};

// Head dimension 96 (3072 / 32).
std::string large(const std::string& extra) {
  return R"({"hidden_size": 3072, "num_hidden_layers": 1, "intermediate_size": 64, "num_attention_heads": 32,
             "num_key_value_heads": 8, "rms_norm_eps": 1e-5, "vocab_size": 32, )" +
         extra + "}";
}

TEST(Phi3Configuration, PartialRotaryAndFusedProjections) {
  Phi3Model full(Phi3Configuration::decode(
      large(R"("max_position_embeddings": 4096, "original_max_position_embeddings": 4096)")));
  // Each head is 3072 / 32 = 96 wide.
  const auto& attention = *full.model->layers[0]->attention;
  EXPECT_EQ(attention.ropeDim, 96);
  // 4608 = (32 + 2 × 8) × 96. q takes rows up to 32 × 96 = 3072, and k takes the next 8 × 96 =
  // 768.
  EXPECT_EQ(attention.wqkv->shape(), std::make_pair(4608, 3072));  // split at 3072 and 3840
  // 128 = 2 × intermediate_size 64, since the gate and up rows are fused.
  EXPECT_EQ(full.model->layers[0]->mlp->gate_up->shape(), std::make_pair(128, 3072));
  EXPECT_FLOAT_EQ(attention.scale, 1.0f / std::sqrt(96.0f));
  auto* rope = dynamic_cast<StandardRoPE*>(attention.rope.get());
  ASSERT_TRUE(rope);
  // With no rope_scaling the layer is a plain RoPE with base 10000 and scale 1.
  EXPECT_FLOAT_EQ(rope->base(), 10000.0f);
  EXPECT_FLOAT_EQ(rope->scale(), 1.0f);
  EXPECT_TRUE(full.lmHead);
  EXPECT_EQ(full.loraDefaultKeys(), (std::vector<std::string>{"self_attn.qkv_proj", "self_attn.o_proj",
                                                              "mlp.gate_up_proj", "mlp.down_proj"}));

  Phi3Model half(Phi3Configuration::decode(large(
      R"("partial_rotary_factor": 0.5, "max_position_embeddings": 4096, "original_max_position_embeddings": 4096)")));
  EXPECT_EQ(half.model->layers[0]->attention->ropeDim, 48);

  auto c = Phi3Configuration::decode(kTinyConfig);
  ASSERT_TRUE(c.ropeScaling);
  EXPECT_EQ(c.ropeScaling->longMScale, 1.2f);
  // Encoding and decoding again keeps the scaling record and the partial factor. Encoding a second
  // time gives identical text, so the round trip is stable.
  auto again = Phi3Configuration::decode(platform::json::write(c.encode()));
  EXPECT_EQ(again.ropeScaling, c.ropeScaling);
  EXPECT_FLOAT_EQ(again.partialRotaryFactor, 0.5f);
  EXPECT_EQ(platform::json::write(again.encode()), platform::json::write(c.encode()));
}

TEST(Phi3Configuration, RotaryLayerFollowsTheScaling) {
  struct Case {
    std::string scaling;
    int maxPositions;
    std::string layer;
    float scale;
  };
  // 48 factors per list, because the full 96-wide head rotates and needs 96 / 2 values.
  const std::string lists = R"("long_factor": )" + factors(48, 1.0f) + R"(, "short_factor": )" + factors(48, 1.0f);
  // The 1.1902381 scale is √(1 + ln(131072 / 4096) / ln 4096) = √(1 + 5/12). When the two position
  // limits are equal, the logarithm is 0 and the scale is 1. Without short_factor the layer falls
  // back to plain RoPE, and linear factor 2 gives scale 1/2.
  const std::vector<Case> cases = {
      {R"({"type": "longrope", )" + lists + "}", 131072, "SuScaledRoPE", 1.1902381f},
      {R"({"type": "su", )" + lists + "}", 131072, "SuScaledRoPE", 1.1902381f},
      {R"({"type": "longrope", )" + lists + "}", 4096, "SuScaledRoPE", 1.0f},
      {R"({"type": "su", "long_factor": )" + factors(48, 1.0f) + "}", 131072, "RoPE", 1.0f},
      {R"({"type": "linear", "factor": 2.0})", 4096, "RoPE", 0.5f},
  };
  for (const auto& c : cases) {
    Phi3Model model(Phi3Configuration::decode(large(R"("max_position_embeddings": )" + std::to_string(c.maxPositions) +
                                                    R"(, "original_max_position_embeddings": 4096, "rope_scaling": )" +
                                                    c.scaling)));
    auto& rope = *model.model->layers[0]->attention->rope;
    ASSERT_EQ(rope.name(), c.layer) << c.scaling;
    // The expected scale is checked against whichever rotary type was built.
    if (auto* su = dynamic_cast<SuScaledRoPE*>(&rope)) {
      EXPECT_NEAR(su->scale(), c.scale, 1e-5) << c.scaling;
    }
    if (auto* plain = dynamic_cast<StandardRoPE*>(&rope)) {
      EXPECT_FLOAT_EQ(plain->scale(), c.scale) << c.scaling;
    }
  }
}

TEST(Phi3Configuration, RefusesConfigurationsThatDescribeNoModel) {
  auto tiny = [](const std::string& sizes, const std::string& extra = "") {
    return R"({"intermediate_size": 128, "rms_norm_eps": 1e-5, "num_key_value_heads": 2,
               "max_position_embeddings": 8192, "original_max_position_embeddings": 4096, )" +
           sizes + extra + "}";
  };
  const std::string fine = R"("hidden_size": 64, "num_hidden_layers": 1, "num_attention_heads": 4, "vocab_size": 96)";
  struct Case {
    std::string config;
    std::string message;
  };
  // 72 / 4 = 18 wide heads with factor 0.5 give an odd 9 rotary dimensions, and 16 × 0.01
  // truncates to 0. With no partial factor the 16-wide head needs 8 long factors. A leading 0 from
  // factors(8, 0.0f) fails the positivity check.
  const std::vector<Case> cases = {
      {tiny(R"("hidden_size": 64, "num_hidden_layers": 1, "num_attention_heads": 0, "vocab_size": 96)"),
       "num_attention_heads must be at least 1, got 0."},
      {tiny(R"("hidden_size": 64, "num_hidden_layers": 1, "num_attention_heads": 4, "vocab_size": -5)"),
       "vocab_size must be at least 1, got -5."},
      {tiny(R"("hidden_size": 64, "num_hidden_layers": -1, "num_attention_heads": 4, "vocab_size": 96)"),
       "num_hidden_layers must be at least 0, got -1."},
      {tiny(R"("hidden_size": 72, "num_hidden_layers": 1, "num_attention_heads": 4, "vocab_size": 96)",
            R"(, "partial_rotary_factor": 0.5)"),
       "the rotary dimension must be a positive even count of at most the head dimension 18, got 9."},
      {tiny(fine, R"(, "partial_rotary_factor": 0.01)"),
       "the rotary dimension must be a positive even count of at most the head dimension 16, got 0."},
      {tiny(fine, R"(, "partial_rotary_factor": 2.0)"), "partial_rotary_factor must lie in (0, 1]."},
      {tiny(fine, R"(, "rope_scaling": {"type": "longrope", "long_factor": [1, 1, 1], "short_factor": )" +
                      factors(8, 1.0f) + "}"),
       "rope_scaling.long_factor must hold 8 values (rotary dimension / 2), got 3."},
      {tiny(fine, R"(, "rope_scaling": {"type": "su", "long_factor": )" + factors(8, 0.0f) +
                      R"(, "short_factor": )" + factors(8, 1.0f) + "}"),
       "rope_scaling.long_factor must hold positive numbers."},
      {tiny(fine, R"(, "rope_scaling": {"type": "linear", "factor": 0})"),
       "rope_scaling.factor must be a positive number."},
  };
  // Each case must raise invalidConfiguration with the configuration-prefixed message.
  for (const auto& c : cases) {
    try {
      createPhi3(c.config);
      ADD_FAILURE() << "accepted: " << c.config;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
      EXPECT_EQ(std::string(e.what()), "Invalid model configuration: Phi3Configuration: " + c.message);
    }
  }
  // ln(original_max_position_embeddings) divides the long-context scale.
  const std::string one =
      R"({"intermediate_size": 128, "rms_norm_eps": 1e-5, "num_key_value_heads": 2, "max_position_embeddings": 8192,
          "original_max_position_embeddings": 1, )" +
      fine + R"(, "rope_scaling": {"type": "longrope", "long_factor": )" + factors(8, 1.0f) +
      R"(, "short_factor": )" + factors(8, 1.0f) + "}}";
  // An original limit of 1 makes the logarithm in that denominator 0, so the configuration is
  // refused.
  EXPECT_THROW(createPhi3(one), ModelFactoryError);
  EXPECT_NO_THROW(createPhi3(tiny(fine)));
  // Both position limits are required; factor lists must be lists.
  EXPECT_THROW(createPhi3(R"({"intermediate_size": 128, "rms_norm_eps": 1e-5, "num_key_value_heads": 2,
                              "max_position_embeddings": 8192, )" + fine + "}"),
               DecodingError);
  EXPECT_THROW(createPhi3(tiny(fine, R"(, "rope_scaling": {"type": "su", "long_factor": 1.0})")), DecodingError);
}

class Phi3Family : public ::testing::TestWithParam<std::tuple<std::string, std::optional<int>>> {};

TEST_P(Phi3Family, LoadsStrictlyAndDecodesLikeTheFullPass) {
  const auto& [config, bits] = GetParam();
  FamilyScratch scratch;
  auto model = testing::randomFamilyModel(scratch, FamilyCase{config, createPhi3}, bits);
  // Four projections per layer, the embedding and an untied head.
  const int projections = 2 * 4 + 1 + (config == kTinyConfig ? 1 : 0);
  EXPECT_EQ(testing::quantizedModuleCount(*model), bits ? projections : 0);
  testing::expectCachedDecodeMatchesFull(*model, kPrompt, 4);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 3, PrefillParameters::Chunking::balanced);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 4, PrefillParameters::Chunking::remainder);
}

INSTANTIATE_TEST_SUITE_P(FloatAndQuantized, Phi3Family,
                         ::testing::Values(std::make_tuple(kTinyConfig, std::optional<int>()),
                                           std::make_tuple(kTinyConfig, std::optional<int>(4)),
                                           std::make_tuple(kTinyTiedConfig, std::optional<int>()),
                                           std::make_tuple(kTinyTiedConfig, std::optional<int>(4))));

TEST(Phi3Model, SanitizeDropsATiedHeadAndSeparateProjectionsFail) {
  FamilyScratch scratch;
  auto weights = testing::randomWeights(*createPhi3(kTinyTiedConfig));
  // A tied checkpoint that also carries lm_head.weight still loads, because sanitize drops that
  // tensor.
  weights.emplace("lm_head.weight", mx::zeros({96, 64}, mx::float32));
  testing::writeCheckpoint(scratch.path(), kTinyTiedConfig, weights);
  EXPECT_NO_THROW(testing::loadFamily(scratch.path(), createPhi3));
  // An unfused q_proj has no matching parameter, so the strict update throws instead of ignoring
  // it.
  weights.emplace("model.layers.0.self_attn.q_proj.weight", mx::zeros({64, 64}, mx::float32));
  testing::writeCheckpoint(scratch.path(), kTinyTiedConfig, weights);
  EXPECT_THROW(testing::loadFamily(scratch.path(), createPhi3), mx::nn::UpdateError);
}

// The fused projections split by rows, half-head rotation with long factors
// and the long-context input scale, against the double-precision loop.
TEST(Phi3Model, MatchesDoublePrecisionReference) {
  for (const auto* config : {&kTinyConfig, &kTinyTiedConfig}) {
    FamilyScratch scratch;
    auto weights = testing::perturbedWeights(testing::randomWeights(*createPhi3(*config)));
    testing::writeCheckpoint(scratch.path(), *config, weights);
    auto model = testing::loadFamily(scratch.path(), createPhi3);
    const auto& c = dynamic_cast<Phi3Model&>(*model).configuration();
    // D is the head width, 64 / 4 = 16, and dims is the rotary width: 8 for the longrope model and
    // 16 for the tied one.
    const int D = 16, H = 4, K = c.kvHeads, I = 128, dims = c.rotaryDimensions();
    // The reference starts from the standard separate-projection layout. The slices below replace
    // its projections with row ranges of the fused weights.
    auto reference = testing::referenceFromStandardKeys(weights, 2, 64, 96, H, K, D, 1e-5, c.ropeTheta);
    for (int i = 0; i < 2; ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      auto qkv = testing::referenceLinear(weights, p + "self_attn.qkv_proj");
      auto gateUp = testing::referenceLinear(weights, p + "mlp.gate_up_proj");
      auto& layer = reference.layers[i];
      layer.q = qkv.rowsOf(0, H * D);
      layer.k = qkv.rowsOf(H * D, (H + K) * D);
      layer.v = qkv.rowsOf((H + K) * D, (H + 2 * K) * D);
      layer.gate = gateUp.rowsOf(0, I);
      layer.up = gateUp.rowsOf(I, 2 * I);
      layer.rotaryDims = dims;
      if (c.usesLongRoPE()) {
        // Each frequency is divided by its long factor, which matches this model because
        // max_position_embeddings 16384 exceeds the original 4096.
        for (int j = 0; j < dims / 2; ++j)
          layer.inverseFrequencies.push_back(
              1.0 / ((*c.ropeScaling->longFactor)[j] * std::pow(double(c.ropeTheta), 2.0 * j / dims)));
        // ln(16384 / 4096) / ln 4096 = 2/12, so queries and keys are scaled by √(7/6) ≈ 1.080.
        layer.rotaryInputScale = std::sqrt(1.0 + std::log(16384.0 / 4096.0) / std::log(4096.0));
      } else {
        // Linear factor 2.0 halves the positions used for rotation.
        layer.rotaryScale = 0.5;
      }
    }
    testing::expectLogitsNear((*model)(testing::tokenRow(kPrompt), nullptr), reference.logits(kPrompt), 2e-4);
  }
}

TEST(Phi3Model, BatchRowsMatchSingleRuns) {
  FamilyScratch scratch;
  auto model = testing::randomFamilyModel(scratch, FamilyCase{kTinyConfig, createPhi3});
  // Three equal-length rows run as one batch must each give the same logits as running that row
  // alone.
  testing::expectBatchRowsMatchSingle(*model, {{3, 17, 42, 5, 88}, {1, 64, 23, 9, 70}, {31, 31, 0, 95, 2}});
}

}  // namespace
}  // namespace orvane
