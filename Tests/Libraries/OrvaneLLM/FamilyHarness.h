#pragma once
// Checks every model family runs: a tiny random checkpoint written to a
// scratch folder (float or affine-quantized), a strict load through the
// runtime's loader, cached decoding against the full forward pass, and the
// chunked prompt prefill against the unchunked one.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/BaseConfiguration.h"
#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Libraries/OrvaneCommon/PrefillParameters.h"
#include "Platform/Array/io.h"
#include "Platform/Array/nn/quantize.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/quantized.h"

namespace orvane::testing {

class FamilyScratch {
 public:
  FamilyScratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "burnix-family-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
    path_ = pattern;
  }
  ~FamilyScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FamilyScratch(const FamilyScratch&) = delete;
  FamilyScratch& operator=(const FamilyScratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Builds a family's model from config.json text.
using FamilyCreator = std::function<std::shared_ptr<LanguageModel>(const std::string& configJSON)>;

struct FamilyCase {
  std::string configJSON;  // without a "quantization" block
  FamilyCreator create;
};

// The model's own freshly initialised parameters, by weight key.
inline WeightMap randomWeights(const LanguageModel& model) {
  WeightMap weights;
  for (auto& [key, value] : model.parameters().flattened()) weights.emplace(key, value);
  return weights;
}

// Every 2-D ".weight" whose rows split into groups is stored quantized
// (weight, scales, biases), as a quantized checkpoint holds it.
inline WeightMap quantizedWeights(const WeightMap& weights, int groupSize, int bits) {
  WeightMap out;
  for (const auto& [key, value] : weights) {
    const bool weight = key.size() > 7 && key.compare(key.size() - 7, 7, ".weight") == 0;
    if (weight && value.ndim() == 2 && value.shape(1) % groupSize == 0) {
      auto parts = mx::quantize(value, groupSize, bits);
      const auto path = key.substr(0, key.size() - 7);
      out.emplace(path + ".weight", parts[0]);
      out.emplace(path + ".scales", parts[1]);
      out.emplace(path + ".biases", parts[2]);
    } else {
      out.emplace(key, value);
    }
  }
  return out;
}

// Inserts `"quantization": {...}` into a config object text.
inline std::string withQuantization(const std::string& configJSON, int groupSize, int bits) {
  auto close = configJSON.rfind('}');
  return configJSON.substr(0, close) + ", \"quantization\": {\"group_size\": " + std::to_string(groupSize) +
         ", \"bits\": " + std::to_string(bits) + "}}";
}

inline void writeCheckpoint(const std::filesystem::path& dir, const std::string& configJSON,
                            const WeightMap& weights) {
  std::ofstream(dir / "config.json") << configJSON;
  mx::save_safetensors((dir / "model.safetensors").string(), weights);
}

// A fresh model loaded strictly from the checkpoint in `dir`.
inline std::shared_ptr<LanguageModel> loadFamily(const std::filesystem::path& dir, const FamilyCreator& create) {
  std::ifstream in(dir / "config.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto base = BaseConfiguration::decode(text);
  auto model = create(text);
  loadWeights(dir, *model, base.quantization(), base.perLayerQuantization(), WeightFileSelection::automatic);
  return model;
}

// Writes a random checkpoint (quantized when bits is given) and loads it.
inline std::shared_ptr<LanguageModel> randomFamilyModel(const FamilyScratch& scratch, const FamilyCase& family,
                                                        std::optional<int> bits = std::nullopt,
                                                        int groupSize = 64) {
  auto source = family.create(family.configJSON);
  auto weights = randomWeights(*source);
  if (bits) {
    writeCheckpoint(scratch.path(), withQuantization(family.configJSON, groupSize, *bits),
                    quantizedWeights(weights, groupSize, *bits));
  } else {
    writeCheckpoint(scratch.path(), family.configJSON, weights);
  }
  return loadFamily(scratch.path(), family.create);
}

// Modules the loader replaced by their quantized form.
inline int quantizedModuleCount(LanguageModel& model) {
  int count = 0;
  for (const auto& entry : model.named_modules())
    if (dynamic_cast<const mx::nn::Quantized*>(entry.second.get())) ++count;
  return count;
}

inline float maxAbsDifference(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32)))).item<float>();
}

inline mx::array tokenRow(const std::vector<int>& ids) {
  return mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32);
}

// Logits of a prompt run whole, against the prompt's first `prefix` tokens
// run into fresh caches and the rest decoded one token at a time.
inline void expectCachedDecodeMatchesFull(LanguageModel& model, const std::vector<int>& ids, int prefix,
                                          float tolerance = 1e-4f) {
  auto full = model(tokenRow(ids), nullptr);
  auto cache = model.newCache(std::nullopt);
  std::vector<int> head(ids.begin(), ids.begin() + prefix);
  auto first = model(tokenRow(head), &cache);
  EXPECT_LT(maxAbsDifference(first, mx::slice(full, {0, 0, 0}, {1, prefix, full.shape(2)})), tolerance)
      << "prompt of " << prefix;
  for (int i = prefix; i < static_cast<int>(ids.size()); ++i) {
    auto step = model(tokenRow({ids[i]}), &cache);
    EXPECT_LT(maxAbsDifference(step, mx::slice(full, {0, i, 0}, {1, i + 1, full.shape(2)})), tolerance)
        << "decode step at position " << i;
  }
  EXPECT_EQ(cache.front()->offset(), static_cast<int>(ids.size()));
}

// The default prefill in small chunks, then the returned tail, gives the last
// position's logits of the whole prompt run at once.
inline void expectChunkedPrefillMatchesUnchunked(LanguageModel& model, const std::vector<int>& ids, int step,
                                                 PrefillParameters::Chunking chunking,
                                                 float tolerance = 1e-4f) {
  const int n = static_cast<int>(ids.size());
  auto full = model(tokenRow(ids), nullptr);
  auto cache = model.newCache(std::nullopt);
  PrefillParameters prefill;
  prefill.stepSize = step;
  prefill.chunking = chunking;
  LMInput input(mx::array(ids.data(), {n}, mx::int32));
  auto result = model.prepare(input, cache, std::nullopt, prefill);
  ASSERT_TRUE(result.isTokens());
  const auto& tail = std::get<LMInput::Text>(result.value);
  const int rest = static_cast<int>(tail.tokens.size());
  ASSERT_GE(rest, 1);
  EXPECT_EQ(cache.front()->offset(), n - rest);
  auto logits = model(mx::expand_dims(tail.tokens, 0), &cache);
  EXPECT_LT(maxAbsDifference(mx::slice(logits, {0, rest - 1, 0}, {1, rest, logits.shape(2)}),
                             mx::slice(full, {0, n - 1, 0}, {1, n, full.shape(2)})),
            tolerance);
}

}  // namespace orvane::testing
