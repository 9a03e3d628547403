#pragma once
// In-place conversion of plain growing layers into compressed ones once they
// hold more tokens than the strategy's compression start. Each returns done:
// true when no plain layer is left waiting for the start, so later calls can
// convert nothing more. Sliding-window, state-space and already compressed
// layers are never touched. Nothing here throws.

#include <cstdint>
#include <optional>
#include <string>

#include "Libraries/OrvaneCommon/KVCache.h"

namespace orvane {

struct KVCacheConfiguration;

bool maybeAffineQuantizeKVCache(KVCacheList& cache, std::int64_t bits, std::int64_t groupSize,
                                std::int64_t compressionStart);
// The variance-normalized and TurboQuant storages are not part of this build:
// they convert nothing and report done.
bool maybeVarianceNormalizeKVCache(KVCacheList& cache, std::int64_t keyBits, std::int64_t valueBits,
                                   std::int64_t tileSize, std::int64_t sinkhornIterations,
                                   std::int64_t compressionStart);
bool maybeTurboQuantizeKVCache(KVCacheList& cache, std::int64_t keyBits, std::int64_t valueBits,
                               std::int64_t quantizedKVStart);
// By the configuration's strategy; full precision converts nothing and is done.
bool applyKVCacheConfigurationFast(KVCacheList& cache, const KVCacheConfiguration& configuration);
// The older generation fields; invalid or unknown settings change nothing.
void maybeQuantizeKVCache(KVCacheList& cache, std::optional<std::int64_t> kvBits, std::int64_t kvGroupSize,
                          std::int64_t quantizedKVStart, const std::optional<std::string>& kvScheme);

}  // namespace orvane
