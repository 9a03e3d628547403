#pragma once
// One generation's per-layer caches with the plan resolved from its settings
// and the number of tokens the caches have taken in. Used by one token loop
// at a time; no lock. Misuse (negative counts, trimming more than was
// processed) stops the process.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneCommon/KVCache/KVCachePlan.h"

namespace orvane {

class KVCacheStorage {
 public:
  // An absent count is inferred: the smallest offset of the attention
  // leaves, else of all leaves, else 0.
  KVCacheStorage(KVCacheList cache, KVCachePlan plan, std::optional<std::int64_t> processedTokenCount = std::nullopt);
  // Copies would share the caches: use copy() for independent ones.
  KVCacheStorage(const KVCacheStorage&) = delete;
  KVCacheStorage& operator=(const KVCacheStorage&) = delete;
  KVCacheStorage(KVCacheStorage&&) = default;
  KVCacheStorage& operator=(KVCacheStorage&&) = default;

  const KVCacheList& cache() const { return cache_; }
  // Storing new caches clears the terminal flag: the next apply works on them.
  void setCache(KVCacheList cache);
  void replace(KVCacheList cache) { setCache(std::move(cache)); }
  // Changes the array in place (f(KVCacheList&)), with the same effect as setCache.
  template <class F>
  void modifyCache(F&& f) {
    f(cache_);
    cacheChanged();
  }

  const KVCachePlan& plan() const { return plan_; }
  bool isApplicationTerminal() const { return isApplicationTerminal_; }
  std::int64_t processedTokenCount() const { return processedTokenCount_; }

  void commitProcessedTokens(std::int64_t count);
  // Trims every cache (all or none, as the caches allow); returns the number trimmed.
  std::int64_t trim(std::int64_t count);
  // Takes back one speculative token in every layer or in none; returns 1 or 0.
  std::int64_t rewindSpeculative(std::int64_t count);
  // For a top-level index: min(processed, that cache's maxSize); else processed.
  std::int64_t emittedLength(std::int64_t leafIndex) const;
  // Independent caches, same plan, flag and count.
  KVCacheStorage copy() const;
  // Every attention leaf's offset equals the processed count.
  bool nativeAttentionOffsetsAreAligned() const;

  static std::int64_t inferredProcessedTokenCount(const KVCacheList& cache);

 private:
  friend class KVCachePlan;
  void cacheChanged() { isApplicationTerminal_ = false; }

  KVCacheList cache_;
  KVCachePlan plan_;
  bool isApplicationTerminal_ = false;
  std::int64_t processedTokenCount_ = 0;
};

// A refused continuation of a warm prompt cache.
class ContinuationStateError : public std::exception {
 public:
  enum class Case { missingState, unsupportedBatchContinuation };
  static ContinuationStateError missingState(const std::string& model, const std::string& key);
  static ContinuationStateError unsupportedBatchContinuation(const std::string& model);

  Case kind() const { return case_; }
  const std::string& errorDescription() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  friend bool operator==(const ContinuationStateError& a, const ContinuationStateError& b) {
    return a.case_ == b.case_ && a.message_ == b.message_;
  }

 private:
  ContinuationStateError(Case c, std::string message) : case_(c), message_(std::move(message)) {}
  Case case_;
  std::string message_;
};

}  // namespace orvane
