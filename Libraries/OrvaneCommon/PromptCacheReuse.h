#pragma once
// What a chat session knows between turns when it decides how much of its
// KV cache to keep: the new turn, the cache's record, the decision, and the
// rule interface a tool-call format can add to the standard rules.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace orvane {

struct PromptCacheTurn {
  std::vector<std::int64_t> promptTokens;
  bool carriesNewMedia = false;
  bool carriesPreparedMedia = false;
  bool carriesAttentionMask = false;
  bool carriesModelState = false;
  bool isToolResultContinuation = false;
  std::vector<std::int64_t> previousGenerationUncommittedTokens;
  std::optional<std::int64_t> structuredToolCallCount;
  bool usesSpeculativeDecoding = false;
  bool canSplitPreparedMedia = false;
};

struct PromptCacheState {
  std::vector<std::int64_t> cachedTokens;
  std::int64_t processedTokenCount = 0;
  bool mainCacheMatchesTokens = false;
  bool hasDraftCache = false;
  bool draftCacheMatchesTokens = true;
  bool isTrimmable = false;
};

// Prefilling from p feeds the prompt from index p and keeps what the cache
// holds before it; `tokens` is the record the caches hold afterwards.
struct PromptCacheReuseDecision {
  struct ExtendCachedPrefix {
    std::int64_t prefillFrom = 0;
    std::vector<std::int64_t> tokens;
    friend bool operator==(const ExtendCachedPrefix&, const ExtendCachedPrefix&) = default;
  };
  struct RestartToolTurn {
    std::int64_t prefillFrom = 0;
    std::vector<std::int64_t> tokens;
    friend bool operator==(const RestartToolTurn&, const RestartToolTurn&) = default;
  };
  struct AppendOnlyMedia {
    std::int64_t prefillFrom = 0;
    std::vector<std::int64_t> tokens;
    friend bool operator==(const AppendOnlyMedia&, const AppendOnlyMedia&) = default;
  };
  struct RewindToCommonPrefix {
    std::int64_t prefillFrom = 0;
    std::int64_t trimCount = 0;
    friend bool operator==(const RewindToCommonPrefix&, const RewindToCommonPrefix&) = default;
  };
  struct UseEmptyCache {
    friend bool operator==(const UseEmptyCache&, const UseEmptyCache&) = default;
  };
  struct Rebuild {
    friend bool operator==(const Rebuild&, const Rebuild&) = default;
  };

  std::variant<ExtendCachedPrefix, RestartToolTurn, AppendOnlyMedia, RewindToCommonPrefix, UseEmptyCache, Rebuild>
      value;

  friend bool operator==(const PromptCacheReuseDecision&, const PromptCacheReuseDecision&) = default;
};

class PromptCacheReuseRule {
 public:
  virtual ~PromptCacheReuseRule() = default;
  // A decision, or none when the rule does not apply.
  virtual std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn& turn,
                                                        const PromptCacheState& cache) const = 0;
};

using PromptCacheReuseRules = std::vector<std::shared_ptr<const PromptCacheReuseRule>>;

}  // namespace orvane
