/*
 * Holds one generation's cache list and plan, and keeps the processed-token count consistent with
 * what is done to the caches. trim and rewindSpeculative pass the request to the prompt-cache
 * functions and subtract only what those report. commitProcessedTokens adds tokens after they have
 * been fed. Replacing the cache goes through cacheChanged, which clears the terminal flag.
 * Out-of-range counts are reported through stopWithProgrammingFault.
 */
#include "Libraries/OrvaneCommon/KVCache/KVCacheStorage.h"

#include <algorithm>
#include <limits>

#include "Libraries/OrvaneCommon/KVCache/KVCacheTree.h"
#include "Libraries/OrvaneCommon/KVCache/PromptCache.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"

namespace orvane {

namespace {

// Narrows a count for the int-based prompt-cache functions. A value of -1 or 2^31 stops with a
// message naming the operation, such as "KVCacheStorage.trim: token count out of range".
int tokenArgument(std::int64_t count, const char* operation) {
  if (count < 0 || count > std::numeric_limits<int>::max())
    detail::stopWithProgrammingFault(std::string("KVCacheStorage.") + operation + ": token count out of range");
  return static_cast<int>(count);
}

}  // namespace

KVCacheStorage::KVCacheStorage(KVCacheList cache, KVCachePlan plan, std::optional<std::int64_t> processedTokenCount)
    : cache_(std::move(cache)), plan_(std::move(plan)) {
  // An explicit count is used as given, even if it disagrees with the cache offsets.
  processedTokenCount_ = processedTokenCount ? *processedTokenCount : inferredProcessedTokenCount(cache_);
  if (processedTokenCount_ < 0) detail::stopWithProgrammingFault("KVCacheStorage: negative processed-token count");
}

// Example: attention offsets 10 and 12 plus a state-space offset 0 give 10. Only state-space
// leaves at 7 give 7, and no leaves give 0.
std::int64_t KVCacheStorage::inferredProcessedTokenCount(const KVCacheList& cache) {
  const std::vector<KVCacheLeaf> leaves = KVCacheTree::leaves(cache);
  std::optional<int> attention;
  std::optional<int> any;
  for (const KVCacheLeaf& leaf : leaves) {
    const int offset = leaf.cache->offset();
    any = any ? std::min(*any, offset) : offset;
    if (leaf.isAttention()) attention = attention ? std::min(*attention, offset) : offset;
  }
  return attention ? *attention : any.value_or(0);
}

void KVCacheStorage::setCache(KVCacheList cache) {
  cache_ = std::move(cache);
  cacheChanged();
}

void KVCacheStorage::commitProcessedTokens(std::int64_t count) {
  // The bound is written as max - processed so the check never computes an overflowing sum.
  if (count < 0 || count > std::numeric_limits<std::int64_t>::max() - processedTokenCount_)
    detail::stopWithProgrammingFault("KVCacheStorage.commitProcessedTokens: token count out of range");
  processedTokenCount_ += count;
}

std::int64_t KVCacheStorage::trim(std::int64_t count) {
  // The count subtracted is the first cache's report, which is 0 when any cache is not trimmable.
  const int trimmed = trimPromptCache(cache_, tokenArgument(count, "trim"));
  if (trimmed > processedTokenCount_)
    detail::stopWithProgrammingFault("KVCacheStorage.trim: more tokens trimmed than processed");
  processedTokenCount_ -= trimmed;
  return trimmed;
}

std::int64_t KVCacheStorage::rewindSpeculative(std::int64_t count) {
  const int rewound = rewindSpeculativePromptCache(cache_, tokenArgument(count, "rewindSpeculative"));
  if (rewound > processedTokenCount_)
    detail::stopWithProgrammingFault("KVCacheStorage.rewindSpeculative: more tokens rewound than processed");
  processedTokenCount_ -= rewound;
  return rewound;
}

std::int64_t KVCacheStorage::emittedLength(std::int64_t leafIndex) const {
  // Only top-level entries are indexed, and an out-of-range index yields the full count. Example:
  // processed 5000 with maxSize 4096 gives 4096.
  if (leafIndex < 0 || leafIndex >= static_cast<std::int64_t>(cache_.size())) return processedTokenCount_;
  const std::optional<int> maxSize = cache_[static_cast<size_t>(leafIndex)]->maxSize();
  return maxSize ? std::min<std::int64_t>(processedTokenCount_, *maxSize) : processedTokenCount_;
}

KVCacheStorage KVCacheStorage::copy() const {
  KVCacheList caches;
  caches.reserve(cache_.size());
  for (const auto& c : cache_) caches.push_back(c->copy());
  // Passing the count explicitly skips inference from the copied offsets. The flag is copied
  // afterwards because the constructor leaves it false.
  KVCacheStorage out(std::move(caches), plan_, processedTokenCount_);
  out.isApplicationTerminal_ = isApplicationTerminal_;
  return out;
}

bool KVCacheStorage::nativeAttentionOffsetsAreAligned() const {
  // State-space leaves are ignored, so a list without attention leaves counts as aligned.
  for (const KVCacheLeaf& leaf : KVCacheTree::leaves(cache_))
    if (leaf.isAttention() && leaf.cache->offset() != processedTokenCount_) return false;
  return true;
}

ContinuationStateError ContinuationStateError::missingState(const std::string& model, const std::string& key) {
  return {Case::missingState,
          model + " cannot continue a warm prompt cache without the model state key '" + key +
              "'. Restore the cache with loadPromptCacheSnapshot(url:) and pass the snapshot to "
              "ChatSession(_:promptCache:); a file saved without model state must be rebuilt."};
}

ContinuationStateError ContinuationStateError::unsupportedBatchContinuation(const std::string& model) {
  return {Case::unsupportedBatchContinuation,
          model + " cannot continue a warm prompt cache for more than one batch row. Continue each row with its own "
                  "cache and state."};
}

}  // namespace orvane
