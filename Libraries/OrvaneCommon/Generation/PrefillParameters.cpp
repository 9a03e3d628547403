/*
 * Splits prompt positions into prefill chunks. resolvedStepSize picks the step, chunkLength turns
 * it into a chunk length for the chunking mode, and forEachChunk calls body over consecutive
 * [start, end) ranges, checking cancellation and reporting progress before each next chunk.
 */
#include "Libraries/OrvaneCommon/PrefillParameters.h"

#include <algorithm>

#include "Platform/Concurrency/Task.h"

namespace orvane {

std::int64_t PrefillParameters::resolvedStepSize(std::int64_t defaultStep,
                                                 std::optional<std::int64_t> maximumStepSize) const {
  // E.g. default 512 with maximum 256 gives 256; a stepSize of 0 is raised to 1.
  std::int64_t step = stepSize.value_or(defaultStep);
  if (maximumStepSize && *maximumStepSize < step) step = *maximumStepSize;
  return std::max<std::int64_t>(step, 1);
}

std::optional<std::int64_t> PrefillParameters::chunkLength(std::int64_t positions, std::int64_t defaultStep,
                                                           std::optional<std::int64_t> maximumStepSize) const {
  const std::int64_t step = resolvedStepSize(defaultStep, maximumStepSize);
  switch (chunking) {
    case Chunking::balanced: {
      if (step >= positions) return std::max<std::int64_t>(positions, 1);
      // Balanced chunks are equal-sized: 1000 positions at step 512 need 2 chunks, so the length
      // is 500 rather than 512 then 488.
      const std::int64_t chunks = (positions + step - 1) / step;
      return (positions + chunks - 1) / chunks;
    }
    case Chunking::remainder:
      return step;
    case Chunking::unchunked:
      return std::nullopt;
  }
  return std::nullopt;
}

std::int64_t PrefillParameters::forEachChunk(std::int64_t total, std::int64_t reserving, std::int64_t defaultStep,
                                             std::optional<std::int64_t> maximumStepSize, const ChunkBody& body,
                                             const platform::CancellationToken* cancellation) const {
  reserving = std::max<std::int64_t>(reserving, 0);
  const std::optional<std::int64_t> length = chunkLength(total - reserving, defaultStep, maximumStepSize);
  // Unchunked mode runs no body and reports 0 processed.
  if (!length) return 0;
  std::int64_t processed = 0;
  std::int64_t remaining = total;
  while (remaining > reserving) {
    if (cancellation && cancellation->isCancelled()) throw CancellationError();
    // E.g. total 10, reserving 1, length 4 runs chunks of 4, 4 and 1, then stops with one position
    // left.
    const std::int64_t chunk = std::min(*length, remaining - std::min<std::int64_t>(reserving, 1));
    if (chunk <= 0) break;
    body(processed, processed + chunk);
    if (progress) progress(processed + chunk, total);
    processed += chunk;
    remaining = total - processed;
  }
  return processed;
}

}  // namespace orvane
