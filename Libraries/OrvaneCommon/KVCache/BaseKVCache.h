#pragma once
// Root of the cache class tree: the position counter and the default
// behaviour concrete caches override; the causal mask builder every mask
// function shares; list-level helpers.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache.h"

namespace orvane {

class BaseKVCache : public KVCache {
 public:
  BaseKVCache() = default;

  int offset() const override { return offset_; }
  virtual void setOffset(int offset) { offset_ = offset; }
  std::optional<int> maxSize() const override { return std::nullopt; }
  RoPEOffset ropeOffset() const override { return RoPEOffset::scalar(offset_); }
  std::vector<mx::array> innerState() const override { return {}; }

  // Stops the process: a concrete cache must store keys itself.
  std::pair<mx::array, mx::array> update(const mx::array& keys, const mx::array& values) override;

  std::vector<mx::array> state() const override { return {}; }
  // Accepts only an empty list.
  void setState(std::vector<mx::array> state) override;
  // One empty string.
  std::vector<std::string> metaState() const override { return {std::string()}; }
  // Accepts only a list of one empty string.
  void setMetaState(std::vector<std::string> metaState) override;

  bool isTrimmable() const override { return false; }
  bool isTrimmableAfter(int /*n*/) const override { return isTrimmable(); }
  int trim(int /*n*/) override { return 0; }

  // The default mask rule with this cache's offset.
  ScaledDotProductAttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  // Stops the process: a concrete cache must copy itself.
  std::shared_ptr<KVCache> copy() const override;

 protected:
  int offset_ = 0;
};

// A cache whose batch rows sit at different positions: rotary embeddings
// take one offset per row.
class BatchPositionedKVCache : public KVCache {
 public:
  // [B]: the current position of every batch row.
  virtual mx::array batchOffsets() const = 0;
  // A new array with the rows' positions.
  RoPEOffset ropeOffset() const override;
};

// Boolean mask [n, offset + n] (or [B, 1, n, offset + n] with lengths [B]):
// query q = offset + i sees key k when q >= k, within the window (q < k + w)
// and, per batch row b, when k < lengths[b].
mx::array createCausalMask(int n, int offset, std::optional<int> windowSize = std::nullopt,
                           const std::optional<mx::array>& lengths = std::nullopt);

// n = 1: none; an explicit array when asked or when a window shorter than n
// applies; otherwise causal.
ScaledDotProductAttentionMaskMode defaultMaskRule(int n, int offset, std::optional<int> windowSize,
                                                  bool returnArray);

// Runs body(cache) between prepare(lengths) and finalize() on every layer
// when lengths are given; finalize() runs also when the body throws.
template <class Body>
auto withPreparedCache(const KVCacheList& cache, const std::optional<std::vector<int>>& lengths, Body&& body)
    -> decltype(body(cache)) {
  if (!lengths || cache.empty()) return body(cache);
  for (const auto& layer : cache)
    if (layer) layer->prepare(lengths);
  struct Finalizer {
    const KVCacheList& cache;
    ~Finalizer() {
      for (const auto& layer : cache)
        if (layer) layer->finalize();
    }
  } finalizer{cache};
  return body(cache);
}

// True when every layer can take positions back (an empty list can).
bool canTrimPromptCache(const KVCacheList& cache);

}  // namespace orvane
