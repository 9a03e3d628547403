#pragma once
// The settings record every speech request carries: token limit, cache
// settings (typed or the older loose fields), sampling, penalties, prompt
// prefill, seed and tool-call policy.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Sources/SonarelCore/LM/Cache/KVCacheConfiguration.h"
#include "Sources/SonarelCore/Sampling.h"

namespace sonarel {

struct GenerateParameters {
  std::optional<std::int64_t> maxTokens;
  std::optional<std::int64_t> maxKVSize;
  std::optional<KVCacheConfiguration> kvCache;
  std::optional<std::int64_t> kvBits;
  std::int64_t kvGroupSize = 64;
  std::int64_t quantizedKVStart = 0;
  std::optional<std::string> kvScheme;
  float temperature = 0.6f;
  float topP = 1.0f;
  std::int64_t topK = 0;
  float minP = 0.0f;
  std::optional<std::uint64_t> seed;
  std::optional<float> repetitionPenalty;
  std::int64_t repetitionContextSize = 20;
  std::optional<float> presencePenalty;
  std::int64_t presenceContextSize = 20;
  std::optional<float> frequencyPenalty;
  std::int64_t frequencyContextSize = 20;
  PrefillParameters prefill;  // the progress callback is shared by copies
  ToolCallPolicy toolCallPolicy;

  const std::optional<std::int64_t>& prefillStepSize() const { return prefill.stepSize; }
  void setPrefillStepSize(std::optional<std::int64_t> step) { prefill.stepSize = step; }

  // The sampling view: sampling fields copied, penalties present when their factor is set.
  ModelSamplingOptions sampling() const;
  std::unique_ptr<LogitSampler> sampler() const;
  // Absent when no penalty context would be made.
  std::unique_ptr<LogitProcessor> processor() const;
  // Throws KVCacheConfigurationError.
  std::optional<KVCacheConfiguration> resolvedCacheConfiguration() const;
};

// The strategy an older short scheme name stands for, with `compressionStart`.
// Throws KVCacheConfigurationError.
KVCacheConfiguration::Strategy legacySchemeStrategy(const std::string& scheme, std::int64_t compressionStart);

}  // namespace sonarel
