#pragma once
// What the runtime sees of a language model, whatever its architecture: a
// module tree with a preparation hook, prompt preparation, forward passes and
// cache creation. BaseLanguageModel is the part the weight loader needs.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneCommon/LMInput.h"
#include "Libraries/OrvaneCommon/LMOutput.h"
#include "Libraries/OrvaneCommon/ReasoningConfig.h"
#include "Libraries/OrvaneCommon/ToolCallFormat.h"
#include "Platform/Array/nn/module.h"

namespace orvane {

struct GenerateParameters;
struct PrefillParameters;
struct KVCacheStatus;

using WeightMap = std::unordered_map<std::string, mx::array>;
using WeightMetadata = std::unordered_map<std::string, std::string>;

// A model's own tool-call syntax and reasoning markers; both absent by default.
class ChatConventionsProviding {
 public:
  virtual ~ChatConventionsProviding() = default;
  virtual std::optional<ToolCallFormat> toolCallFormat() const { return std::nullopt; }
  virtual std::optional<ReasoningConfig> reasoningConfig() const { return std::nullopt; }
};

class BaseLanguageModel : public mx::nn::Module {
 public:
  // Renames, drops or reshapes checkpoint tensors to match the module tree.
  virtual WeightMap sanitize(WeightMap weights);
  // The same with the checkpoint's string metadata, which the default ignores.
  virtual WeightMap sanitize(WeightMap weights, const WeightMetadata& metadata);
};

// Per layer that gets a cache, its number of key/value heads.
class KVCacheDimensionProvider {
 public:
  virtual ~KVCacheDimensionProvider() = default;
  virtual std::vector<int> kvHeads() const = 0;
};

class LanguageModel : public BaseLanguageModel, public ChatConventionsProviding {
 public:
  using BaseLanguageModel::sanitize;

  // Runs once after the weights are in place, and again when they change.
  virtual void prepare() {}
  // Runs the prompt into the caches; returns what the caller still runs.
  virtual PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                                const std::optional<LMOutput::State>& state, const PrefillParameters& prefill) = 0;
  // With a step size of windowSize, balanced chunking and no progress callback.
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache, const std::optional<LMOutput::State>& state,
                        std::optional<int> windowSize);

  // Default: the array form on text.tokens; the state is ignored and none is returned.
  virtual LMOutput operator()(const LMInput::Text& text, const KVCacheList* cache,
                              const std::optional<LMOutput::State>& state);
  // tokens: [B, L] -> logits [B, L, V]. The default stops the process: a
  // model that relies on it has no forward pass.
  virtual mx::array operator()(const mx::array& inputs, const KVCacheList* cache);

  // Fresh per-layer caches for a generation. Default, for a model that is
  // also a KVCacheDimensionProvider: one plain attention cache per kvHeads
  // entry (rotating when a capacity is requested). Other models must
  // implement it; the default stops the process for them.
  virtual KVCacheList newCache(const std::optional<GenerateParameters>& parameters);
  // The caches newCache would make, described before any token: planned
  // layer statuses under the settings' plan and the capacity outcome.
  virtual KVCacheStatus cacheStatus(const std::optional<GenerateParameters>& parameters);
};

}  // namespace orvane
