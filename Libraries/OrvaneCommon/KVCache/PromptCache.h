#pragma once
// Operations over a model's per-layer cache list (its prompt cache): making
// one, trimming it, and the all-or-nothing rewind of one speculative token.

#include <cstdint>
#include <optional>

#include "Libraries/OrvaneCommon/KVCache.h"

namespace orvane {

class LanguageModel;
struct GenerateParameters;

// The model's own newCache(parameters).
KVCacheList makePromptCache(LanguageModel& model, const std::optional<GenerateParameters>& parameters);
// The same with default parameters carrying only maxKVSize (none when absent).
KVCacheList makePromptCache(LanguageModel& model, std::optional<std::int64_t> maxKVSize);
// numLayers caches without a model: plain ones, or rotating ones of the
// requested capacity. Throws KVCacheConfigurationError.
KVCacheList makePromptCacheWithLayerCount(int numLayers, std::optional<std::int64_t> maxKVSize);

// Trims every cache when all are trimmable; returns what the first reports (0 otherwise).
int trimPromptCache(const KVCacheList& cache, int numTokens);
// numTokens must be 1. Either every layer moves back one token (trimmable
// layers with an offset of at least 1 trim, state-space layers restore their
// checkpoint) and 1 is returned, or nothing changes and 0 is returned.
int rewindSpeculativePromptCache(const KVCacheList& cache, int numTokens);
// Every top-level MambaCache drops its speculative checkpoint.
void discardSpeculativePromptCacheCheckpoints(const KVCacheList& cache);

}  // namespace orvane
