#pragma once
// The settings of one generation: token limit, cache request, sampling,
// penalties, prompt prefill, seed and tool-call policy.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"
#include "Libraries/OrvaneCommon/PrefillParameters.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallPolicy.h"

namespace orvane {

struct KVCacheConfiguration;
class KVCachePlan;
class LogitSampler;
class LogitProcessor;

struct GenerateParameters {
  PrefillParameters prefill;
  std::optional<std::int64_t> maxTokens;  // absent: no limit
  // The flat cache fields; alternatives to kvCache.
  std::optional<std::int64_t> maxKVSize;
  // The typed cache request; immutable once set, so copies may share it.
  std::shared_ptr<const KVCacheConfiguration> kvCache;
  std::optional<std::int64_t> kvBits;
  std::int64_t kvGroupSize = 64;
  std::int64_t quantizedKVStart = 0;
  std::optional<std::string> kvScheme;
  float temperature = 0.6f;  // 0: greedy
  float topP = 1.0f;         // active only strictly between 0 and 1
  std::int64_t topK = 0;     // active only above 0
  float minP = 0.0f;         // active only above 0
  std::optional<std::uint64_t> seed;
  std::optional<float> repetitionPenalty;
  std::int64_t repetitionContextSize = 20;
  std::optional<float> presencePenalty;
  std::int64_t presenceContextSize = 20;
  std::optional<float> frequencyPenalty;
  std::int64_t frequencyContextSize = 20;
  ToolCallPolicy toolCallPolicy = ToolCallPolicy::standard();

  // Cache settings: the typed request or the legacy fields, never both.
  // A legacy field is in use when maxKVSize, kvBits or kvScheme is set, or
  // kvGroupSize or quantizedKVStart differs from its default.
  bool usesLegacyKVCacheFields() const;
  // The one cache request of these settings; none when nothing is asked.
  // Throws KVCacheConfigurationError.
  std::optional<KVCacheConfiguration> resolvedKVCacheConfiguration() const;
  std::optional<KVCacheConfiguration::Capacity> effectiveKVCacheCapacity() const;
  // The resolved request with where it came from (typed or legacy).
  KVCachePlan kvCachePlan() const;

  const std::optional<std::int64_t>& prefillStepSize() const { return prefill.stepSize; }
  void setPrefillStepSize(std::optional<std::int64_t> stepSize) { prefill.stepSize = stepSize; }

  // Arg-max at temperature 0; the filtered sampler when top-p, top-k or
  // min-p is active; else the plain categorical sampler. Throws
  // GenerateParametersError for a negative, infinite or NaN temperature.
  std::shared_ptr<const LogitSampler> sampler() const;
  // The penalty processor for the penalties in force; null when none is.
  std::unique_ptr<LogitProcessor> processor() const;
};

}  // namespace orvane
