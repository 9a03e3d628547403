/*
 * Decodes, checks and re-encodes a diffusion decoder's configuration, and supplies the helpers its
 * unmasking loop schedules with. decode reads every field through ConfigurationFields and then
 * calls validate, so bad sizes or rope settings are refused before any module is built. The
 * scheduling helpers spread a mask count over steps, rank candidates by score, and keep the best.
 * Weight filtering drops rotary frequency tensors and keys under base_model.
 */
#include "Libraries/OrvaneLLM/Models/NemotronLabsDiffusion.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"
#include "Libraries/OrvaneLLM/Models/DecoderPattern.h"
#include "Libraries/OrvaneLLM/Models/Detail/ConfigurationFields.h"
#include "Platform/JSON/Value.h"

namespace orvane {

int NemotronLabsDiffusionConfiguration::resolvedHeadDimensions() const {
  // Integer division when head_dim is absent. decode returns only after validate has refused zero
  // heads.
  return headDimensions ? *headDimensions : hiddenSize / attentionHeads;
}

namespace {

constexpr std::string_view kContext = "NemotronLabsDiffusionConfiguration";

}  // namespace

void NemotronLabsDiffusionConfiguration::validate() const {
  // validateDecoderSizes returns the head width. That whole width is rotated, so it is checked as
  // both the rotated count and the head size: it must be positive and even.
  const int width = validateDecoderSizes(kContext, {hiddenSize, hiddenLayers, intermediateSize, attentionHeads,
                                                    kvHeads, vocabularySize, headDimensions});
  requireRotaryDimensions(kContext, width, width);
  if (maxPositionEmbeddings) requireAtLeast(kContext, "max_position_embeddings", *maxPositionEmbeddings, 1);
  // isfinite also refuses NaN and infinity, which the comparison alone would let through; zero is
  // allowed.
  if (!std::isfinite(rmsNormEps) || rmsNormEps < 0.0f)
    refuseConfiguration(kContext, "rms_norm_eps must not be negative.");
  // The attention's rotary layer comes from the whole block; build one to refuse a kind it cannot make.
  float base = ropeTheta;
  // Here a numeric rope_theta inside the block becomes the base; a non-numeric entry keeps
  // ropeTheta.
  if (ropeParameters) {
    auto entry = ropeParameters->find("rope_theta");
    if (entry != ropeParameters->end())
      if (auto theta = entry->second.asFloat()) base = *theta;
  }
  (void)initializeRope(width, base, false, ropeParameters, maxPositionEmbeddings);
}

// All fields are read before validate, so a missing or mistyped key throws DecodingError before
// any configuration refusal.
NemotronLabsDiffusionConfiguration NemotronLabsDiffusionConfiguration::decode(const JSONReader& reader) {
  detail::ConfigurationFields f(reader);
  NemotronLabsDiffusionConfiguration c;
  c.modelType = f.string("model_type", c.modelType);
  c.hiddenSize = f.integer("hidden_size");
  c.hiddenLayers = f.integer("num_hidden_layers");
  c.intermediateSize = f.integer("intermediate_size");
  c.attentionHeads = f.integer("num_attention_heads");
  // Without num_key_value_heads, each query head gets its own key/value head.
  c.kvHeads = f.integer("num_key_value_heads", c.attentionHeads);
  c.headDimensions = f.optionalInteger("head_dim");
  c.rmsNormEps = f.floating("rms_norm_eps");
  c.vocabularySize = f.integer("vocab_size");
  c.maxPositionEmbeddings = f.optionalInteger("max_position_embeddings");
  // The block comes first: its "rope_theta" stands in for a missing top-level one.
  c.ropeParameters = f.optionalScaling("rope_parameters");
  if (f.contains("rope_theta")) {
    c.ropeTheta = f.floating("rope_theta");
  } else if (c.ropeParameters && !c.ropeParameters->empty()) {
    auto entry = c.ropeParameters->find("rope_theta");
    // A top-level rope_theta wins. Otherwise the block's entry is used, and one that is not a
    // number gives 1000000. With neither, the struct default stays.
    if (entry != c.ropeParameters->end()) c.ropeTheta = entry->second.asFloat().value_or(1000000.0f);
  }
  c.attentionBias = f.boolean("attention_bias", false);
  c.mlpBias = f.boolean("mlp_bias", false);
  // Absent keys give mask token 100 and block size 32.
  c.maskTokenId = f.integer("mask_token_id", 100);
  c.blockSize = f.integer("block_size", 32);
  c.dlmParadigm = f.string("dlm_paradigm", c.dlmParadigm);
  c.slidingWindow = f.optionalInteger("sliding_window");
  c.attentionDropout = f.floating("attention_dropout", 0.0f);
  c.validate();
  return c;
}

NemotronLabsDiffusionConfiguration NemotronLabsDiffusionConfiguration::decode(std::string_view configJSON) {
  return decode(JSONReader::parseJSON5(configJSON));
}

// rope_theta is always written, so a theta taken from the block reappears at the top level. Float
// fields use encodeFloat to keep their short decimal form.
platform::json::Value NemotronLabsDiffusionConfiguration::encode() const {
  using platform::json::Value;
  std::vector<std::pair<std::string, Value>> m;
  m.emplace_back("model_type", Value(modelType));
  m.emplace_back("hidden_size", Value(hiddenSize));
  m.emplace_back("num_hidden_layers", Value(hiddenLayers));
  m.emplace_back("intermediate_size", Value(intermediateSize));
  m.emplace_back("num_attention_heads", Value(attentionHeads));
  m.emplace_back("num_key_value_heads", Value(kvHeads));
  if (headDimensions) m.emplace_back("head_dim", Value(*headDimensions));
  m.emplace_back("rms_norm_eps", detail::encodeFloat(rmsNormEps));
  m.emplace_back("vocab_size", Value(vocabularySize));
  if (maxPositionEmbeddings) m.emplace_back("max_position_embeddings", Value(*maxPositionEmbeddings));
  m.emplace_back("rope_theta", detail::encodeFloat(ropeTheta));
  if (ropeParameters) {
    std::vector<std::pair<std::string, Value>> p;
    for (const auto& [key, value] : *ropeParameters) p.emplace_back(key, value.encode());
    m.emplace_back("rope_parameters", Value::object(p));
  }
  m.emplace_back("attention_bias", Value(attentionBias));
  m.emplace_back("mlp_bias", Value(mlpBias));
  m.emplace_back("mask_token_id", Value(maskTokenId));
  m.emplace_back("block_size", Value(blockSize));
  m.emplace_back("dlm_paradigm", Value(dlmParadigm));
  if (slidingWindow) m.emplace_back("sliding_window", Value(*slidingWindow));
  m.emplace_back("attention_dropout", detail::encodeFloat(attentionDropout));
  return Value::object(m);
}

// Spreads the masks as evenly as possible, with the remainder going to the earliest steps: 10
// masks over 4 steps give 3, 3, 2, 2. Fewer than one step gives an empty list, and a negative
// count is treated as zero, giving all-zero counts.
std::vector<int> numTransferTokensPerStep(int maskCount, int steps) {
  if (steps < 1) return {};
  const int masks = std::max(maskCount, 0);
  std::vector<int> counts(steps, masks / steps);
  const int remainder = masks % steps;
  for (int i = 0; i < remainder; ++i) ++counts[i];
  return counts;
}

void sortUnmaskingCandidates(std::vector<UnmaskingCandidate>& candidates) {
  // NaN compares unordered with everything; ranking it lowest keeps the order strict.
  auto rank = [](float score) { return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score; };
  // Sorts in descending score order. stable_sort keeps candidates with equal scores, including all
  // NaN scores and negative infinity, in their input order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const UnmaskingCandidate& a, const UnmaskingCandidate& b) { return rank(a.score) > rank(b.score); });
}

// The list is taken by value, so the caller's order is untouched. A count above the list size
// keeps every candidate, and a negative count keeps none.
std::vector<UnmaskingCandidate> scheduledUnmasking(std::vector<UnmaskingCandidate> candidates, int count) {
  sortUnmaskingCandidates(candidates);
  candidates.resize(std::min(candidates.size(), static_cast<size_t>(std::max(count, 0))));
  return candidates;
}

WeightMap filterDiffusionWeights(WeightMap weights) {
  std::erase_if(weights, [](const auto& entry) {
    const std::string& key = entry.first;
    // The rotary name matches anywhere in the key, while base_model. matches only as a prefix.
    return key.find("rotary_emb.inv_freq") != std::string::npos || key.starts_with("base_model.");
  });
  return weights;
}

}  // namespace orvane
