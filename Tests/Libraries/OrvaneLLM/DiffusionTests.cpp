/*
 * Tests the helpers and configuration of the Nemotron Labs diffusion model. Scheduling tests check
 * how many masked positions each step unmasks and how candidates are ranked and picked.
 * Configuration tests cover decoding defaults, choosing the rotary base, the key order of encode()
 * with a decode round trip, and the refusals with their exact messages. The last test checks which
 * checkpoint keys the weight filter drops.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneLLM/Models/NemotronLabsDiffusion.h"
#include "Platform/Array/ops.h"
#include "Platform/JSON/Writer.h"

namespace orvane {
namespace {

// Builds a minimal valid config with 64 hidden units and 4 heads; extra is placed after a comma so
// a case can add or override keys.
std::string diffusionConfig(const std::string& extra) {
  return R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 4,
             "rms_norm_eps": 1e-5, "vocab_size": 96)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Each step gets masks / steps, and the first masks % steps steps get one more: 10 over 4 is 2
// remainder 2, giving {3, 3, 2, 2}; 3 over 5 is 0 remainder 3, giving {1, 1, 1, 0, 0}.
TEST(DiffusionSchedule, SpreadsTheMaskedPositionsOverTheSteps) {
  struct Case {
    int masks, steps;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {10, 4, {3, 3, 2, 2}},
      {32, 32, std::vector<int>(32, 1)},
      {3, 5, {1, 1, 1, 0, 0}},
      {0, 4, {0, 0, 0, 0}},
      {7, 1, {7}},
      // Outside the contract: no steps give no list, a negative count none to unmask.
      {5, 0, {}},
      {5, -2, {}},
      {-3, 2, {0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(numTransferTokensPerStep(c.masks, c.steps), c.expected) << c.masks << " over " << c.steps;
}

// Candidates rank by score, highest first, and equal scores go to the lower position: positions 4
// and 6 both score 0.9, so 4 comes before 6, then 5 with 0.7.
TEST(DiffusionSchedule, UnmasksTheBestScoresFirstPositionOnTies) {
  const std::vector<UnmaskingCandidate> candidates = {{4, 0.9f, 11}, {5, 0.7f, 12}, {6, 0.9f, 13}};
  auto sorted = candidates;
  sortUnmaskingCandidates(sorted);
  std::vector<std::int64_t> order;
  for (const auto& c : sorted) order.push_back(c.pos);
  EXPECT_EQ(order, (std::vector<std::int64_t>{4, 6, 5}));

  // scheduledUnmasking keeps the first k of that order; k = 0 gives none, and k = 9 with three
  // candidates gives all three.
  auto chosen = scheduledUnmasking(candidates, 2);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0], (UnmaskingCandidate{4, 0.9f, 11}));
  EXPECT_EQ(chosen[1], (UnmaskingCandidate{6, 0.9f, 13}));
  EXPECT_TRUE(scheduledUnmasking(candidates, 0).empty());
  EXPECT_EQ(scheduledUnmasking(candidates, 9).size(), 3u);

  // A NaN score (a broken logit row) ranks last instead of breaking the order.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Expected order: 3 (0.9), 1 (0.5), 4 (-1e30), then the NaN scores at positions 0 and 2, which
  // keep the lower position first.
  std::vector<UnmaskingCandidate> odd = {{0, nan, 1}, {1, 0.5f, 2}, {2, nan, 3}, {3, 0.9f, 4}, {4, -1e30f, 5}};
  sortUnmaskingCandidates(odd);
  order.clear();
  for (const auto& c : odd) order.push_back(c.pos);
  EXPECT_EQ(order, (std::vector<std::int64_t>{3, 1, 4, 0, 2}));
}

// With no num_key_value_heads the key/value head count equals the 4 query heads, and the head
// width is 64 / 4 = 16.
TEST(DiffusionConfiguration, DefaultsAndRotaryBase) {
  auto c = NemotronLabsDiffusionConfiguration::decode(diffusionConfig(""));
  EXPECT_EQ(c.modelType, "nemotron_labs_diffusion");
  EXPECT_EQ(c.maskTokenId, 100);
  EXPECT_EQ(c.blockSize, 32);
  EXPECT_EQ(c.dlmParadigm, "bidirectional");
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.resolvedHeadDimensions(), 16);
  EXPECT_FLOAT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_FALSE(c.attentionBias || c.mlpBias);

  struct Case {
    std::string extra;
    float base;
  };
  // A top-level rope_theta beats the one in rope_parameters, and a one-element array is accepted;
  // a string or a missing rope_theta falls back to the default 1000000.
  const std::vector<Case> cases = {
      {R"("rope_parameters": {"rope_theta": 500000})", 500000.0f},
      {R"("rope_parameters": {"rope_theta": [250000.0]})", 250000.0f},
      {R"("rope_parameters": {"rope_theta": "500000"})", 1000000.0f},
      {R"("rope_parameters": {})", 1000000.0f},
      {R"("rope_theta": 10000, "rope_parameters": {"rope_theta": 500000})", 10000.0f},
  };
  for (const auto& k : cases)
    EXPECT_FLOAT_EQ(NemotronLabsDiffusionConfiguration::decode(diffusionConfig(k.extra)).ropeTheta, k.base)
        << k.extra;
}

// encode() writes keys in a fixed order and leaves out optional keys that were not set, such as
// head_dim and sliding_window.
TEST(DiffusionConfiguration, EncodesItsKeysInOrderOptionalOnesWhenPresent) {
  auto c = NemotronLabsDiffusionConfiguration::decode(diffusionConfig(""));
  EXPECT_EQ(platform::json::write(c.encode()),
            R"({"model_type":"nemotron_labs_diffusion","hidden_size":64,"num_hidden_layers":2,)"
            R"("intermediate_size":128,"num_attention_heads":4,"num_key_value_heads":4,"rms_norm_eps":1e-05,)"
            R"("vocab_size":96,"rope_theta":1000000.0,"attention_bias":false,"mlp_bias":false,)"
            R"("mask_token_id":100,"block_size":32,"dlm_paradigm":"bidirectional","attention_dropout":0.0})");
  auto full = NemotronLabsDiffusionConfiguration::decode(diffusionConfig(
      R"("head_dim": 32, "max_position_embeddings": 4096, "sliding_window": 512, "mask_token_id": 7,
         "rope_parameters": {"rope_theta": 500000, "llama_4_scaling_beta": 0.1,
                             "original_max_position_embeddings": 8192})"));
  // Decoding the encoded text must give back the optional fields, and rope_parameters keeps all
  // three of its entries, including ones decoding does not use.
  auto again = NemotronLabsDiffusionConfiguration::decode(platform::json::write(full.encode()));
  EXPECT_EQ(again.headDimensions, 32);
  EXPECT_EQ(again.maxPositionEmbeddings, 4096);
  EXPECT_EQ(again.slidingWindow, 512);
  EXPECT_EQ(again.maskTokenId, 7);
  EXPECT_FLOAT_EQ(again.ropeTheta, 500000.0f);
  ASSERT_TRUE(again.ropeParameters);
  EXPECT_EQ(again.ropeParameters->size(), 3u);
  EXPECT_EQ(again.ropeParameters->at("original_max_position_embeddings").asInt(), 8192);
}

// Each message is checked whole, after the common "Invalid model configuration" prefix and the
// configuration type name.
TEST(DiffusionConfiguration, RefusesConfigurationsNoEncoderHas) {
  struct Case {
    std::string config;
    std::string message;
  };
  // Cases: 64 / 128 heads rounds to a head width of 0; an odd head_dim of 15 cannot be the even
  // rotary dimension; 1073741824 times 4 heads gives the 4294967296-wide layer that is refused.
  const std::vector<Case> cases = {
      {R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 0,
           "rms_norm_eps": 1e-5, "vocab_size": 96})",
       "num_attention_heads must be at least 1, got 0."},
      {R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 0,
           "head_dim": 16, "num_key_value_heads": 1, "rms_norm_eps": 1e-5, "vocab_size": 96})",
       "num_attention_heads must be at least 1, got 0."},
      {R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 128,
           "rms_norm_eps": 1e-5, "vocab_size": 96})",
       "hidden_size 64 over 128 attention heads leaves no head width."},
      {diffusionConfig(R"("head_dim": 0)"), "head_dim must be at least 1, got 0."},
      {diffusionConfig(R"("head_dim": 15)"),
       "the rotary dimension must be a positive even count of at most the head dimension 15, got 15."},
      {R"({"hidden_size": 64, "num_hidden_layers": -1, "intermediate_size": 128, "num_attention_heads": 4,
           "rms_norm_eps": 1e-5, "vocab_size": 96})",
       "num_hidden_layers must be at least 0, got -1."},
      {R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 4,
           "rms_norm_eps": 1e-5, "vocab_size": 0})",
       "vocab_size must be at least 1, got 0."},
      {diffusionConfig(R"("num_key_value_heads": 3)"), "num_attention_heads (4) must be a multiple of num_key_value_heads (3)."},
      {diffusionConfig(R"("head_dim": 1073741824)"), "a layer width of 4294967296 is too large."},
  };
  for (const auto& c : cases) {
    try {
      NemotronLabsDiffusionConfiguration::decode(c.config);
      ADD_FAILURE() << "accepted: " << c.config;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
      EXPECT_EQ(std::string(e.what()), "Invalid model configuration: NemotronLabsDiffusionConfiguration: " + c.message);
    }
  }
  // A rotary kind no layer exists for is refused when decoding, not at the first step.
  try {
    NemotronLabsDiffusionConfiguration::decode(diffusionConfig(R"("rope_parameters": {"rope_type": "dynamic", "factor": 2})"));
    ADD_FAILURE() << "an unknown rotary kind decoded";
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
  }
  // A config missing required keys fails with DecodingError, not ModelFactoryError.
  EXPECT_THROW(NemotronLabsDiffusionConfiguration::decode(R"({"hidden_size": 64})"), DecodingError);
  // The mask id must fit a signed 32-bit integer.
  EXPECT_THROW(NemotronLabsDiffusionConfiguration::decode(diffusionConfig(R"("mask_token_id": 4294967296)")),
               DecodingError);
  // A string where block_size expects an integer is also a DecodingError.
  EXPECT_THROW(NemotronLabsDiffusionConfiguration::decode(diffusionConfig(R"("block_size": "big")")), DecodingError);
}

// Keys under rotary_emb.inv_freq and keys starting with "base_model." are dropped.
// "model.base_model.weight" only contains that text and is kept, so two of the four entries
// remain.
TEST(DiffusionWeights, DropsRotaryFrequenciesAndBaseModelCopies) {
  WeightMap weights{{"model.layers.0.self_attn.rotary_emb.inv_freq", mx::zeros({4}, mx::float32)},
                    {"base_model.model.embed_tokens.weight", mx::zeros({2, 2}, mx::float32)},
                    {"model.embed_tokens.weight", mx::zeros({2, 2}, mx::float32)},
                    {"model.base_model.weight", mx::zeros({2}, mx::float32)}};
  auto kept = filterDiffusionWeights(std::move(weights));
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept.contains("model.embed_tokens.weight"));
  EXPECT_TRUE(kept.contains("model.base_model.weight"));
}

}  // namespace
}  // namespace orvane
